/*
 * Tests HttpClient against a local fake server. Each test scripts the raw bytes the server answers
 * with, sends through the fixture's send helper, and then checks both the parsed HttpResponse and
 * the requests the server recorded. The tests cover header handling, limits on body and head size,
 * redirects that are reported or followed, failures carried in the response instead of thrown,
 * proxies taken from the environment, and malformed headers or URLs refused before any connection
 * is made.
 */
#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace zorla::platform {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::FakeHttpServer;
using testing::Script;
using testing::SeenRequest;

class HttpClientTest : public ::testing::Test {
protected:
    // A new client is made for each call. A client or send error records a test failure and yields
    // a default HttpResponse, so callers only inspect response.failure for errors the client
    // reports inside a send that did succeed.
    HttpResponse send(const HttpRequest& request, const HttpOptions& options = {}) {
        auto client = HttpClient::create();
        EXPECT_TRUE(client.ok()) << client.error().to_string();
        // Returning here keeps the code from dereferencing a failed client result.
        if (!client.ok()) return {};
        auto sent = client->send(request, options);
        EXPECT_TRUE(sent.ok()) << sent.error().to_string();
        return sent.ok() ? std::move(*sent) : HttpResponse{};
    }

    // Only the URL is set, so method, body and headers keep HttpRequest's defaults.
    static HttpRequest get(const std::string& url) {
        HttpRequest request;
        request.url = url;
        return request;
    }

private:
    // Held for each test's whole life; the proxy test sets http_proxy itself with a ScopedEnv on
    // top of it.
    zorla::testing::WithoutProxies m_no_proxies;
};

TEST_F(HttpClientTest, SendsWhatTheRequestSaysAndKeepsTheLastHead) {
    // An interim 100 head comes before the final head. The final head repeats Content-Type under a
    // different case and pads the X-Trace value with spaces.
    FakeHttpServer server([](const SeenRequest&) {
        return Script{"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                      "HTTP/1.1 201 Created\r\nX-Trace:  abc \r\ncontent-type: text/plain\r\nContent-Type: a/b\r\n"
                      "Content-Length: 2\r\nConnection: close\r\n\r\nok"};
    });
    HttpRequest request;
    request.method = "PUT";
    const std::string url = server.origin() + "/put?x=1";
    request.url = url;
    request.body = "{\"a\":1}";
    request.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}};
    // Leaving out Accept means the server sees no accept header at all, as the check below
    // expects.
    request.omitted_headers = {"Accept"};
    HttpOptions options;
    options.user_agent = "agent/1";
    const HttpResponse response = send(request, options);

    EXPECT_FALSE(response.failure);
    EXPECT_EQ(response.status, 201);
    EXPECT_TRUE(response.head_complete);
    EXPECT_EQ(response.body, "ok");
    // The lookup ignores case, and the value comes back trimmed: "  abc " gives "abc".
    EXPECT_EQ(find_http_header(response.headers, "x-trace"), "abc");
    EXPECT_EQ(find_http_header(response.headers, "CONTENT-TYPE"), "a/b") << "the last of a name counts";
    EXPECT_EQ(find_http_header(response.headers, "x-interim"), std::nullopt) << "an interim head is dropped";

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    // The target is the path plus the query, not the whole URL, because no proxy is in use here.
    EXPECT_EQ(seen[0].target, "/put?x=1");
    EXPECT_EQ(seen[0].body, "{\"a\":1}");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("x-empty"), "");
    EXPECT_EQ(seen[0].header("user-agent"), "agent/1");
    EXPECT_EQ(seen[0].header("accept"), std::nullopt);
    // A body is sent, yet no Expect header is added.
    EXPECT_EQ(seen[0].header("expect"), std::nullopt);
}

