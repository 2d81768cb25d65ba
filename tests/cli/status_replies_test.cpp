// The daemon's answers as the client reads them: the real daemon's
// GET /status body, the presence rules of the status record, and the
// queue listing the tool prints.

#include "cli/status_replies.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/runs/work_queue.hpp"
#include "state/layout.hpp"
#include "support/client_record_catalog.hpp"
#include "support/daemon_process.hpp"
#include "support/ownership_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zorla::cli {
namespace {

namespace fs = std::filesystem;
using testing::client_probe_output;

/// GET /status of a real daemon, read with the client's reader and written
/// again with the daemon's writer.
records::StatusResponse read_back_status(std::uint16_t port, std::optional<std::string_view> context = std::nullopt) {
    // read_back_answer gets the path from the daemon at the port, parses it with
    // parse_status_response_json and writes it back with the lambda, which fills a fresh string
    // through serialize_status_response.
    return testing::read_back_answer<records::StatusResponse>(port, "/status", context, parse_status_response_json,
                                                     [](const records::StatusResponse& status) {
                                                         std::string out;
                                                         records::serialize_status_response(status, out);
                                                         return out;
                                                     });
}

TEST(StatusReply, TheDaemonsOwnAnswerReads) {
    zorla::testing::TempDir dir;
    const fs::path home = dir / "home";
    // Port 0 lets the daemon choose; home is its state directory, which the answer must echo as
    // stateDir.
    testing::DaemonProcess daemon(home, {"--port", "0"}, dir.path());
    const auto port = daemon.wait_until_serving();
    ASSERT_TRUE(port.has_value()) << daemon.standard_error();

    const records::StatusResponse status = read_back_status(*port);
    EXPECT_TRUE(status.success);
    EXPECT_EQ(status.service, "varnholt-zorla-daemon");
    EXPECT_EQ(status.state_dir, home.string());
    EXPECT_EQ(status.url, "http://127.0.0.1:" + std::to_string(*port));
    // Without an ownership fixture the answer carries no ownership block.
    EXPECT_FALSE(status.ownership.has_value());
    ASSERT_TRUE(status.daemon.has_value());
    // The daemon block names the child's own pid, cast because the record holds it unsigned.
    EXPECT_EQ(status.daemon->pid, static_cast<std::uint32_t>(daemon.pid()));
    EXPECT_EQ(status.daemon->port, *port);
}

TEST(StatusReply, TheDaemonsSignedInAnswerReadsWithItsLiveStatus) {
    zorla::testing::TempDir dir;
    const fs::path home = dir / "home";
    // Prepares an owner under home; the ownership fields of the answer are compared with what it
    // returns.
    auto owner = testing::make_ownership_fixture(home);
    ASSERT_TRUE(owner.ok()) << owner.error().to_string();
    // The web server's live status, fresh, with one of each element record.
    testing::write_file(
        state::state_layout_for_root(owner->state_dir).web_status_file,
        R"({"members":[{"id":"m1","name":"Ada","role":null,"status":"working","working":true,"queuedJobs":2}],)"
        R"("jobs":[{"id":"j1","title":"Fix \"it\"","status":"queued","agentName":"Ada"}],)"
        R"("automations":[{"id":"a1","name":"Nightly","status":"active","schedule":"0 3 * * *"}]})");
    testing::DaemonProcess daemon(home, {"--port", "0"}, dir.path(), "daemon",
                                  {{"VARNHOLT_USER_CONFIG_PATH", owner->user_config_path.string()}});
    const auto port = daemon.wait_until_serving();
    ASSERT_TRUE(port.has_value()) << daemon.standard_error();

    // The fixture's generation is passed as the read's context.
    const records::StatusResponse status = read_back_status(*port, owner->generation);
    ASSERT_TRUE(status.ownership.has_value());
    EXPECT_EQ(status.ownership->generation, owner->generation);
    EXPECT_EQ(status.ownership->owner_key, owner->owner_key);
    EXPECT_EQ(status.ownership->dataset_id, owner->dataset_id);
    EXPECT_EQ(status.account.email, "maker@example.test");
    ASSERT_EQ(status.members.size(), 1u);
    EXPECT_EQ(status.members[0].queued_jobs, 2u);
    ASSERT_EQ(status.jobs.size(), 1u);
    // The escaped quotes in the title must survive the read and the write back.
    EXPECT_EQ(status.jobs[0].title, "Fix \"it\"");
    ASSERT_EQ(status.automations.size(), 1u);
    EXPECT_EQ(status.automations[0].schedule, "0 3 * * *");
}

