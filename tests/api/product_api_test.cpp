/*
 * Checks the product API client end to end against a local fake HTTP server that records every
 * request it sees. The fixture points a config at that server and attaches one shared memo of
 * refused endpoints, whose clock the test moves, to every client it builds. Its send helper builds
 * a fresh client on each call, so anything remembered between calls lives in the memo rather than
 * in the client. Each request goes through send_api_request, which gives back either an error or
 * an outcome such as ApiAnswer, ApiUnsupported or ApiNotConfigured, and the tests compare that
 * outcome with what the server recorded. The URL helpers, query encoding and the settings
 * fingerprint are tested without a server.
 */
#include "api/product_api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "util/sha256.hpp"

namespace zorla::api {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::answer;
using testing::Script;
using testing::SeenRequest;
using FakeApi = testing::FakeHttpServer;

// Fixture for the server-backed tests; each test gets its own fake clock and memo, so refusals
// remembered in one test never reach another.
class ProductApiTest : public ::testing::Test {
protected:
    // The trailing slash does no harm: the joining test shows extra slashes at the end of the base
    // are trimmed, so origin + "/" and "/v1/zorla/pings" still join with one slash. Token and
    // secret are set non-empty so a default request carries both credential headers, which later
    // tests remove or compare against.
    state::ZorlaConfig config_for(const FakeApi& api) const {
        state::ZorlaConfig config;
        config.api_base_url = api.origin() + "/";
        config.api_auth_token = "token-1";
        config.company_secret = "secret-1";
        return config;
    }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros return early and only compile
    // in void functions. The memo is attached so this client both consults and records refusals in
    // the test's shared memo.
    ApiClient client_for(const state::ZorlaConfig& config) {
        auto built = build_api_client(config, "device-1");
        EXPECT_TRUE(built.ok()) << built.error().to_string();
        ApiClient client = std::move(built).value();
        client.set_memo(m_memo);
        return client;
    }

    // The request is the method, the absolute URL from build_remote_api_url, an optional body and
    // an empty last field. The defaults send POST with body "{}", and passing std::nullopt sends
    // no body at all.
    Result<ApiOutcome> send(const state::ZorlaConfig& config, std::string_view endpoint,
                            std::string method = "POST", std::optional<std::string> body = std::string("{}")) {
        ApiClient client = client_for(config);
        return send_api_request(client, endpoint,
                                {std::move(method), build_remote_api_url(config, endpoint), std::move(body), {}});
    }

