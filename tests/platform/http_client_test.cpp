#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace zorla::platform {
namespace {

using testing::answer;
using testing::FakeHttpServer;
using testing::Script;
using testing::SeenRequest;

TEST(HttpGet, GivesAnswersOfAnyStatusWithTheCallersHeaders) {
    FakeHttpServer server([](const SeenRequest& request) {
        return answer(request.target == "/missing" ? 404 : 200, "body of " + request.target);
    });
    HttpGetRequest request;
    request.url = server.origin() + "/api/x?y=1";
    request.headers = {{"x-zorla-context", "gen-1"}, {"x-empty", ""}};
    auto got = http_get(request);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "body of /api/x?y=1");
    const SeenRequest seen = server.requests().front();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.header("x-zorla-context"), "gen-1");
    EXPECT_EQ(seen.header("x-empty"), "");

    request.url = server.origin() + "/missing";
    got = http_get(request);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->status, 404);
    EXPECT_EQ(http_status_error(request.url, got->status).to_string(),
              server.origin() + "/missing request failed with HTTP 404");
}

TEST(HttpGet, RefusesHeadersThatCannotBeSentBeforeConnecting) {
    FakeHttpServer server([](const SeenRequest&) { return answer(200); });
    HttpGetRequest request;
    request.url = server.origin() + "/";
    request.headers = {{"x-zorla-context", "gen\r\nx-injected: 1"}};
    EXPECT_EQ(http_get(request).error().to_string(), "invalid HTTP header value");
    request.headers = {{"x zorla", "v"}};
    EXPECT_EQ(http_get(request).error().to_string(), "invalid HTTP header name");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(is_valid_header_value("a\tb \xc3\xa9"));
    EXPECT_FALSE(is_valid_header_value("a\x7f"));
}

TEST(HttpGet, CapsTheBodyAndTheTime) {
    const std::string big(2048, 'b');
    FakeHttpServer server([&](const SeenRequest& request) {
        if (request.target == "/hang") {
            Script hang;
            hang.hang = true;
            return hang;
        }
        return answer(200, big);
    });
    HttpGetRequest request;
    request.url = server.origin() + "/big";
    request.body_limit = 2048;
    EXPECT_TRUE(http_get(request).ok());
    request.body_limit = 2047;
    EXPECT_EQ(http_get(request).error().to_string(), "HTTP response body exceeds 2047 bytes");

    request.url = server.origin() + "/hang";
    request.total_timeout = std::chrono::milliseconds(200);
    auto timed_out = http_get(request);
    ASSERT_FALSE(timed_out.ok());
    EXPECT_NE(timed_out.error().to_string().find("timed out"), std::string::npos) << timed_out.error().to_string();
}

TEST(HttpGet, SpeaksOnlyHttpAndHttps) {
    HttpGetRequest request;
    request.url = "file:///etc/hostname";
    EXPECT_FALSE(http_get(request).ok());
}

}  // namespace
}  // namespace zorla::platform
