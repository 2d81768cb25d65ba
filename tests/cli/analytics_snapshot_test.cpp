// The analytics snapshot as the client reads it: what the analytics
// service writes, on GET /metrics and from its writer, reads back to the
// same record, and the records of the snapshot keep to their own presence
// rules.

#include "cli/analytics_snapshot.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/client_record_catalog.hpp"
#include "support/daemon_process.hpp"
#include "support/ownership_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zorla::cli {
namespace {

namespace fs = std::filesystem;
using testing::client_probe_output;

// Serializes with the service's own writer into a fresh string; the tests use it both to make
// input for the client's reader and to compare round trips byte for byte.
std::string written(const analytics::AnalyticsSnapshot& snapshot) {
    std::string out;
    analytics::write_analytics_snapshot_json(out, snapshot);
    return out;
}

// Fills every part of the snapshot with values that stress the reader: total_tokens at the largest
// u64, which a double cannot hold exactly, a fraction for failure_rate, and std::nullopt in
// optional slots of the model, usage and error records.
analytics::AnalyticsSnapshot full_snapshot() {
    analytics::AnalyticsSnapshot s;
    s.success = true;
    s.ownership = records::StatusOwnership{"gen-1", "owner-key", "dataset-1"};
    s.generated_at = "unix-ms:1700000000000";
    s.source = "analytics-daemon";
    s.state_dir = "/home/u/.varnholt/zorla";
    s.services.active_daemons = 1;
    s.services.main_daemon = analytics::ServiceRecord{4242, "127.0.0.1", 19821, "http://127.0.0.1:19821", true,
                                                      "unix-ms:1"};
    s.services.web_server =
        records::WebServerRecord{77, "127.0.0.1", 19822, "http://127.0.0.1:19822", "/srv/server.mjs", false, "unix-ms:2"};
    s.versions.runtime_version = "1.2.34";
    s.versions.installed_channel = "stable";
    s.versions.update_available = false;
    s.work.total_runs = 4;
    s.work.failed_runs = 1;
    s.work.failure_rate = 0.25;
    s.telemetry.total_events = 3;
    s.telemetry.event_counts = {{"queue.created", 2}, {"error", 1}};
    s.telemetry.client_type_counts = {{"zorla", 3}};
    s.telemetry.last_event_at = "2024-01-01T00:00:00Z";
    s.usage.total_tokens = std::numeric_limits<std::uint64_t>::max();
    s.usage.top_models = {{"gpt", 2, 10, 20, std::nullopt}};
    s.usage.recent = {{"at", "runs", "codex", std::nullopt, "openai", "gpt", 10, 6, 4, 20, "completed"}};
    s.timestamps.last_ping_at = "unix-ms:3";
    s.recent_errors = {{std::nullopt, "run", "exit 1", "run-7"}};
    return s;
}

// Runs writer output through the client's reader with and without ownership, then with an explicit
// null ownership.
TEST(AnalyticsSnapshotReply, WhatTheSnapshotWriterWritesReadsBack) {
    analytics::AnalyticsSnapshot snapshot = full_snapshot();
    // Runs once with ownership present and once with it reset; the reset stays in place for the
    // null-ownership check after the loop.
    for (int with_ownership = 1; with_ownership >= 0; --with_ownership) {
        if (with_ownership == 0) snapshot.ownership.reset();
        const std::string body = written(snapshot);
        // The writer leaves `ownership` out, key and value, when absent.
        EXPECT_EQ(body.find("\"ownership\"") != std::string::npos, with_ownership == 1) << body;
        auto read = parse_analytics_snapshot_json(body);
        ASSERT_TRUE(read.ok()) << read.error().to_string();
        // Reading and then writing reproduces the body exactly, so the reader neither drops nor
        // reorders anything the writer emits.
        EXPECT_EQ(written(*read), body);
        // "error" comes first although it was set second, because it sorts before "queue.created":
        // the event counts come back ordered by key.
        EXPECT_EQ(read->telemetry.event_counts.begin()->first, "error");
        // The largest u64 comes back intact, so the integer is not rounded through a double.
        EXPECT_EQ(read->usage.total_tokens, std::numeric_limits<std::uint64_t>::max());
        // 0.25 is exact in binary, so comparing with == is exact too.
        EXPECT_EQ(read->work.failure_rate, 0.25);
    }
    // An `ownership` given as null is absent, and left out again.
    std::string nulled = written(snapshot);
    // Pins the start of the body so that the fixed offset 16 below falls just after
    // {"success":true, which is 16 characters long.
    ASSERT_EQ(nulled.rfind(R"({"success":true,"generatedAt":)", 0), 0u) << nulled;
    const std::string without = nulled;
    // Splices an explicit null ownership between the success and generatedAt fields.
    nulled.insert(16, R"("ownership":null,)");
    auto read = parse_analytics_snapshot_json(nulled);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_FALSE(read->ownership.has_value());
    // Writing it again leaves the key out, matching the body that never had it.
    EXPECT_EQ(written(*read), without);
}

/// GET /metrics of a real analytics service, read with the client's reader
/// and written again with the service's writer.
analytics::AnalyticsSnapshot read_back_metrics(std::uint16_t port, std::optional<std::string_view> context) {
    // Hands the port, the path, the optional context, the client's parser and the service's writer
    // to a shared helper.
    return testing::read_back_answer<analytics::AnalyticsSnapshot>(port, "/metrics", context,
                                                                   parse_analytics_snapshot_json, written);
}

// Starts the real analytics service on a seeded state directory and reads its /metrics answer with
// and without an ownership context.
TEST(AnalyticsSnapshotReply, TheServicesOwnAnswerReads) {
    zorla::testing::TempDir dir;
    const fs::path home = dir / "home";
    auto owner = testing::make_ownership_fixture(home);
    ASSERT_TRUE(owner.ok()) << owner.error().to_string();
    // Something in every part of the snapshot: runs, a queue item, events.
    testing::write_file(owner->state_dir / "runs" / "r1.json",
                        R"({"id":"r1","status":"failed","harness":"codex","createdAt":"unix-ms:5"})");
    testing::write_file(owner->state_dir / "queue" / "q1.json", R"({"id":"q1","status":"queued"})");
    // Two events with different names; the error one has no clientType or timestamp.
    testing::write_file(owner->state_dir / "telemetry.jsonl",
                        "{\"event\":\"queue.created\",\"clientType\":\"zorla\",\"timestamp\":\"unix-ms:6\"}\n"
                        "{\"event\":\"error\",\"surface\":\"tray\"}\n");
    // Port 0 leaves the choice of port to the system, and the served port is read back below; the
    // user-config variable points the service at the fixture's config file.
    testing::DaemonProcess service("varnholt-zorla-analytics", home, {"--port", "0"}, dir.path(), "analytics",
                                   {{"VARNHOLT_USER_CONFIG_PATH", owner->user_config_path.string()}});
    const auto port = service.wait_until_analytics_serving();
    // The service's stderr is printed if it never starts serving.
    ASSERT_TRUE(port.has_value()) << service.standard_error();

    // Without a context the answer has no ownership, and the state directory it reports is the
    // home the service was started with.
    const analytics::AnalyticsSnapshot plain = read_back_metrics(*port, std::nullopt);
    EXPECT_FALSE(plain.ownership.has_value());
    EXPECT_EQ(plain.source, "analytics-daemon");
    EXPECT_EQ(plain.state_dir, home.string());

    // With the fixture's generation as context, ownership comes back with the fixture's dataset
    // id.
    const analytics::AnalyticsSnapshot owned = read_back_metrics(*port, owner->generation);
    ASSERT_TRUE(owned.ownership.has_value());
    EXPECT_EQ(owned.ownership->dataset_id, owner->dataset_id);
    // Only the run file counts toward total_runs; the queued item does not add to it.
    EXPECT_EQ(owned.work.total_runs, 1u);
    // Two distinct event names, so two entries.
    EXPECT_EQ(owned.telemetry.event_counts.size(), 2u);
    // The failed run and the error event.
    ASSERT_EQ(owned.recent_errors.size(), 2u);
    EXPECT_TRUE(std::any_of(owned.recent_errors.begin(), owned.recent_errors.end(),
                            [](const analytics::RecentError& e) { return e.run_id == "r1"; }));
}

// Table of probe cases: as the expectations show, client_probe_output gives for each record kind
// either the record written back as JSON or the reader's error text with line and column.
TEST(AnalyticsSnapshotReply, RecordRules) {
    // record names the kind to read; expected holds either the JSON written back or the error
    // text.
    struct Case {
        const char* record;
        std::string input;
        std::string expected;
    };
    // Field names must match exactly, so generated_at, Source and Label count as missing, and a
    // repeated key is an error. A missing field is reported at the closing brace, for example
    // column 19 for the 19-character {"mainDaemon":null}. Absent optionals come back as null,
    // while an empty lastAt stays an empty string. Integer fields refuse 2.0, 12.0 and -1, and a
    // boolean refuses the string "true". The array form is positional, and a wrong length names
    // the element count the record needs; 4294967295 as pid and 65535 as port read back unchanged.
    const std::vector<Case> cases = {
        // The snapshot itself.
        {"analytics-snapshot", R"({"success":true,"ownership":null,"ownership":null})",
         "error: duplicate field `ownership` at line 1 column 44"},
        {"analytics-snapshot", R"({"success":true,"generated_at":"x","source":"s"})",
         "error: missing field `generatedAt` at line 1 column 48"},
        {"analytics-snapshot", R"({"success":true,"generatedAt":"g","Source":"s"})",
         "error: missing field `source` at line 1 column 47"},
        {"analytics-snapshot", R"({"services":null})",
         "error: invalid type: null, expected struct ServiceMetrics at line 1 column 16"},
        {"analytics-snapshot", R"({"recentErrors":null})",
         "error: invalid type: null, expected a sequence at line 1 column 20"},
        // In the array form `ownership` may be left off, so one element
        // reports the third field missing.
        {"analytics-snapshot", "[]", "error: invalid length 0, expected struct AnalyticsSnapshot with 12 elements at line 1 column 2"},
        {"analytics-snapshot", "[true]",
         "error: invalid length 2, expected struct AnalyticsSnapshot with 12 elements at line 1 column 6"},
        {"analytics-snapshot", "[true,null]",
         "error: invalid length 2, expected struct AnalyticsSnapshot with 12 elements at line 1 column 11"},

        // Services, versions, work.
        {"service-metrics", R"({"activeDaemons":0})",
         R"({"activeDaemons":0,"mainDaemon":null,"analyticsDaemon":null,"webServer":null})"},
        {"service-metrics", R"({"mainDaemon":null})", "error: missing field `activeDaemons` at line 1 column 19"},
        {"service-metrics", R"({"mainDaemon":5})",
         "error: invalid type: integer `5`, expected struct ServiceRecord at line 1 column 15"},
        {"service-record", R"([4294967295,"h",65535,"u",true,"s"])",
         R"({"pid":4294967295,"host":"h","port":65535,"url":"u","running":true,"startedAt":"s"})"},
        {"service-record", R"([1,"h",2,"u",true])",
         "error: invalid length 5, expected struct ServiceRecord with 6 elements at line 1 column 18"},
        {"service-record", R"({"pid":1,"host":"h","port":2,"url":"u","running":false})",
         "error: missing field `startedAt` at line 1 column 55"},
        {"version-metrics", R"(["v",null,null,null,null,null,null])",
         R"({"runtimeVersion":"v","installedVersion":null,"installedChannel":null,"installedAt":null,)"
         R"("updateChannel":null,"latestAllowedVersion":null,"updateAvailable":null})"},
        {"version-metrics", R"({"runtimeVersion":"1.2.34","updateAvailable":"true"})",
         R"(error: invalid type: string "true", expected a boolean at line 1 column 51)"},
        {"work-metrics", "{}", "error: missing field `queueDepth` at line 1 column 2"},
        {"work-metrics", R"({"queueDepth":2.0})",
         "error: invalid type: floating point `2.0`, expected usize at line 1 column 17"},
        {"work-metrics", "[0,0,0,0,0,0,0,0,0,0,0,0,0]",
         R"({"queueDepth":0,"queuedJobs":0,"scheduledJobs":0,"activeWork":0,"onlineMembers":0,"workingAgents":0,)"
         R"("totalRuns":0,"runningRuns":0,"completedRuns":0,"failedRuns":0,"rejectedRuns":0,"queueVolume":0,)"
         R"("failureRate":0.0})"},

        // Telemetry, usage, timestamps, errors.
        {"telemetry-metrics", R"({"totalEvents":-1})",
         "error: invalid value: integer `-1`, expected usize at line 1 column 17"},
        {"usage-breakdown", R"({"label":"claude","count":1,"tokens":2,"durationMs":3})",
         R"({"label":"claude","count":1,"tokens":2,"durationMs":3,"lastAt":null})"},
        {"usage-breakdown", R"({"label":"claude","count":1,"tokens":2,"durationMs":3,"lastAt":null})",
         R"({"label":"claude","count":1,"tokens":2,"durationMs":3,"lastAt":null})"},
        {"usage-breakdown", R"({"label":"claude","count":1,"tokens":2,"durationMs":3,"lastAt":""})",
         R"({"label":"claude","count":1,"tokens":2,"durationMs":3,"lastAt":""})"},
        {"usage-breakdown", R"({"Label":"claude","count":1,"tokens":2,"durationMs":3})",
         "error: missing field `label` at line 1 column 54"},
        {"usage-record", R"({"source":"runs","harness":"codex","tokens":1,"inputTokens":1,"outputTokens":0,"durationMs":5})",
         R"({"at":null,"source":"runs","harness":"codex","agentId":null,"provider":null,"model":null,"tokens":1,)"
         R"("inputTokens":1,"outputTokens":0,"durationMs":5,"status":null})"},
        {"usage-record", R"({"harness":"codex","tokens":1,"inputTokens":1,"outputTokens":0,"durationMs":5})",
         "error: missing field `source` at line 1 column 78"},
        {"usage-record", R"({"source":"runs","harness":"codex","tokens":-1})",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 46"},
        {"usage-metrics", R"({"totalRecords":0,"activeSessions":0,"totalTokens":0,"inputTokens":0,"outputTokens":0,)"
                          R"("totalDurationMs":0,"averageDurationMs":12.0})",
         "error: invalid type: floating point `12.0`, expected u64 at line 1 column 130"},
        {"usage-metrics", R"({"topModels":null})", "error: invalid type: null, expected a sequence at line 1 column 17"},
        {"runtime-timestamps", "{}",
         R"({"lastDeviceRegistrationAt":null,"lastPingAt":null,"lastFeatureFlagCheckAt":null,)"
         R"("lastTelemetryFlushAt":null,"lastSyncAt":null,"lastUpdateCheckAt":null,"lastSnapshotAt":null})"},
        {"recent-error", R"({"source":"run","message":null})",
         "error: invalid type: null, expected a string at line 1 column 30"},
        {"recent-error", R"({"at":null,"source":"run","at":"t"})", "error: duplicate field `at` at line 1 column 30"},
        {"recent-error", R"([null,"run","boom"])",
         "error: invalid length 3, expected struct RecentError with 4 elements at line 1 column 19"},
        {"recent-error", R"([null,"run","boom",null])", R"({"at":null,"source":"run","message":"boom","runId":null})"},
    };
    // Every case runs even after one fails, and each failure message names the record and its
    // input.
    for (const Case& c : cases) {
        EXPECT_EQ(client_probe_output(c.record, c.input), c.expected) << c.record << " " << c.input;
    }
}

}  // namespace
}  // namespace zorla::cli