    /// A memo of its own per test, with a clock the test moves.
    testing::FakeClock m_clock;
    // Declared after m_clock so the clock is already built when its steady source is handed over;
    // tests may replace the pointer with a fresh memo to forget all remembered refusals.
    std::shared_ptr<UnsupportedEndpoints> m_memo = std::make_shared<UnsupportedEndpoints>(m_clock.steady());

private:
    zorla::testing::WithoutProxies m_no_proxies;
};

TEST(ProductApiAddress, BaseUrlSchemeAndJoining) {
    const struct {
        std::string base;
        bool is_http;
    } schemes[] = {
        {"http://", true},           {"https://", true},         {"https://api.example", true},
        {"HTTPS://api.example", false}, {" https://api.example", false}, {"", false},
        {"ftp://api.example", false}, {"https:/api.example", false},
    };
    for (const auto& row : schemes) {
        state::ZorlaConfig config;
        config.api_base_url = row.base;
        EXPECT_EQ(api_base_url_is_http(config), row.is_http) << row.base;
    }

    state::ZorlaConfig config;
    // Trailing slashes on the base are trimmed before a leading-slash endpoint is appended; an
    // endpoint that is itself an http or https URL comes back unchanged, ignoring the base.
    config.api_base_url = "https://api.example///";
    EXPECT_EQ(build_remote_api_url(config, "/v1/zorla/pings"), "https://api.example/v1/zorla/pings");
    EXPECT_EQ(build_remote_api_url(config, "https://other.example/x?y=1"), "https://other.example/x?y=1");
    EXPECT_EQ(build_remote_api_url(config, "http://other.example"), "http://other.example");

    // Letters, digits and - _ . ~ pass through. Space, &, =, /, ?, #, + and % become uppercase %XX
    // escapes (space is %20, not +), and bytes above 0x7F are escaped one byte at a time.
    EXPECT_EQ(encode_query_value("zorla-daemon_1.2.3~"), "zorla-daemon_1.2.3~");
    EXPECT_EQ(encode_query_value("a b&c=d/e?f#g+h%\xC3\xA9"), "a%20b%26c%3Dd%2Fe%3Ff%23g%2Bh%25%C3%A9");
}

// Pins the exact bytes hashed by settings_fingerprint and shows which settings change it.
TEST(ProductApiAddress, FingerprintFramesEachSetting) {
    state::ZorlaConfig config;
    config.api_base_url = "https://api.example";
    const util::Sha256Digest plain = settings_fingerprint(config, "device-1");

    // Length-prefixed: the same bytes split differently between settings
    // must not give the same fingerprint.
    state::ZorlaConfig shifted = config;
    // Joined without framing, both configs give the same characters whatever order the fields are
    // fed in; only the length prefixes tell them apart, 19 and 0 against 18 and 1.
    shifted.api_base_url = "https://api.exampl";
    shifted.api_auth_token = "e";
    EXPECT_NE(settings_fingerprint(shifted, "device-1"), plain);

    // Absent and empty are the same.
    state::ZorlaConfig empty = config;
    empty.api_auth_token = "";
    empty.company_secret = "";
    empty.account_email = "";
    // Unset optionals and empty strings both hash as a zero length with no bytes after it, so
    // clearing a setting and blanking it give one fingerprint.
    EXPECT_EQ(settings_fingerprint(empty, "device-1"), plain);

    // Layout: length (u64 LE) then bytes, five times.
    std::string fed;
    // Rebuilds the digest by hand: the base URL, three empty fields for the unset token, secret
    // and email, then the device id.
    for (const std::string_view text : {std::string_view("https://api.example"), std::string_view(""),
                                        std::string_view(""), std::string_view(""), std::string_view("device-1")}) {
        std::uint64_t length = text.size();
        for (int i = 0; i < 8; ++i, length >>= 8) fed += static_cast<char>(length & 0xFF);
        fed += text;
    }
    EXPECT_EQ(plain, util::sha256_digest(fed));

    // Account email and device id both feed the digest, so changing either yields a new
    // fingerprint.
    config.account_email = "a@example.com";
    EXPECT_NE(settings_fingerprint(config, "device-1"), plain);
    EXPECT_NE(settings_fingerprint(empty, "device-2"), plain);
}

TEST_F(ProductApiTest, PostCarriesCredentialsAndJsonBodyAndNothingElse) {
    // The third argument is raw header text appended to the reply; the client is expected to
    // surface it as a parsed X-Trace header.
    FakeApi api([](const SeenRequest&) { return answer(200, R"({"ok":true})", "X-Trace: abc\r\n"); });
    const state::ZorlaConfig config = config_for(api);

    auto outcome = send(config, k_endpoint_pings, "POST", R"({"deviceId":"device-1"})");
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    ASSERT_TRUE(std::holds_alternative<ApiAnswer>(*outcome));
    ApiAnswer answered = std::get<ApiAnswer>(std::move(*outcome));
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.url, api.origin() + "/v1/zorla/pings");
    EXPECT_NE(std::find(answered.headers.begin(), answered.headers.end(), HttpHeader{"X-Trace", "abc"}),
              answered.headers.end());
    // Reading the body is a step separate from getting the status, and it is where the size cap
    // applies, as the oversized-body test shows.
    auto body = read_api_response_body(std::move(answered));
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, R"({"ok":true})");

    const auto seen = api.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/zorla/pings");
    // The token goes out as a Bearer credential and the secret in its own header.
    EXPECT_EQ(seen[0].header("authorization"), "Bearer token-1");
    EXPECT_EQ(seen[0].header("x-varnholt-company-secret"), "secret-1");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    // The client adds no User-Agent or Expect header of its own.
    EXPECT_EQ(seen[0].header("user-agent"), std::nullopt);
    EXPECT_EQ(seen[0].header("expect"), std::nullopt);
    EXPECT_EQ(seen[0].body, R"({"deviceId":"device-1"})");
}