TEST_F(HttpClientTest, BodiesAreCappedAndOnlySuccessBodiesAreWantedWhenAsked) {
    FakeHttpServer server([](const SeenRequest& request) {
        if (request.target == "/missing") return answer(404, "not here");
        return answer(200, std::string(16, 'x'));
    });
    HttpOptions options;
    // The body of 16 bytes exactly matches a limit of 16, so it fits.
    options.body_limit = 16;
    HttpResponse fits = send(get(server.origin() + "/"), options);
    EXPECT_FALSE(fits.failure);
    EXPECT_EQ(fits.body.size(), 16u);

    // With a limit of 15, the same 16-byte body fails as too_large. The status is already parsed,
    // and what body is kept stays within the limit.
    options.body_limit = 15;
    HttpResponse over = send(get(server.origin() + "/"), options);
    ASSERT_TRUE(over.failure);
    EXPECT_EQ(over.failure->kind(), ErrorKind::too_large);
    EXPECT_EQ(over.failure->to_string(), "HTTP response body exceeds 15 bytes");
    EXPECT_EQ(over.status, 200);
    EXPECT_LE(over.body.size(), 15u);

    options.body_limit = 1024;
    EXPECT_EQ(send(get(server.origin() + "/missing"), options).body, "not here");
    // With success_only, the 404 body is dropped without a failure being recorded.
    options.bodies = HttpBodies::success_only;
    HttpResponse unwanted = send(get(server.origin() + "/missing"), options);
    EXPECT_FALSE(unwanted.failure) << "a body that is not wanted is not a failure";
    EXPECT_EQ(unwanted.status, 404);
    EXPECT_EQ(unwanted.body, "");

    // The bodies option is still success_only here. The head of the 200 answer exceeds 20 bytes,
    // so reading stops before the head ends and head_complete stays false.
    options.head_limit = 20;
    HttpResponse long_head = send(get(server.origin() + "/"), options);
    ASSERT_TRUE(long_head.failure);
    EXPECT_EQ(long_head.failure->kind(), ErrorKind::too_large);
    EXPECT_EQ(long_head.failure->to_string(), "HTTP response head exceeds 20 bytes");
    EXPECT_FALSE(long_head.head_complete);
}

TEST_F(HttpClientTest, RedirectsAreReportedOrFollowedUpToTheLimit) {
    FakeHttpServer server([](const SeenRequest& request) {
        if (request.target == "/a") return answer(302, "moved", "Location: /b\r\n");
        if (request.target == "/b") return answer(307, "", "Location: /c\r\n");
        if (request.target == "/loop") return answer(301, "", "Location: /loop\r\n");
        return answer(200, "landed");
    });
    // With default options, the redirect is reported: the relative Location "/b" is resolved
    // against the origin, and the 302 body is kept.
    HttpResponse reported = send(get(server.origin() + "/a"));
    EXPECT_EQ(reported.status, 302);
    EXPECT_EQ(reported.redirect_url, server.origin() + "/b");
    EXPECT_EQ(reported.body, "moved");

    HttpOptions follow;
    follow.redirects = HttpRedirects::follow;
    // The chain is /a (302) to /b (307) to /c (200 "landed").
    HttpResponse landed = send(get(server.origin() + "/a"), follow);
    EXPECT_FALSE(landed.failure);
    EXPECT_EQ(landed.status, 200);
    EXPECT_EQ(landed.body, "landed") << "the redirects' bodies are dropped";
    EXPECT_EQ(landed.redirect_url, std::nullopt);

    follow.max_redirects = 3;
    // The server counts every request since it started, so a baseline is needed.
    const std::size_t before = server.requests().size();
    HttpResponse looping = send(get(server.origin() + "/loop"), follow);
    ASSERT_TRUE(looping.failure);
    EXPECT_EQ(looping.failure->kind(), ErrorKind::protocol);
    EXPECT_FALSE(looping.failure->to_string().empty());
    // The first request plus three followed redirects makes 4 requests; the fourth redirect goes
    // over max_redirects and becomes a protocol failure.
    EXPECT_EQ(server.requests().size() - before, 4u);
}

