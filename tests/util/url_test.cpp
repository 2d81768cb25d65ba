#include "util/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zorla::util {
namespace {

struct Parsed {
    const char* input;
    const char* href;
    const char* origin;
};

// Expected texts are those of the WHATWG URL Standard (as browsers give them).
TEST(ParseUrl, SerialisesAsTheStandardDoes) {
    const Parsed cases[] = {
        // Scheme and host are lower-cased; the default port is dropped.
        {"https://example.com", "https://example.com/", "https://example.com"},
        {"HTTPS://Example.COM:443/a/../b?x#y", "https://example.com/b?x#y", "https://example.com"},
        {"http://example.com:80", "http://example.com/", "http://example.com"},
        {"http://example.com:0080/", "http://example.com/", "http://example.com"},
        {"http://example.com:443/", "http://example.com:443/", "http://example.com:443"},
        {"https://example.com:80/", "https://example.com:80/", "https://example.com:80"},
        {"http://example.com:8080/v1/", "http://example.com:8080/v1/", "http://example.com:8080"},
        {"http://h:/", "http://h/", "http://h"},
        {"ws://h:80/", "ws://h/", "ws://h"},
        {"wss://h:443", "wss://h/", "wss://h"},
        {"ftp://h:21/f", "ftp://h/f", "ftp://h"},
        {"http://localhost:8787", "http://localhost:8787/", "http://localhost:8787"},
        // User information stays in the URL but never in the origin.
        {"https://user:secret@h/", "https://user:secret@h/", "https://h"},
        {"https://us er:p@ss@h/", "https://us%20er:p%40ss@h/", "https://h"},
        {"https://:@h/", "https://h/", "https://h"},
        {"https://user:@h/", "https://user@h/", "https://h"},
        // IPv6: compressed, lower case, in brackets.
        {"http://[::1]:8787/x", "http://[::1]:8787/x", "http://[::1]:8787"},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", "http://[::1]"},
        {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/", "http://[2001:db8::1:0:0:1]"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/", "http://[1:0:0:2::3]"},
        {"http://[1:0:2:0:3:0:4:0]/", "http://[1:0:2:0:3:0:4:0]/", "http://[1:0:2:0:3:0:4:0]"},
        {"http://[::ffff:192.168.1.1]/", "http://[::ffff:c0a8:101]/", "http://[::ffff:c0a8:101]"},
        {"http://[::]/", "http://[::]/", "http://[::]"},
        // IPv4 in every legacy number form comes out in dotted decimal.
        {"http://127.0.0.1:19821", "http://127.0.0.1:19821/", "http://127.0.0.1:19821"},
        {"http://127.1/", "http://127.0.0.1/", "http://127.0.0.1"},
        {"http://0x7f.1/", "http://127.0.0.1/", "http://127.0.0.1"},
        {"http://2130706433/", "http://127.0.0.1/", "http://127.0.0.1"},
        {"http://0300.0250.0.1/", "http://192.168.0.1/", "http://192.168.0.1"},
        {"http://1.2.3.4./", "http://1.2.3.4/", "http://1.2.3.4"},
        {"http://0x/", "http://0.0.0.0/", "http://0.0.0.0"},
        // Domains: percent-decoded, lower-cased, a trailing dot kept.
        {"http://ex%41mple.COM/", "http://example.com/", "http://example.com"},
        {"http://example.com./", "http://example.com./", "http://example.com."},
        {"http://1.2.3.4.example/", "http://1.2.3.4.example/", "http://1.2.3.4.example"},
        // Lenient syntax of special URLs.
        {"http:example.com/x", "http://example.com/x", "http://example.com"},
        {"https:////h//p", "https://h//p", "https://h"},
        {"https:///x", "https://x/", "https://x"},
        {"http://0x1g/", "http://0x1g/", "http://0x1g"},
        {"http://h\\a\\b", "http://h/a/b", "http://h"},
        {" \t https://h/\n ", "https://h/", "https://h"},
        {"ht\ttp\ns://h/a\rb", "https://h/ab", "https://h"},
        // Paths, queries and fragments.
        {"http://h/a/./b/../c", "http://h/a/c", "http://h"},
        {"http://h/a/%2E%2e/c", "http://h/c", "http://h"},
        {"http://h/a/..", "http://h/", "http://h"},
        {"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f", "http://h"},
        {"http://h/?q='x'", "http://h/?q=%27x%27", "http://h"},
        {"http://h/{a}`?`#`", "http://h/%7Ba%7D%60?`#%60", "http://h"},
        {"http://h/caf\xc3\xa9", "http://h/caf%C3%A9", "http://h"},
        {"http://h/\xff", "http://h/%EF%BF%BD", "http://h"},
        {"http://h?", "http://h/?", "http://h"},
        {"http://h#", "http://h/#", "http://h"},
        // Other schemes: opaque hosts and paths, opaque origins.
        {"mailto:Someone@Example.com", "mailto:Someone@Example.com", "null"},
        {"foo://Host:99/p?'", "foo://Host:99/p?'", "null"},
        {"foo://", "foo://", "null"},
        {"foo:/a/../../b", "foo:/b", "null"},
        {"web+x:/.//p", "web+x:/.//p", "null"},
        {"file:///C|/x", "file:///C:/x", "null"},
        {"file://localhost/etc/x", "file:///etc/x", "null"},
        {"file://C:/../..", "file:///C:/", "null"},
        {"file:/tmp/a", "file:///tmp/a", "null"},
        {"blob:https://h:443/0f3a", "blob:https://h:443/0f3a", "https://h"},
        {"blob:foo://h/0f3a", "blob:foo://h/0f3a", "null"},
    };
    for (const Parsed& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse_url(c.input);
        ASSERT_TRUE(url.ok()) << url.error().to_string();
        EXPECT_EQ(serialize_url(*url), c.href);
        EXPECT_EQ(serialize_origin(*url), c.origin);
    }
}

TEST(ParseUrl, SplitsTheParts) {
    auto url = parse_url("HTTPS://Us%65r:p%3Ass@API.Example.com:8443/v1/x?a=b#frag");
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url->scheme, "https");
    EXPECT_TRUE(url->is_special());
    EXPECT_EQ(url->username, "Us%65r");
    EXPECT_EQ(url->password, "p%3Ass");
    EXPECT_EQ(url->host_kind, HostKind::domain);
    EXPECT_EQ(serialize_host(*url), "api.example.com");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(serialize_path(*url), "/v1/x");
    EXPECT_EQ(url->query, "a=b");
    EXPECT_EQ(url->fragment, "frag");

    auto bare = parse_url("https://h");
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->username, "");
    EXPECT_EQ(bare->password, "");
    EXPECT_EQ(bare->port, std::nullopt);
    EXPECT_EQ(bare->path, std::vector<std::string>{""});
    EXPECT_EQ(bare->query, std::nullopt);
    EXPECT_EQ(bare->fragment, std::nullopt);