TEST_F(ProductApiTest, GetWithoutCredentialsOrBodyAndEmptyCredentialsStillSent) {
    FakeApi api([](const SeenRequest&) { return answer(204); });
    state::ZorlaConfig config = config_for(api);
    // A reset token drops the Authorization header entirely, but an empty secret is still sent
    // with an empty value: headers tell unset from empty, unlike the fingerprint, which treats
    // them alike.
    config.api_auth_token.reset();
    config.company_secret = "";

    ApiClient client = client_for(config);
    // The & is encoded to %26 so it stays inside the deviceId value instead of starting a new
    // parameter.
    const std::string path = std::string(k_endpoint_feature_flags) + "?deviceId=" + encode_query_value("a&b");
    // The body slot is empty, so no Content-Type header is sent and the server records an empty
    // body.
    auto outcome = send_api_request(client, k_endpoint_feature_flags, {"GET", build_remote_api_url(config, path), {}, {}});
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    ASSERT_TRUE(std::holds_alternative<ApiAnswer>(*outcome));
    EXPECT_EQ(std::get<ApiAnswer>(*outcome).status, 204);
    // A 204 reads back as an empty string rather than an error.
    EXPECT_EQ(read_api_response_body(std::get<ApiAnswer>(*outcome)).value(), "");

    const auto seen = api.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/v1/zorla/feature-flags?deviceId=a%26b");
    EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
    EXPECT_EQ(seen[0].header("x-varnholt-company-secret"), "");
    EXPECT_EQ(seen[0].header("content-type"), std::nullopt);
    EXPECT_EQ(seen[0].body, "");
}

TEST_F(ProductApiTest, RefusalsAreRememberedPerEndpointAndFingerprint) {
    // 404, 405 and 501 all mean the endpoint is not supported: the outcome is ok and carries the
    // status instead of an error.
    for (const int status : {404, 405, 501}) {
        SCOPED_TRACE(status);
        m_clock.set(0s);
        // The clock goes back to zero with a fresh memo, so what the previous status left behind
        // cannot suppress this round's first request.
        m_memo = std::make_shared<UnsupportedEndpoints>(m_clock.steady());
        FakeApi api([status](const SeenRequest& request) {
            return request.target == "/v1/zorla/pings" ? answer(status, "no") : answer(200);
        });
        state::ZorlaConfig config = config_for(api);

        // The second round is answered from the memo with the same ApiUnsupported and status,
        // without a second request to the server.
        for (int round = 0; round < 2; ++round) {
            auto outcome = send(config, k_endpoint_pings);
            ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
            ASSERT_TRUE(std::holds_alternative<ApiUnsupported>(*outcome));
            EXPECT_EQ(std::get<ApiUnsupported>(*outcome).status, status);
        }
        EXPECT_EQ(api.requests().size(), 1u) << "the refusal is remembered";

        // Another endpoint within the hour is still asked.
        auto other = send(config, k_endpoint_telemetry);
        ASSERT_TRUE(other.ok());
        EXPECT_TRUE(std::holds_alternative<ApiAnswer>(*other));
        EXPECT_EQ(api.requests().size(), 2u);

        // A changed credential is a new fingerprint: asked again at once.
        config.api_auth_token = "token-2";
        ASSERT_TRUE(send(config, k_endpoint_pings).ok());
        EXPECT_EQ(api.requests().size(), 3u);
        config.api_auth_token = "token-1";

        // An entry lives 3600 whole seconds.
        m_clock.set(3599s);
        ASSERT_TRUE(send(config, k_endpoint_pings).ok());
        EXPECT_EQ(api.requests().size(), 3u);
        m_clock.set(3600s);
        auto again = send(config, k_endpoint_pings);
        ASSERT_TRUE(again.ok());
        EXPECT_TRUE(std::holds_alternative<ApiUnsupported>(*again));
        EXPECT_EQ(api.requests().size(), 4u);
    }
}

TEST_F(ProductApiTest, OtherStatusesFailAndAreNotRemembered) {
    // These statuses, 304 among them, are plain errors naming the endpoint path and the status,
    // and nothing is remembered, so both rounds reach the server.
    for (const int status : {500, 429, 400, 304}) {
        SCOPED_TRACE(status);
        FakeApi api([status](const SeenRequest&) { return answer(status, "busy"); });
        const state::ZorlaConfig config = config_for(api);
        for (int round = 0; round < 2; ++round) {
            auto outcome = send(config, k_endpoint_telemetry);
            ASSERT_FALSE(outcome.ok());
            EXPECT_EQ(outcome.error().to_string(), "request /v1/zorla/telemetry failed with HTTP " + std::to_string(status));
        }
        EXPECT_EQ(api.requests().size(), 2u);
    }
}

