#include "desktop/manifest/url_pattern.hpp"

#include <gtest/gtest.h>

namespace zorla::desktop::manifest {
namespace {

bool pattern_matches(const char* pattern_text, const char* address) {
    auto pattern = UrlPattern::parse(pattern_text);
    EXPECT_TRUE(pattern.ok()) << pattern_text << ": " << pattern.error().to_string();
    auto url = util::parse_url(address);
    EXPECT_TRUE(url.ok()) << address;
    return pattern.ok() && url.ok() && pattern->matches(*url);
}

struct MatchCase {
    const char* pattern;
    const char* address;
    bool matches;
};

TEST(UrlPattern, MatchesPagesAsTheStandardDoes) {
    const MatchCase cases[] = {
        // Path, query and fragment never matter under "/*" or without a path.
        {"http://127.0.0.1:19821/*", "http://127.0.0.1:19821", true},
        {"http://127.0.0.1:19821/*", "http://127.0.0.1:19821/chat?x=1#y", true},
        {"http://127.0.0.1:19821", "http://127.0.0.1:19821/", true},
        {"http://127.0.0.1:19821", "http://127.0.0.1:19821/deep/path?q#f", true},
        {"http://127.0.0.1:19821/", "http://127.0.0.1:19821/anything", true},
        {"http://localhost:19821/*", "http://LOCALHOST:19821/x", true},
        // The port: "*" is any, also the default; a number is only itself;
        // none written is only the default port.
        {"http://localhost:*/*", "http://localhost/", true},
        {"http://localhost:*/*", "http://localhost:80/", true},
        {"http://localhost:*/*", "http://localhost:19830/", true},
        {"http://127.0.0.1:19821/*", "http://127.0.0.1:19822/", false},
        {"http://127.0.0.1:19821/*", "http://127.0.0.1/", false},
        {"http://localhost/*", "http://localhost/", true},
        {"http://localhost/*", "http://localhost:80/", true},
        {"http://localhost/*", "http://localhost:8080/", false},
        {"http://localhost:80/*", "http://localhost/", true},
        // Scheme and host must be exactly those of the pattern.
        {"http://127.0.0.1:*/*", "https://127.0.0.1:19821/", false},
        {"http://127.0.0.1:*/*", "ws://127.0.0.1:19821/", false},
        {"http://127.0.0.1:*/*", "http://127.0.0.2:19821/", false},
        {"http://127.0.0.1:*/*", "http://[::1]:19821/", false},
        {"http://127.0.0.1:*/*", "http://127.0.0.1.evil.example:19821/", false},
        {"http://localhost:*/*", "http://localhost.evil.example/", false},
        {"http://localhost:*/*", "http://evil.example/?localhost", false},
        // Hosts compare in their canonical forms.
        {"http://127.0.0.1:*/*", "http://2130706433:19821/", true},
        {"http://127.0.0.1:*/*", "http://0x7f.1/", true},
        {"http://[::1]:*/*", "http://[0:0:0:0:0:0:0:1]:5/", true},
        // User information is a wildcard in a constructor string.
        {"http://127.0.0.1:19821/*", "http://user:secret@127.0.0.1:19821/", true},
        // Wildcards in the protocol, the host and the path.
        {"*://localhost:19821/*", "https://localhost:19821/x", true},
        {"http://*:19821/*", "http://example.com:19821/x", true},
        {"http://localhost:19821/app/*", "http://localhost:19821/app/x/y", true},
        {"http://localhost:19821/app/*", "http://localhost:19821/app", false},
        {"http://localhost:19821/app/*", "http://localhost:19821/other/app/x", false},
        {"http://localhost:19821/a/*/c", "http://localhost:19821/a/b/b/c", true},
        {"http://localhost:19821/exact", "http://localhost:19821/exact", true},
        {"http://localhost:19821/exact", "http://localhost:19821/exact/", false},
        {"http://localhost:19821/exact", "http://localhost:19821/Exact", false},
    };
    for (const MatchCase& c : cases) {
        EXPECT_EQ(pattern_matches(c.pattern, c.address), c.matches) << c.pattern << " against " << c.address;
    }
}

TEST(UrlPattern, KeepsCanonicalComponents) {
    struct Components {
        const char* text;
        const char* protocol;
        const char* hostname;
        const char* port;
        const char* pathname;
    };
    const Components cases[] = {
        {"http://127.0.0.1:19821/*", "http", "127.0.0.1", "19821", "/*"},
        {"http://127.0.0.1:19821", "http", "127.0.0.1", "19821", "*"},
        {"http://127.0.0.1:19821/", "http", "127.0.0.1", "19821", "*"},
        {"HTTP://LocalHost:*/*", "http", "localhost", "*", "/*"},
        {"https://localhost:443/x", "https", "localhost", "", "/x"},
        {"http://localhost:/x", "http", "localhost", "", "/x"},
        {"http://[::1]:8080/*", "http", "[::1]", "8080", "/*"},
    };
    for (const Components& c : cases) {
        auto pattern = UrlPattern::parse(c.text);
        ASSERT_TRUE(pattern.ok()) << c.text << ": " << pattern.error().to_string();
        EXPECT_EQ(pattern->text(), c.text);
        EXPECT_EQ(pattern->protocol(), c.protocol) << c.text;
        EXPECT_EQ(pattern->hostname(), c.hostname) << c.text;
        EXPECT_EQ(pattern->port(), c.port) << c.text;
        EXPECT_EQ(pattern->pathname(), c.pathname) << c.text;
    }
}

TEST(UrlPattern, RefusesWhatItCannotMeanExactly) {
    struct Refused {
        const char* text;
        const char* message;
    };
    const Refused cases[] = {
        {"localhost:19821/*", "invalid URL pattern \"localhost:19821/*\": a protocol followed by \"://\" is required"},
        {"file:///tmp/*", "invalid URL pattern \"file:///tmp/*\": unsupported protocol \"file\""},
        {"zorla://open/*", "invalid URL pattern \"zorla://open/*\": unsupported protocol \"zorla\""},
        {"http://:19821/*", "invalid URL pattern \"http://:19821/*\": the host is empty"},
        {"http://*.example.com/*", "invalid URL pattern \"http://*.example.com/*\": a partial host wildcard is not supported"},
        {"http://localhost:99999/*", "invalid URL pattern \"http://localhost:99999/*\": invalid port \"99999\""},
        {"http://localhost:19*/*", "invalid URL pattern \"http://localhost:19*/*\": invalid port \"19*\""},
        {"http://localhost:-1/*", "invalid URL pattern \"http://localhost:-1/*\": invalid port \"-1\""},
        {"http://localhost:1:2/*", "invalid URL pattern \"http://localhost:1:2/*\": invalid port"},
        {"http://[::1/*", "invalid URL pattern \"http://[::1/*\": unclosed IPv6 address"},
        {"http://[::1]x/*", "invalid URL pattern \"http://[::1]x/*\": unexpected text after the IPv6 address"},
        {"http://[::g]/*", "invalid URL pattern \"http://[::g]/*\": invalid host: invalid IPv6 address"},
        {"http://a b/*", "invalid URL pattern \"http://a b/*\": only printable ASCII without spaces is supported"},
        {"http://localhost:19821/*?x", "invalid URL pattern \"http://localhost:19821/*?x\": query and fragment patterns are not supported"},
        {"http://localhost:19821/#top", "invalid URL pattern \"http://localhost:19821/#top\": query and fragment patterns are not supported"},
        {"http://user@localhost/*", "invalid URL pattern \"http://user@localhost/*\": user information is not supported"},
        {"http://localhost/:id", "invalid URL pattern \"http://localhost/:id\": unsupported character ':' in the path"},
        {"http://localhost/(.*)", "invalid URL pattern \"http://localhost/(.*)\": '(' is not supported"},
        {"http://localhost/{a}", "invalid URL pattern \"http://localhost/{a}\": '{' is not supported"},
        {"http://localhost/a+", "invalid URL pattern \"http://localhost/a+\": '+' is not supported"},
        {"http://localhost/a\\b", "invalid URL pattern \"http://localhost/a\\b\": '\\' is not supported"},
        {"http://localhost/a/../b", "invalid URL pattern \"http://localhost/a/../b\": dot segments in the path are not supported"},
        {"http://localhost/%zz", "invalid URL pattern \"http://localhost/%zz\": a '%' in the path must start a percent-escape"},
    };
    for (const Refused& c : cases) {
        auto pattern = UrlPattern::parse(c.text);
        ASSERT_FALSE(pattern.ok()) << c.text;
        EXPECT_EQ(pattern.error().to_string(), c.message);
    }
}

}  // namespace
}  // namespace zorla::desktop::manifest