/// A status answer with exactly its sixteen required fields, with `extra`
/// spliced in before the closing brace.
std::string required_only(const std::string& extra = "") {
    // The extra text goes after the last value, so it must begin with a comma to stay valid JSON.
    return R"({"success":true,"service":"varnholt-zorla-daemon","version":"1.2.34","url":"http://127.0.0.1:1",)"
           R"("stateDir":"/s","deviceId":"d","acceptingWork":true,"queueDepth":1,"activeRuns":2,)"
           R"("account":{"planState":"unknown"},"onlineMembers":3,"workingAgents":4,"queuedJobs":5,)"
           R"("scheduledJobs":6,"launchAtLoginPolicy":"user-controlled","telemetryPolicy":"local-buffered")" +
           extra + "}";
}

// The same answer re-printed: all 32 fields in their fixed order, ownership second, absent
// optional fields as null, counters 0, lists empty and the account with a null email.
const std::string k_required_only_printed =
    R"({"success":true,"ownership":null,"service":"varnholt-zorla-daemon","version":"1.2.34",)"
    R"("url":"http://127.0.0.1:1","stateDir":"/s","deviceId":"d","acceptingWork":true,"queueDepth":1,)"
    R"("activeRuns":2,"runningSessions":0,"activeTriggerWork":0,"account":{"email":null,"planState":"unknown"},)"
    R"("onlineMembers":3,"workingAgents":4,"queuedJobs":5,"scheduledJobs":6,"channels":0,"channelThreads":0,)"
    R"("members":[],"jobs":[],"automations":[],"launchAtLoginPolicy":"user-controlled",)"
    R"("telemetryPolicy":"local-buffered","lastDeviceRegistrationAt":null,"lastPingAt":null,)"
    R"("lastFeatureFlagCheckAt":null,"lastTelemetryFlushAt":null,"lastSyncAt":null,"lastUpdateCheckAt":null,)"
    R"("webServerRestarts":0,"daemon":null})";

