/*
 * Tests the update snapshot reader and the daemon update-check request.
 * deserialize_update_snapshot accepts either a keyed object in any order or a positional array of
 * eleven to seventeen values, and it tolerates surrounding whitespace and unknown members. It
 * refuses duplicates, wrong types, missing required members and trailing content with an error
 * that names the problem and mentions a line. request_update_check posts an empty request to
 * /updates/check on the configured host and port. It returns either the parsed snapshot or an
 * error naming the step that failed.
 */
#include "desktop/bootstrap/update_check.hpp"

#include <gtest/gtest.h>

#include "state/config.hpp"
#include "support/fake_http_server.hpp"

namespace zorla::desktop::bootstrap {
namespace {

using testing::FakeHttpServer;

// A complete answer that serves as the base the with helper edits.
const std::string k_full =
    R"({"success":true,"checkedAt":"unix-ms:1","channel":"stable","clientType":"zorla","surface":"zorla-daemon",)"
    R"("deviceId":"dev","currentVersion":"0.1.26","latestAllowedVersion":"0.2.0","updateAvailable":true,)"
    R"("manifestUrl":"https://x","error":null,"source":"api","releaseUrl":null,"downloadUrl":null,)"
    R"("downloadName":null,"downloadSha256":null,"notes":"n"})";

/// The same members in another order, `latestAllowedVersion` left out.
const std::string k_shuffled =
    R"({"updateAvailable":false,"manifestUrl":"","currentVersion":"1.0","deviceId":"d","surface":"s",)"
    R"("clientType":"c","channel":"beta","checkedAt":"t","success":false})";

/// `k_full` with `member` (a whole "key":value text) replaced.
std::string with(const std::string& from, const std::string& replacement) {
    std::string body = k_full;
    // Only the first occurrence is replaced, and from must occur in k_full.
    body.replace(body.find(from), from.size(), replacement);
    return body;
}

TEST(UpdateSnapshotReader, AcceptsAnyOrderAndFillsTheAbsentOptionals) {
    auto full = install::deserialize_update_snapshot(k_full);
    ASSERT_TRUE(full.ok()) << full.error().to_string();
    // The summary line gives the current version, the latest version and availability, ending with
    // a newline.
    EXPECT_EQ(update_summary_line(*full), "Update checked: current 0.1.26, latest 0.2.0, available true\n");
    // Leading and trailing whitespace, including CR and tab, is accepted.
    auto shuffled = install::deserialize_update_snapshot(" \r\n" + k_shuffled + "\t\n");
    ASSERT_TRUE(shuffled.ok()) << shuffled.error().to_string();
    // An absent source reads as an empty string, and an absent latest version prints as unknown.
    EXPECT_EQ(shuffled->source, "");
    EXPECT_EQ(update_summary_line(*shuffled), "Update checked: current 1.0, latest unknown, available false\n");
    // An explicit null latest version is treated like an absent one.
    auto null_latest = install::deserialize_update_snapshot(with(R"("0.2.0")", "null"));
    ASSERT_TRUE(null_latest.ok());
    EXPECT_EQ(update_summary_line(*null_latest), "Update checked: current 0.1.26, latest unknown, available true\n");
    // Unknown members, nested values and a key that differs only in case are all ignored when the
    // correctly spelled member is present.
    auto unknown = install::deserialize_update_snapshot(
        with(R"("notes":"n")", R"("notes":"n","extra":{"a":[1,{"b":null}]},"CurrentVersion":"x")"));
    EXPECT_TRUE(unknown.ok());
}

TEST(UpdateSnapshotReader, RefusesWhatBreaksTheRules) {
    // Each case pairs a bad body with text its error must contain. A null source is refused even
    // though source may be absent, and a duplicate names its key. String or number booleans fail,
    // and a miscased required key is reported as missing. Anything after the object, empty input,
    // a short array and a bare string all fail.
    const struct {
        std::string body;
        std::string named;
    } cases[] = {
        {with(R"("source":"api")", R"("source":null)"), "null"},
        {with(R"("error":null)", R"("error":null,"error":null)"), "error"},
        {with(R"("channel":"stable")", R"("channel":"stable","channel":"stable")"), "channel"},
        {with(R"("success":true)", R"("success":"true")"), ""},
        {with(R"("success":true)", R"("success":1)"), ""},
        {with(R"("currentVersion":"0.1.26")", R"("CurrentVersion":"0.1.26")"), "currentVersion"},
        {R"({"currentVersion":"1","manifestUrl":"m"})", "success"},
        {R"({"success":true,"manifestUrl":"m"})", "checkedAt"},
        {k_full + "{}", ""},
        {k_full + "x", ""},
        {"", ""},
        {"[1,2]", ""},
        {R"("text")", "UpdateSnapshot"},
    };
    // Every refusal must also mention a line, so position is always reported; an empty named text
    // only checks that.
    for (const auto& c : cases) {
        auto read = install::deserialize_update_snapshot(c.body);
        ASSERT_FALSE(read.ok()) << c.body;
        EXPECT_NE(read.error().to_string().find(c.named), std::string::npos) << read.error().to_string();
        EXPECT_NE(read.error().to_string().find("line"), std::string::npos) << read.error().to_string();
    }
}

TEST(UpdateSnapshotReader, TakesTheSequenceFormUpToSeventeenValues) {
    // Eleven positional values in member order, from success through error; source and the later
    // optionals default.
    const std::string eleven = R"([true,"t","c","ct","s","d","1.0","2.0",true,"m",null)";
    auto short_form = install::deserialize_update_snapshot(eleven + "]");
    ASSERT_TRUE(short_form.ok()) << short_form.error().to_string();
    EXPECT_EQ(short_form->source, "");
    EXPECT_FALSE(short_form->notes);
    // Adding source and five more optionals makes seventeen, the most accepted.
    EXPECT_TRUE(install::deserialize_update_snapshot(eleven + R"(,"s",null,null,null,null,"n"])").ok());
    // An eighteenth value is refused, as is a ten-value array that stops before error.
    EXPECT_FALSE(install::deserialize_update_snapshot(eleven + R"(,"s",null,null,null,null,"n",1])").ok());
    EXPECT_FALSE(install::deserialize_update_snapshot(R"([true,"t","c","ct","s","d","1.0","2.0",true,"m"])").ok());
}

// The default config aimed at the fake server's loopback port.
state::ZorlaConfig daemon_at(std::uint16_t port) {
    state::ZorlaConfig config = state::default_config();
    config.host = "127.0.0.1";
    config.port = port;
    return config;
}

TEST(RequestUpdateCheck, PostsABodilessRequestAndReadsTheAnswer) {
    FakeHttpServer daemon([](const testing::SeenRequest&) { return testing::answer(200, k_full); });
    auto snapshot = request_update_check(daemon_at(daemon.port()));
    ASSERT_TRUE(snapshot.ok()) << snapshot.error().to_string();
    EXPECT_EQ(snapshot->current_version, "0.1.26");
    const auto seen = daemon.requests();
    ASSERT_EQ(seen.size(), 1U);
    // The request has no body, a zero Content-Length, asks for JSON and asks the server to close
    // the connection.
    EXPECT_EQ(seen[0].bytes(), "POST /updates/check HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(daemon.port()) +
                                   "\r\nAccept: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(RequestUpdateCheck, StatusAndBodyFailuresCarryTheirContext) {
    // Each case is a raw response and text its error must contain; an empty text means the check
    // must succeed. A 204 with no body fails at parsing, and a non-2xx status names its code. A
    // missing, out-of-range or negative status reads as 0. A plus sign or extra whitespace before
    // 200 is accepted. Bare LF line endings are invalid HTTP, and a non-UTF-8 body byte is
    // reported.
    const struct {
        std::string answer;
        std::string error;
    } cases[] = {
        {"HTTP/1.1 204 No Content\r\n\r\n", "parse /updates/check response"},
        {"HTTP/1.1 500 Boom\r\n\r\n{}", "/updates/check request failed with HTTP 500"},
        {"HTTP/1.1\r\n\r\n" + k_full, "/updates/check request failed with HTTP 0"},
        {"HTTP/1.1 +200 OK\r\n\r\n" + k_full, ""},
        {"HTTP/1.1 \t 200 OK\r\n\r\n" + k_full, ""},
        {"HTTP/1.1 70000 OK\r\n\r\n" + k_full, "failed with HTTP 0"},
        {"HTTP/1.1 -200 OK\r\n\r\n" + k_full, "failed with HTTP 0"},
        {"HTTP/1.1 200 OK\n\n" + k_full, "invalid HTTP response"},
        {"HTTP/1.1 200 OK\r\n\r\n\xff" + k_full, "UTF-8"},
    };
    for (const auto& c : cases) {
        // A fresh server for each case, so each request sees only its own scripted reply.
        FakeHttpServer daemon([&](const testing::SeenRequest&) { return testing::Script{c.answer}; });
        auto snapshot = request_update_check(daemon_at(daemon.port()));
        if (c.error.empty()) {
            EXPECT_TRUE(snapshot.ok()) << c.answer;
        } else {
            ASSERT_FALSE(snapshot.ok()) << c.answer;
            EXPECT_NE(snapshot.error().to_string().find(c.error), std::string::npos) << snapshot.error().to_string();
        }
    }
    // The temporary server is destroyed at the end of the statement, leaving a port with nothing
    // listening.
    const std::uint16_t closed = FakeHttpServer([](const testing::SeenRequest&) { return testing::answer(200); }).port();
    auto refused = request_update_check(daemon_at(closed));
    ASSERT_FALSE(refused.ok());
    // A connection failure starts with connect and the target address.
    EXPECT_EQ(refused.error().to_string().rfind("connect http://127.0.0.1:" + std::to_string(closed), 0), 0U)
        << refused.error().to_string();
}

}  // namespace
}  // namespace zorla::desktop::bootstrap