TEST_F(ProductApiTest, NotConfiguredSendsNothing) {
    FakeApi api([](const SeenRequest&) { return answer(200); });
    for (const std::string prefix : {"HTTP://", "", " http://"}) {
        state::ZorlaConfig config = config_for(api);
        config.api_base_url = prefix + api.origin().substr(7);
        // The memo's lock is held here: a client that took it would hang.
        m_memo->lock();
        auto outcome = send(config, k_endpoint_pings);
        // Unlocked before any assertion, so a failing ASSERT cannot return while the memo is still
        // locked.
        m_memo->unlock();
        ASSERT_TRUE(outcome.ok());
        EXPECT_TRUE(std::holds_alternative<ApiNotConfigured>(*outcome)) << prefix;
    }
    // None of the three configs led to a request.
    EXPECT_TRUE(api.requests().empty());
}

TEST_F(ProductApiTest, TransportFailuresNameTheEndpoint) {
    std::string closed_origin;
    {
        // The server is destroyed at the end of this block, so its origin is no longer served and
        // the connection below fails.
        FakeApi gone([](const SeenRequest&) { return answer(200); });
        closed_origin = gone.origin();
    }
    state::ZorlaConfig config;
    // No credentials and no trailing slash here; the error still ends with the request context and
    // keeps the transport's own reason as its cause.
    config.api_base_url = closed_origin;
    auto refused = send(config, k_endpoint_pings);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().contexts().back(), "request /v1/zorla/pings");
    EXPECT_FALSE(refused.error().cause_text().empty());

    // A header that would end early or smuggle another one is refused
    // before anything is sent.
    FakeApi api([](const SeenRequest&) { return answer(200); });
    config = config_for(api);
    // CR LF inside the token would end the Authorization line and start an X-Injected header; it
    // is rejected before anything is sent, so the server records nothing.
    config.api_auth_token = "token\r\nX-Injected: 1";
    auto injected = send(config, k_endpoint_pings);
    ASSERT_FALSE(injected.ok());
    EXPECT_EQ(injected.error().to_string(), "request /v1/zorla/pings: invalid HTTP header Authorization");
    EXPECT_TRUE(api.requests().empty());
}

TEST_F(ProductApiTest, SlowAnswerHitsTheTimeOut) {
    FakeApi api([](const SeenRequest&) { return Script{{}, true}; });
    const state::ZorlaConfig config = config_for(api);
    ApiClient client = client_for(config);
    // A short timeout keeps the test fast; the 5 s bound only catches a timeout that was never
    // applied and leaves room for slow machines.
    client.set_timeout(300ms);
    const auto started = std::chrono::steady_clock::now();
    auto outcome = send_api_request(client, k_endpoint_pings,
                                    {"POST", build_remote_api_url(config, k_endpoint_pings), "{}", {}});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().contexts().back(), "request /v1/zorla/pings");
    // As with the refused connection, the last context names the endpoint, while the cause text
    // carries the timeout.
    EXPECT_NE(outcome.error().cause_text().find("timed out"), std::string::npos) << outcome.error().to_string();
    EXPECT_LT(took, 5s);
}

TEST_F(ProductApiTest, OversizedBodyIsRefusedWhenRead) {
    // One byte over the cap: the send itself succeeds with status 200, and only reading the body
    // fails, with a message that gives the cap of 4194304 bytes.
    const std::string big(k_api_answer_limit + 1, 'x');
    FakeApi api([&big](const SeenRequest&) { return answer(200, big); });
    auto outcome = send(config_for(api), k_endpoint_feature_flags, "GET", std::nullopt);
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    ASSERT_TRUE(std::holds_alternative<ApiAnswer>(*outcome));
    ApiAnswer answered = std::get<ApiAnswer>(std::move(*outcome));
    EXPECT_EQ(answered.status, 200);
    auto body = read_api_response_body(std::move(answered));
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().to_string(), "HTTP response body exceeds 4194304 bytes");

    // Exactly at the cap is fine.
    const std::string fits(k_api_answer_limit, 'y');
    FakeApi fitting([&fits](const SeenRequest&) { return answer(200, fits); });
    auto whole = send(config_for(fitting), k_endpoint_feature_flags, "GET", std::nullopt);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(read_api_response_body(std::get<ApiAnswer>(std::move(*whole))).value().size(), k_api_answer_limit);
}