TEST_F(HttpClientTest, FailuresAreReportedNotThrown) {
    // The server is destroyed at the end of the block, so connecting to its old origin is refused:
    // unreachable, with status 0.
    std::string closed_origin;
    {
        FakeHttpServer gone([](const SeenRequest&) { return answer(200); });
        closed_origin = gone.origin();
    }
    HttpResponse refused = send(get(closed_origin + "/"));
    ASSERT_TRUE(refused.failure);
    EXPECT_EQ(refused.failure->kind(), ErrorKind::unreachable);
    EXPECT_EQ(refused.status, 0);
    EXPECT_FALSE(refused.failure->to_string().empty());

    // This script never answers, which is what the timeout below depends on.
    FakeHttpServer hanging([](const SeenRequest&) { return Script{{}, true}; });
    HttpOptions options;
    options.total_timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    HttpResponse timed_out = send(get(hanging.origin() + "/"), options);
    // The bound of 5s is loose on purpose; it only shows the 300ms timeout ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_TRUE(timed_out.failure);
    EXPECT_EQ(timed_out.failure->kind(), ErrorKind::timed_out);
    EXPECT_NE(timed_out.failure->to_string().find("timed out"), std::string::npos) << timed_out.failure->to_string();
}

TEST_F(HttpClientTest, TheEnvironmentsProxyIsUsedUnlessTheRequestOptsOut) {
    FakeHttpServer origin([](const SeenRequest&) { return answer(200, "origin"); });
    FakeHttpServer proxy([](const SeenRequest&) { return answer(200, "proxy"); });
    // Here http_proxy points at the second fake server.
    zorla::testing::ScopedEnv via("http_proxy", proxy.origin());
    const std::string url = origin.origin() + "/api/x";

    EXPECT_EQ(send(get(url)).body, "proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    // The proxy is asked for the absolute URL, not just the path.
    EXPECT_EQ(proxy.requests()[0].target, url) << "a proxy is asked for the whole address";

    HttpOptions direct;
    // With environment proxies off, the request goes straight to the origin with only the path as
    // target, and the proxy's count stays at 1.
    direct.environment_proxies = false;
    EXPECT_EQ(send(get(url), direct).body, "origin");
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0].target, "/api/x");
    EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(HttpClientTest, RequestsThatCannotBeSentAreRefusedBeforeConnecting) {
    FakeHttpServer server([](const SeenRequest&) { return answer(200); });
    auto client = HttpClient::create();
    ASSERT_TRUE(client.ok()) << client.error().to_string();
    const std::string url = server.origin() + "/";
    // Each case pairs one header with the exact error text, which names the header. CR, LF, NUL
    // and DEL in a value fail, and so do a space, a colon or nothing in the name.
    const struct {
        HttpHeader header;
        const char* error;
    } cases[] = {
        {{"X-Bad", "a\r\nX-Injected: 1"}, "invalid HTTP header X-Bad"},
        {{"X-Bad", "a\nb"}, "invalid HTTP header X-Bad"},
        {{"X-Bad", std::string("a\0b", 3)}, "invalid HTTP header X-Bad"},
        {{"X-Bad", "a\x7f"}, "invalid HTTP header X-Bad"},
        {{"X Bad", "a"}, "invalid HTTP header X Bad"},
        {{"X:Bad", "a"}, "invalid HTTP header X:Bad"},
        {{"", "a"}, "invalid HTTP header "},
    };
    for (const auto& c : cases) {
        HttpRequest request = get(url);
        request.headers = {c.header};
        auto sent = client->send(request, {});
        ASSERT_FALSE(sent.ok()) << c.header.first;
        EXPECT_EQ(sent.error().to_string(), c.error);
    }
    // A tab inside a value is accepted and actually sent.
    HttpRequest tabbed = get(url);
    tabbed.headers = {{"X-Tab", "a\tb"}};
    ASSERT_TRUE(client->send(tabbed, {}).ok());

    // A NUL inside the URL is refused as "invalid URL".
    const std::string with_nul = url + std::string(1, '\0') + "x";
    auto nul = client->send(get(with_nul), {});
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().to_string(), "invalid URL");
    // Only one request reached the server, which shows that every refused send failed before
    // connecting.
    EXPECT_EQ(server.requests().size(), 1u) << "only the tabbed request went out";
}

}  // namespace
}  // namespace zorla::platform
