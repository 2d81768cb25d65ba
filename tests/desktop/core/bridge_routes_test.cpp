/*
 * Tests the helpers that reach the web server's /api routes from the desktop side. bridge_api_url
 * keeps only the base's http or https origin and accepts a path strictly below /api/, without dot
 * segments or a fragment; it reports errors as text. fetch_bridge_data sends the request with the
 * context header and bypasses proxy settings. It returns the data member of a successful envelope,
 * or nothing on any failure. is_valid_member_id checks identifiers used in member routes.
 */
#include "desktop/core/bridge_routes.hpp"

#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace zorla::desktop::core {
namespace {

using testing::answer;
using testing::FakeHttpServer;
using testing::SeenRequest;

TEST(BridgeApiUrl, StaysBelowApiOnTheWebServersOrigin) {
    struct Case {
        const char* base;
        const char* path;
        const char* expected;
    };
    // A ws scheme, credentials, dot segments, a fragment, /apix and a bare /api share one error,
    // while a base without a scheme fails earlier as a relative URL.
    const Case cases[] = {
        {"http://127.0.0.1:19821", "/api/chat/questions", "http://127.0.0.1:19821/api/chat/questions"},
        {"http://127.0.0.1:19821/app/?x=1", "/api/x?y=1", "http://127.0.0.1:19821/api/x?y=1"},
        {"https://localhost", "/api/members/a.b_c-1/model-routing", "https://localhost/api/members/a.b_c-1/model-routing"},
        {"ws://127.0.0.1:19821", "/api/chat/questions", "Invalid bridge API URL"},
        {"http://user@127.0.0.1:19821", "/api/chat/questions", "Invalid bridge API URL"},
        {"http://127.0.0.1:19821", "/api/../x", "Invalid bridge API URL"},
        {"http://127.0.0.1:19821", "/api/x#frag", "Invalid bridge API URL"},
        {"http://127.0.0.1:19821", "/apix", "Invalid bridge API URL"},
        {"http://127.0.0.1:19821", "/api", "Invalid bridge API URL"},
        {"127.0.0.1:19821", "/api/x", "relative URL without a base"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " " + c.path);
        auto url = bridge_api_url(c.base, c.path);
        EXPECT_EQ(url.ok() ? *url : url.error().to_string(), c.expected);
    }
    // bridge_route_url collapses the extra slashes between base and path.
    EXPECT_EQ(bridge_route_url("http://127.0.0.1:19821//", "/api/updates/progress"),
              "http://127.0.0.1:19821/api/updates/progress");
}

TEST(FetchBridgeData, GivesTheDataOfASuccessfulEnvelopeOnly) {
    std::string body;
    int status = 200;
    // The handler reads status and body by reference, so each case sets them before fetching.
    FakeHttpServer bridge([&](const SeenRequest&) { return answer(status, body); });
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> data;
    };
    // The envelope alone decides: even a 500 with success true gives its data, and null data comes
    // back as null. A string success, missing data, a non-object, non-JSON or a data string of a
    // mebibyte gives nothing.
    const Case cases[] = {
        {200, R"({"success":true,"data":{"pending":[]}})", R"({"pending":[]})"},
        {500, R"({"success":true,"data":[1]})", "[1]"},
        {200, R"({"success":true,"data":null})", "null"},
        {200, R"({"success":"true","data":{}})", std::nullopt},
        {200, R"({"success":true})", std::nullopt},
        {200, R"([true])", std::nullopt},
        {200, "not json", std::nullopt},
        {200, std::string(R"({"success":true,"data":")") + std::string(1024 * 1024, 'x') + "\"}", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        status = c.status;
        body = c.body;
        const auto data = fetch_bridge_data(bridge.origin(), "gen-7", "/api/chat/questions",
                                            std::chrono::milliseconds(3000));
        EXPECT_EQ(data ? std::optional<std::string>(data->dump()) : std::nullopt, c.data);
    }
    EXPECT_EQ(bridge.requests().front().target, "/api/chat/questions");
    EXPECT_EQ(bridge.requests().front().header("x-zorla-context"), "gen-7");
    // An address it refuses sends nothing.
    const std::size_t sent = bridge.requests().size();
    // /apix fails the address check, so the request count does not grow.
    EXPECT_FALSE(fetch_bridge_data(bridge.origin(), "gen-7", "/apix", std::chrono::milliseconds(3000)));
    EXPECT_EQ(bridge.requests().size(), sent);
}

TEST(FetchBridgeData, ASilentWebServerTimesOutAndNeverGoesThroughAProxy) {
    FakeHttpServer bridge([](const SeenRequest&) {
        testing::Script hang;
        hang.hang = true;
        return hang;
    });
    // A proxy that would answer for the web server is not used.
    FakeHttpServer proxy([](const SeenRequest&) { return answer(200, R"({"success":true,"data":1})"); });
    // http_proxy names a server that would answer successfully, and both no_proxy variables are
    // cleared, so a used proxy would show up as a request there.
    testing::ScopedEnv http_proxy("http_proxy", proxy.origin());
    testing::ScopedEnv no_proxy("no_proxy", std::nullopt);
    testing::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
    // The 300 ms timeout bounds the wait on the silent server.
    EXPECT_FALSE(fetch_bridge_data(bridge.origin(), "g", "/api/x", std::chrono::milliseconds(300)));
    EXPECT_TRUE(proxy.requests().empty());
}

TEST(MemberId, LettersDigitsAndThreeMarks) {
    EXPECT_TRUE(is_valid_member_id("a.b_c-1"));
    // 128 characters is the longest accepted; 129 fails.
    EXPECT_TRUE(is_valid_member_id(std::string(128, 'm')));
    EXPECT_FALSE(is_valid_member_id(std::string(129, 'm')));
    EXPECT_FALSE(is_valid_member_id(""));
    EXPECT_FALSE(is_valid_member_id("a b"));
    EXPECT_FALSE(is_valid_member_id("a/b"));
    // A non-ASCII letter is refused, so only ASCII letters count.
    EXPECT_FALSE(is_valid_member_id("\xc3\xa9"));
}

}  // namespace
}  // namespace zorla::desktop::core