TEST_F(ProductApiTest, CredentialsNeverLeaveTheApiOrigin) {
    FakeApi elsewhere([](const SeenRequest&) { return answer(200, "elsewhere"); });
    FakeApi api([&elsewhere](const SeenRequest& request) {
        // A 307 to a relative path on the same server, then a 302 to an absolute URL on the second
        // server.
        if (request.target == "/v1/zorla/pings") return answer(307, "", "Location: /v1/zorla/pings-moved\r\n");
        if (request.target == "/v1/zorla/pings-moved") {
            return answer(302, "", "Location: " + elsewhere.origin() + "/landing\r\n");
        }
        return answer(200, "api");
    });
    const state::ZorlaConfig config = config_for(api);

    auto outcome = send(config, k_endpoint_pings, "POST", R"({"p":1})");
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    ASSERT_TRUE(std::holds_alternative<ApiAnswer>(*outcome));
    // The answer's url is where the redirect chain ended, not where it started.
    EXPECT_EQ(std::get<ApiAnswer>(*outcome).url, elsewhere.origin() + "/landing");
    EXPECT_EQ(read_api_response_body(std::get<ApiAnswer>(std::move(*outcome))).value(), "elsewhere");

    // Same origin: the 307 keeps method, body and credentials.
    const auto at_api = api.requests();
    ASSERT_EQ(at_api.size(), 2u);
    EXPECT_EQ(at_api[1].target, "/v1/zorla/pings-moved");
    EXPECT_EQ(at_api[1].method, "POST");
    EXPECT_EQ(at_api[1].body, R"({"p":1})");
    EXPECT_EQ(at_api[1].header("authorization"), "Bearer token-1");
    EXPECT_EQ(at_api[1].header("x-varnholt-company-secret"), "secret-1");

    // Another origin (another port): no credentials; the 302 made it a GET.
    const auto at_elsewhere = elsewhere.requests();
    ASSERT_EQ(at_elsewhere.size(), 1u);
    EXPECT_EQ(at_elsewhere[0].method, "GET");
    EXPECT_EQ(at_elsewhere[0].header("authorization"), std::nullopt);
    EXPECT_EQ(at_elsewhere[0].header("x-varnholt-company-secret"), std::nullopt);
    EXPECT_EQ(at_elsewhere[0].body, "");

    // An absolute address at another origin gets none either.
    ApiClient client = client_for(config);
    auto direct = send_api_request(client, k_endpoint_pings,
                                   {"POST", build_remote_api_url(config, elsewhere.origin() + "/direct"), "{}", {}});
    ASSERT_TRUE(direct.ok());
    ASSERT_EQ(elsewhere.requests().size(), 2u);
    EXPECT_EQ(elsewhere.requests()[1].header("authorization"), std::nullopt);
    EXPECT_EQ(elsewhere.requests()[1].header("x-varnholt-company-secret"), std::nullopt);
}

TEST_F(ProductApiTest, EndlessRedirectsStopAsFailure) {
    // Every answer redirects to /again, so the chain never ends on its own.
    FakeApi api([](const SeenRequest&) { return answer(302, "", "Location: /again\r\n"); });
    auto outcome = send(config_for(api), k_endpoint_pings);
    ASSERT_FALSE(outcome.ok());
    // After k_api_max_redirects follow-ups the last 302 is returned as a failure carrying that
    // status; with the first request included, the server sees k_api_max_redirects + 1 requests.
    EXPECT_EQ(outcome.error().to_string(), "request /v1/zorla/pings failed with HTTP 302");
    EXPECT_EQ(api.requests().size(), static_cast<std::size_t>(k_api_max_redirects + 1));
}

TEST_F(ProductApiTest, RequestsOfTheProcessGoOneAtATime) {
    FakeApi api([](const SeenRequest&) { return answer(200); });
    const state::ZorlaConfig config = config_for(api);
    std::vector<std::thread> callers;
    std::atomic<int> answered{0};
    // Six threads, each with its own client but with the shared memo, send at the same time.
    for (int i = 0; i < 6; ++i) {
        callers.emplace_back([&] {
            auto built = build_api_client(config, "device-1");
            // A failed build just returns, which leaves answered short of six so the check below
            // fails; ASSERT cannot be used inside the thread lambda.
            if (!built.ok()) return;
            ApiClient& client = *built;
            client.set_memo(m_memo);
            auto outcome = send_api_request(client, k_endpoint_telemetry,
                                            {"POST", build_remote_api_url(config, k_endpoint_telemetry), "{}", {}});
            if (outcome.ok() && std::holds_alternative<ApiAnswer>(*outcome)) ++answered;
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(answered.load(), 6);
    EXPECT_EQ(api.requests().size(), 6u);
    // A most_in_flight of 1 means the server never held two requests at once, even though each
    // thread used a separate client.
    EXPECT_EQ(api.most_in_flight(), 1);
}

}  // namespace
}  // namespace zorla::api