TEST(StatusReply, PresenceRules) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // The array form up to `lastUpdateCheckAt`: `webServerRestarts` then
    // takes its default, and `daemon` (optional, not defaulted) is missing.
    const std::string thirty_elements =
        R"([true,null,"s","v","u","d","i",true,0,0,0,0,{"planState":"p"},0,0,0,0,0,0,[],[],[],"l","t",)"
        R"(null,null,null,null,null,null])";
    // Each case is the input and what client_probe_output prints for it: the re-printed JSON or
    // the reader's error with its line and column. Optional blocks given as null print as if
    // absent; unknown keys, even a "Success" differing only in case, are dropped; members may be
    // absent but not null; a missing account or planState fails; queueDepth rejects a negative
    // number; and the array form is read by position, so stopping before daemon is a length error.
    const std::vector<Case> cases = {
        {"required fields only", required_only(), k_required_only_printed},
        {"optional blocks null", required_only(R"(,"ownership":null,"daemon":null,"lastPingAt":null)"),
         k_required_only_printed},
        {"extra keys dropped", required_only(R"(,"newerField":{"a":[1,2]},"Success":false)"),
         k_required_only_printed},
        {"members null", required_only(R"(,"members":null)"),
         "error: invalid type: null, expected a sequence at line 1 column 370"},
        {"no account", R"({"success":true,"service":"s","version":"v","url":"u","stateDir":"d","deviceId":"i",)"
                       R"("acceptingWork":true,"queueDepth":0,"activeRuns":0,"onlineMembers":0})",
         "error: missing field `account` at line 1 column 153"},
        {"plan state missing", R"({"account":{"email":"a@b"}})",
         "error: missing field `planState` at line 1 column 26"},
        {"queue depth negative", R"({"success":true,"queueDepth":-1})",
         "error: invalid value: integer `-1`, expected usize at line 1 column 31"},
        {"array form ends before daemon", thirty_elements,
         "error: invalid length 31, expected struct StatusResponse with 32 elements at line 1 column 121"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client_probe_output("status-response", c.input), c.expected) << c.name;
    }
    // Keys out of order, account first, still read, and an email given is kept.
    auto with_email = parse_status_response_json(
        R"({"account":{"email":"a@b","planState":"p"},"success":true,"service":"s","version":"v","url":"u",)"
        R"("stateDir":"d","deviceId":"i","acceptingWork":false,"queueDepth":0,"activeRuns":0,"onlineMembers":0,)"
        R"("workingAgents":0,"queuedJobs":0,"scheduledJobs":0,"launchAtLoginPolicy":"l","telemetryPolicy":"t"})");
    ASSERT_TRUE(with_email.ok()) << with_email.error().to_string();
    EXPECT_EQ(with_email->account.email, "a@b");
}

TEST(LifecycleReply, ReadsBothFields) {
    // The message key coming first does not matter.
    auto reply = parse_lifecycle_response_json(R"({"message":"daemon stopping","success":true})");
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    EXPECT_TRUE(reply->success);
    EXPECT_EQ(reply->message, "daemon stopping");
    // success alone is not enough: message is required, and column 17 is the closing brace of the
    // 17-character input.
    EXPECT_EQ(parse_lifecycle_response_json(R"({"success":false})").error().to_string(),
              "missing field `message` at line 1 column 17");
}

TEST(QueueListing, PrettyWithTheQueueRecordsKeysAndOneLineFeed) {
    records::ItemsResponse empty;
    empty.success = true;
    // Even an empty listing is pretty-printed, with the items as [] and exactly one line feed at
    // the end.
    EXPECT_EQ(serialize_items_response(empty), "{\n  \"success\": true,\n  \"items\": []\n}\n");

    records::ItemsResponse listing;
    listing.success = true;
    listing.items.resize(2);
    listing.items[0].id = "q1";
    listing.items[0].status = "queued";
    listing.items[0].prompt = "Tidy \"notes\"";
    listing.items[0].created_at = "unix-ms:5";
    // Only the first item has a channel; the second leaves channelId out entirely, while its
    // prompt, createdAt, scheduledFor and workspace still print as null.
    listing.items[0].channel_id = "c1";
    listing.items[1].id = "q2";
    listing.items[1].status = "queued";
    // Two spaces per nesting level; the quotes in the prompt come out escaped.
    EXPECT_EQ(serialize_items_response(listing),
              "{\n"
              "  \"success\": true,\n"
              "  \"items\": [\n"
              "    {\n"
              "      \"id\": \"q1\",\n"
              "      \"status\": \"queued\",\n"
              "      \"prompt\": \"Tidy \\\"notes\\\"\",\n"
              "      \"createdAt\": \"unix-ms:5\",\n"
              "      \"scheduledFor\": null,\n"
              "      \"workspace\": null,\n"
              "      \"channelId\": \"c1\"\n"
              "    },\n"
              "    {\n"
              "      \"id\": \"q2\",\n"
              "      \"status\": \"queued\",\n"
              "      \"prompt\": null,\n"
              "      \"createdAt\": null,\n"
              "      \"scheduledFor\": null,\n"
              "      \"workspace\": null\n"
              "    }\n"
              "  ]\n"
              "}\n");
}

}  // namespace
}  // namespace zorla::cli
