// One table of URLs, run against the build's own cracker: the POSIX one
// natively, WinHttpCrackUrl in the Windows build (under Wine). Both builds
// must give the same answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "transport/url_parts.h"

namespace pelbrook {
namespace {

struct UrlCase {
    std::wstring url;
    bool ok = false;
    std::wstring host;
    std::wstring path;
    std::uint16_t port = 0;
    bool secure = false;
    // Only the outcome, path and secure flag are the same on every platform.
    bool hostAndPortVary = false;
};

UrlCase Good(std::wstring url, std::wstring host, std::wstring path, std::uint16_t port, bool secure) {
    return UrlCase{std::move(url), true, std::move(host), std::move(path), port, secure, false};
}

UrlCase Bad(std::wstring url) { return UrlCase{std::move(url), false, L"", L"", 0, false, false}; }

// Wine's cracker cuts an IPv6 literal at its first ':' (host "[", port 0);
// Windows keeps the bracketed literal and reads the port after it.
UrlCase Ipv6(std::wstring url, std::wstring path, bool secure) {
    return UrlCase{std::move(url), true, L"", std::move(path), 0, secure, true};
}

std::vector<UrlCase> Cases() {
    const std::wstring host511(511, L'a');
    const std::wstring path4095 = L"/" + std::wstring(4094, L'p');
    return {
        Good(L"https://example.com/file.bin", L"example.com", L"/file.bin", 443, true),
        Good(L"http://example.com:81/a?b=1", L"example.com", L"/a?b=1", 81, false),
        Bad(L"ftp://example.com/x"),
        Bad(L"mailto:someone@example.com"),
        Bad(L"file:///c:/x"),
        Bad(L"httpx://example.com/"),
        // No scheme, or no "//" after it.
        Bad(L"example.com/file.bin"),
        Bad(L"//example.com/file.bin"),
        Bad(L""),
        Bad(L" http://example.com/"),
        Bad(L"http:example.com/x"),
        Bad(L"http:/example.com/x"),
        Bad(L"http://"),
        // Scheme in any case; the host keeps its case.
        Good(L"HTTP://Example.COM/X", L"Example.COM", L"/X", 80, false),
        Good(L"HtTpS://h/x", L"h", L"/x", 443, true),
        // Empty path.
        Good(L"http://example.com", L"example.com", L"", 80, false),
        Good(L"https://example.com:8443", L"example.com", L"", 8443, true),
        Good(L"http://example.com/", L"example.com", L"/", 80, false),
        // The query stays in the path, undecoded; the fragment is the client's own, a %23 the path's.
        Good(L"http://h/p#frag", L"h", L"/p", 80, false),
        Good(L"http://h/p?q=1&r=%20#f", L"h", L"/p?q=1&r=%20", 80, false),
        Good(L"http://h/a%23b?c#d#e", L"h", L"/a%23b?c", 80, false),
        Good(L"http://h/a/../b c", L"h", L"/a/../b c", 80, false),
        // The host runs to the first '/' or ':', so a query right after it stays in the host.
        Good(L"http://h?q=1", L"h?q=1", L"", 80, false),
        // Ports: the scheme's default, explicit, the digits after ':' only.
        Good(L"http://h:65535/", L"h", L"/", 65535, false),
        Good(L"http://h:00081/x", L"h", L"/x", 81, false),
        Good(L"https://h:80/x", L"h", L"/x", 80, true),
        Good(L"http://h:443/x", L"h", L"/x", 443, false),
        Good(L"http://h:/x", L"h", L"/x", 80, false),
        Good(L"http://h:8a0/x", L"h", L"/x", 8, false),
        Good(L"http://h:80/p:q", L"h", L"/p:q", 80, false),
        Bad(L"http://h:65536/"),
        Bad(L"http://h:99999/"),
        Bad(L"http://h:4294967377/"),
        // User name and password are dropped; a port among them is no port.
        Good(L"http://user:secret@example.com/p", L"example.com", L"/p", 80, false),
        Good(L"https://user@example.com:8443/p", L"example.com", L"/p", 8443, true),
        Good(L"http://user:8080@example.com/p", L"example.com", L"/p", 80, false),
        Good(L"http://h/a:b@c/d", L"h", L"/a:b@c/d", 80, false),
        Good(L"http://" + std::wstring(3000, L'u') + L"@h/p", L"h", L"/p", 80, false),
        // Limits: host and path each with their NUL in 512 and 4096 characters.
        Good(L"http://" + host511 + L"/x", host511, L"/x", 80, false),
        Bad(L"http://" + host511 + L"a/x"),
        Good(L"http://h" + path4095, L"h", path4095, 80, false),
        Bad(L"http://h" + path4095 + L"p"),
        Bad(L"http://h" + path4095.substr(0, 4000) + L"?" + std::wstring(95, L'q')),
        // IPv6 literals.
        Ipv6(L"http://[::1]/x", L"/x", false),
        Ipv6(L"http://[::1]:8080/x", L"/x", false),
        Ipv6(L"https://user:pw@[2001:db8::1]:8443/x?q", L"/x?q", true),
    };
}

std::string Printable(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text.substr(0, 60)) out += c >= 32 && c < 127 ? static_cast<char>(c) : '?';
    return text.size() > 60 ? out + "...(" + std::to_string(text.size()) + ")" : out;
}

TEST(CrackUrlTable, EveryCase) {
    for (const UrlCase& c : Cases()) {
        SCOPED_TRACE(Printable(c.url));
        UrlParts parts;
        parts.host = L"before";
        parts.path = L"/before";
        parts.port = 1234;
        parts.secure = !c.secure;
        const bool ok = CrackUrl(c.url, parts);
        ASSERT_EQ(ok, c.ok);
        if (!ok) {
            // A failed crack leaves the record as it was.
            EXPECT_EQ(parts.host, L"before");
            EXPECT_EQ(parts.path, L"/before");
            EXPECT_EQ(parts.port, 1234);
            EXPECT_EQ(parts.secure, !c.secure);
            continue;
        }
        EXPECT_EQ(parts.path, c.path);
        EXPECT_EQ(parts.secure, c.secure);
        if (!c.hostAndPortVary) {
            EXPECT_EQ(parts.host, c.host);
            EXPECT_EQ(parts.port, c.port);
        }
    }
}

#if !defined(_WIN32)
// What Windows gives for IPv6 literals, which the native cracker follows.
TEST(CrackUrlTable, NativeKeepsIpv6LiteralsWhole) {
    UrlParts parts;
    ASSERT_TRUE(CrackUrl(L"http://[::1]:8080/x", parts));
    EXPECT_EQ(parts.host, L"[::1]");
    EXPECT_EQ(parts.port, 8080);
    ASSERT_TRUE(CrackUrl(L"https://[2001:db8::1]/x", parts));
    EXPECT_EQ(parts.host, L"[2001:db8::1]");
    EXPECT_EQ(parts.port, 443);
}
#endif

TEST(TrimPastedUrl, OnlyTheBlanksAroundIt) {
    EXPECT_EQ(TrimPastedUrl(L" \t\u00A0http://h/a b.bin\r\n\u00A0 "), L"http://h/a b.bin");
    EXPECT_EQ(TrimPastedUrl(L"\u00A0\r\n"), L"");
    EXPECT_EQ(TrimPastedUrl(L"\fhttp://h/x\u3000"), L"\fhttp://h/x\u3000");
}

TEST(CrackUrlTable, ResultReplacesEarlierContent) {
    UrlParts parts;
    ASSERT_TRUE(CrackUrl(L"https://a.example/long/path/name?x=1", parts));
    ASSERT_TRUE(CrackUrl(L"http://b", parts));
    EXPECT_EQ(parts.host, L"b");
    EXPECT_EQ(parts.path, L"");
    EXPECT_EQ(parts.port, 80);
    EXPECT_FALSE(parts.secure);
}

}  // namespace
}  // namespace pelbrook