    auto ipv6 = parse_url("http://[::1]/");
    ASSERT_TRUE(ipv6.ok());
    EXPECT_EQ(ipv6->host_kind, HostKind::ipv6);
    EXPECT_EQ(serialize_host(*ipv6), "[::1]");

    auto ipv4 = parse_url("http://127.1/");
    ASSERT_TRUE(ipv4.ok());
    EXPECT_EQ(ipv4->host_kind, HostKind::ipv4);

    auto mail = parse_url("mailto:x@example.com");
    ASSERT_TRUE(mail.ok());
    EXPECT_EQ(mail->host_kind, HostKind::none);
    EXPECT_TRUE(mail->opaque_path);
    EXPECT_EQ(serialize_path(*mail), "x@example.com");
}

struct Refused {
    const char* input;
    const char* error;
};

TEST(ParseUrl, RefusesWhatTheStandardRefuses) {
    const Refused cases[] = {
        {"", "relative URL without a base"},
        {"   ", "relative URL without a base"},
        {"example.com", "relative URL without a base"},
        {"/v1/x", "relative URL without a base"},
        {"1http://h/", "relative URL without a base"},
        {"://h", "relative URL without a base"},
        {"http://", "empty host"},
        {"https://?q", "empty host"},
        {"http://user@/x", "empty host"},
        {"http://:8080/", "empty host"},
        {"http://h:65536/", "invalid port number"},
        {"http://h:99999999999999999999/", "invalid port number"},
        {"http://h:8a/", "invalid port number"},
        {"http://h:-1/", "invalid port number"},
        {"http://256.0.0.1/", "invalid IPv4 address"},
        {"http://1.2.3.4.5/", "invalid IPv4 address"},
        {"http://09/", "invalid IPv4 address"},
        {"http://foo.0x1g.1/", "invalid IPv4 address"},
        {"http://example.1/", "invalid IPv4 address"},
        {"http://4294967296/", "invalid IPv4 address"},
        {"http://1.16777216/", "invalid IPv4 address"},
        {"http://[1::2::3]/", "invalid IPv6 address"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[::1]x/", "invalid IPv6 address"},
        {"http://[]/", "invalid IPv6 address"},
        {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
        {"http://[::256.0.0.1]/", "invalid IPv6 address"},
        {"http://[::01.2.3.4]/", "invalid IPv6 address"},
        {"http://[:1]/", "invalid IPv6 address"},
        {"http://exa mple.com/", "invalid domain character"},
        {"http://a<b/", "invalid domain character"},
        {"http://a%25b/", "invalid domain character"},
        {"http://a%3Ab/", "invalid domain character"},
        {"foo://a b/", "invalid domain character"},
        {"http://b\xc3\xbc" "cher.de/", "invalid international domain name"},
        {"http://b%C3%BCcher.de/", "invalid international domain name"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse_url(c.input);
        ASSERT_FALSE(url.ok()) << serialize_url(*url);
        EXPECT_EQ(url.error().to_string(), c.error);
    }
}

TEST(ParseUrl, IssuerTextsEqualTheirOriginOnlyWhenWrittenExactly) {
    // What the ownership check relies on: only an issuer that is its own
    // origin's serialisation passes.
    const std::pair<const char*, bool> cases[] = {
        {"https://id.example", true},
        {"http://localhost:8787", true},
        {"http://[::1]:9000", true},
        {"https://id.example/", false},
        {"https://id.example:443", false},
        {"https://ID.example", false},
        {"HTTPS://id.example", false},
        {"https://user@id.example", false},
        {"https://id.example/tenant", false},
        {"http://[0::1]", false},
    };
    for (const auto& [issuer, exact] : cases) {
        SCOPED_TRACE(issuer);
        auto url = parse_url(issuer);
        ASSERT_TRUE(url.ok());
        EXPECT_EQ(serialize_origin(*url) == issuer, exact);
    }
}

TEST(SameOrigin, ComparesSchemeHostAndEffectivePort) {
    const auto same = [](const char* a, const char* b) { return same_origin(*parse_url(a), *parse_url(b)); };
    EXPECT_TRUE(same("https://h:443/a", "https://H/b?c"));
    EXPECT_TRUE(same("http://u:p@h/", "http://h/"));
    EXPECT_FALSE(same("http://h/", "https://h/"));
    EXPECT_FALSE(same("http://h/", "http://h:8080/"));
    EXPECT_FALSE(same("http://127.0.0.1/", "http://localhost/"));
    EXPECT_FALSE(same("mailto:x", "mailto:x"));
    EXPECT_FALSE(same("file:///x", "file:///x"));
}

TEST(ResolveAbsolutePath, KeepsTheAuthorityAndReplacesTheRest) {
    struct Case {
        const char* base;
        const char* reference;
        const char* expected;  // the resolved URL, or "error: <message>"
    };
    const Case cases[] = {
        {"http://127.0.0.1:19821", "/api/chat/questions", "http://127.0.0.1:19821/api/chat/questions"},
        {"http://u:p@h:81/app?q=1#f", "/api/x?y=1", "http://u:p@h:81/api/x?y=1"},
        {"http://h/", "/api/../x", "http://h/x"},
        {"https://h/a/b", "/api/a b#frag", "https://h/api/a%20b#frag"},
        {"foo://h/p", "/q", "foo://h/q"},
        {"foo:/p", "/q", "foo:/q"},
        {"http://h/", "api/x", "error: not an absolute-path reference"},
        {"http://h/", "//other/api", "error: not an absolute-path reference"},
        {"mailto:x@h", "/api", "error: relative URL with a cannot-be-a-base base"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
        auto base = parse_url(c.base);
        ASSERT_TRUE(base.ok());
        auto resolved = resolve_absolute_path(*base, c.reference);
        EXPECT_EQ(resolved.ok() ? serialize_url(*resolved) : "error: " + resolved.error().to_string(), c.expected);
    }
}

TEST(DefaultPort, KnowsTheSpecialSchemes) {
    EXPECT_EQ(default_port("http"), 80);
    EXPECT_EQ(default_port("https"), 443);
    EXPECT_EQ(default_port("ws"), 80);
    EXPECT_EQ(default_port("wss"), 443);
    EXPECT_EQ(default_port("ftp"), 21);
    EXPECT_EQ(default_port("file"), std::nullopt);
    EXPECT_EQ(default_port("foo"), std::nullopt);
}

TEST(UrlWithPort, ReplacesThePortThatPortFromUrlReads) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.1:19821", "http://127.0.0.1:7"},
        {"http://127.0.0.1:0/app?x=1", "http://127.0.0.1:7/app?x=1"},
        {"https://localhost:+443/", "https://localhost:7/"},
        {"http://[::1]:8080", "http://[::1]:7"},
        // No port to replace: the address stays as it is.
        {"http://[::1]", "http://[::1]"},
        {"http://127.0.0.1/", "http://127.0.0.1/"},
        {"http://127.0.0.1:/", "http://127.0.0.1:/"},
        {"http://127.0.0.1:65536", "http://127.0.0.1:65536"},
        {"ftp://127.0.0.1:21", "ftp://127.0.0.1:21"},
    };
    for (const auto& [url, replaced] : cases) EXPECT_EQ(url_with_port(url, 7), replaced) << url;
}

TEST(LoopbackUrl, OnlyTheThreeLoopbackHostsOfAWebAddress) {
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:19821", true},
        {"https://localhost", true},
        {"http://[::1]:19821/mission-control", true},
        {"http://localhost:abc", true},
        {"http://localhost/path?x=1", true},
        {"HTTP://127.0.0.1:19821", false},
        {"http://LOCALHOST:19821", false},
        {"http://127.0.0.2:19821", false},
        {"http://0.0.0.0:19821", false},
        {"http://user@localhost:19821", false},
        {"http://127.0.0.1:80@evil.example/", false},
        {"http://localhost?x=1", false},
        {"http://:19821", false},
        {"ftp://localhost", false},
        {"localhost:19821", false},
        {"http:/", false},
    };
    for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_url(url), loopback) << url;
}

TEST(PortFromUrl, TheNumberAfterTheLastColonOfTheAuthority) {
    EXPECT_EQ(port_from_url("http://127.0.0.1:19821/x:1"), 19821);
    EXPECT_EQ(port_from_url("https://h:+443"), 443);
    EXPECT_EQ(port_from_url("http://h"), std::nullopt);
    EXPECT_EQ(port_from_url("http://h:65536"), std::nullopt);
    EXPECT_EQ(port_from_url("http://[::1]"), std::nullopt);
    EXPECT_EQ(port_from_url("ws://h:1"), std::nullopt);
}

}  // namespace
}  // namespace zorla::util
