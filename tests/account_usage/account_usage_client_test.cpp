/*
 * Drives fetch_account_usage against a local fake HTTP server, one server per scenario. The tests
 * cover the request it sends (address, method, bearer header) and how it reads a quota summary.
 * They also check that each status and body combination maps to an accepted result or to one exact
 * error message. Transport failures are covered too: a closed port, a token that cannot be sent,
 * and an oversized body.
 */
#include "account_usage/account_usage_client.hpp"

#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"

namespace zorla::account_usage {
namespace {

using testing::FakeHttpServer;
using testing::Script;

TEST(AccountUsageClient, SummaryAddressAndBearerToken) {
    // The handler gives every request the same body. The unknown keys "extra" and "x" must be
    // ignored, and the tier keeps its spaces while plan_label is built from the trimmed tier.
    FakeHttpServer server([](const testing::SeenRequest&) {
        return testing::answer(200, R"({"summary":{"quota":{"tier":" PRO ","accessState":"active","extra":{"a":1},
            "week":{"used":12,"limit":100,"remaining":null,"resetAt":"2026-01-02T03:04:05Z","x":[1]}}}})");
    });
    // Bases with no, one and two trailing slashes must all reach the same target, which the loop
    // at the end checks for every request.
    for (const std::string& base : {server.origin(), server.origin() + "/", server.origin() + "//"}) {
        // Leading spaces and the trailing CR LF must be trimmed from the token before it goes into
        // the header.
        Result<AccountUsage> usage = fetch_account_usage(base, "  secret-token\r\n");
        ASSERT_TRUE(usage) << usage.error().to_string();
        EXPECT_EQ(usage->tier, " PRO ");
        EXPECT_EQ(usage->plan_label, "Brennic Pro");
        EXPECT_EQ(usage->access_state, "active");
        // 12 and 100 are the written used and limit; the null remaining reads as std::nullopt.
        EXPECT_EQ(usage->week, (QuotaWindow{12, std::nullopt, 100, "2026-01-02T03:04:05Z"}));
        // window5h is absent from the quota block, so it stays default-constructed.
        EXPECT_EQ(usage->window5h, QuotaWindow{});
        EXPECT_GT(usage->fetched_at, 0u);
    }
    for (const auto& seen : server.requests()) {
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.target, "/v1/console/summary");
        EXPECT_EQ(seen.header("authorization"), "Bearer secret-token");
    }
}

TEST(AccountUsageClient, AnswerTable) {
    // `error` is either the exact expected message or the `parse` marker. The marker means only
    // the message prefix is checked, because the tail comes from the JSON reader.
    struct Case {
        int status;
        std::string body;
        std::string error;  // empty: accepted
    };
    const std::string parse = "parse account usage from ";
    // A quota block, even an empty one, is enough to accept. With status 200, "success":false
    // still fails and quotes the error text. An error object is quoted in compact JSON, while an
    // empty or missing error gives the bare status message. 401 and 403 ignore the body. A
    // non-JSON body, a fractional, negative or null count and a duplicated key are all parse
    // errors.
    const Case cases[] = {
        {200, R"({"summary":{"quota":{}}})", ""},
        {200, "{}", "account usage response has no quota block"},
        {200, R"({"summary":null})", "account usage response has no quota block"},
        {200, R"({"summary":{}})", "account usage response has no quota block"},
        {200, R"({"success":false,"error":"suspended"})", "account usage request failed with HTTP 200: suspended"},
        {500, R"({"error":{"code":7,"why":"x"}})", "account usage request failed with HTTP 500: {\"code\":7,\"why\":\"x\"}"},
        {500, R"({"error":""})", "account usage request failed with HTTP 500"},
        {500, "{}", "account usage request failed with HTTP 500"},
        {401, "<html>", "the account session was rejected (HTTP 401); sign in again"},
        {403, "", "the account session was rejected (HTTP 403); sign in again"},
        {502, "<html>bad gateway</html>", parse},
        {200, R"({"summary":{"quota":{"week":{"used":12.5}}}})", parse},
        {200, R"({"summary":{"quota":{"week":{"used":-1}}}})", parse},
        {200, R"({"summary":{"quota":{"week":{"used":null}}}})", parse},
        {200, R"({"summary":{"quota":{"week":{"remaining":1.0}}}})", parse},
        {200, R"({"summary":{"quota":{"week":{},"week":{}}}})", parse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // A fresh server per case keeps server.origin() and the requests of each case apart; the
        // handler captures `c` only for this iteration.
        FakeHttpServer server([&](const testing::SeenRequest&) { return testing::answer(c.status, c.body); });
        Result<AccountUsage> usage = fetch_account_usage(server.origin(), "t");
        if (c.error.empty()) {
            EXPECT_TRUE(usage);
            continue;
        }
        ASSERT_FALSE(usage);
        const std::string text = usage.error().to_string();
        if (c.error == parse) {
            // rfind(prefix, 0) == 0 is a starts-with test, and the prefix names the whole request
            // URL.
            EXPECT_EQ(text.rfind(parse + server.origin() + "/v1/console/summary: ", 0), 0u) << text;
        } else {
            EXPECT_EQ(text, c.error);
        }
    }
}

TEST(AccountUsageClient, TransportFailures) {
    // The server is destroyed as soon as its port is read, so a connection to that port is
    // expected to be refused.
    std::uint16_t port = 0;
    {
        FakeHttpServer closed([](const testing::SeenRequest&) { return testing::answer(200); });
        port = closed.port();
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    Result<AccountUsage> refused = fetch_account_usage(base, "t");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string().rfind("fetch " + base + "/v1/console/summary: ", 0), 0u);

    // A token that cannot be a header value never leaves the machine.
    FakeHttpServer server([](const testing::SeenRequest&) { return testing::answer(200, "{}"); });
    // The line feed makes the token unusable as a header value. The failure is reported with the
    // fetch prefix, and the server sees no request at all.
    Result<AccountUsage> bad_token = fetch_account_usage(server.origin(), "a\nb");
    ASSERT_FALSE(bad_token);
    EXPECT_EQ(bad_token.error().to_string().rfind("fetch " + server.origin() + "/v1/console/summary: ", 0), 0u);
    EXPECT_TRUE(server.requests().empty());

    // One byte over 1048576 must give the exact size-limit message, under the parse prefix and not
    // the fetch one.
    FakeHttpServer huge([](const testing::SeenRequest&) { return testing::answer(200, std::string(1024 * 1024 + 1, ' ')); });
    Result<AccountUsage> over = fetch_account_usage(huge.origin(), "t");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(),
              "parse account usage from " + huge.origin() + "/v1/console/summary: HTTP response body exceeds 1048576 bytes");
}

}  // namespace
}  // namespace zorla::account_usage
