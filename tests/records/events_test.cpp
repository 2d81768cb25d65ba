/*
 * Tests the telemetry event vocabulary. It checks which policy texts forbid sending, the fixed
 * event names, and the launcher and tray name families. It checks how a run's final status picks
 * its event and whether an error event follows, and the metadata object built for each event. It
 * also checks how each recorder fills in client type, surface and version when an event is
 * written. Metadata is compared as compact JSON, where keys come out in byte order whatever order
 * the builder takes its arguments in.
 */
#include "records/events.hpp"

#include <string>

#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "version.hpp"

namespace zorla::records {
namespace {

// Writes the value as JSON text; the expected strings below contain no whitespace between tokens.
std::string compact(const json::Value& value) {
    return json::to_text(value);
}

// Matching against the forbidding words ignores letter case, so "NoNe" and "FALSE" forbid. Any
// other text allows telemetry, an empty policy included.
TEST(Events, TelemetryPolicy) {
    const struct {
        const char* policy;
        bool allows;
    } cases[] = {
        {"off", false},
        {"OFF", false},
        {"Off", false},
        {"none", false},
        {"NoNe", false},
        {"false", false},
        {"FALSE", false},
        {"disabled", false},
        {"Disabled", false},
        // Nothing is trimmed, and only these four words forbid.
        {" off", true},
        {"OFF ", true},
        {"off\n", true},
        {"", true},
        {"local-buffered", true},
        {"offline", true},
        {"0", true},
        {"no", true},
    };
    // The policy is quoted in the failure message so leading or trailing whitespace is visible.
    for (const auto& c : cases) {
        EXPECT_EQ(telemetry_policy_allows(c.policy), c.allows) << '"' << c.policy << '"';
    }
}

// Each constant is pinned to its exact text, so a change to a name's value fails here rather than
// passing silently.
TEST(Events, NamesAreTheProductsTexts) {
    const struct {
        std::string_view constant;
        const char* text;
    } cases[] = {
        {k_daemon_started, "daemon.started"},
        {k_daemon_stop_requested, "daemon.stop_requested"},
        {k_daemon_restart_requested, "daemon.restart_requested"},
        {k_daemon_heartbeat, "daemon.heartbeat"},
        {k_daemon_web_server_restarted, "daemon.web_server_restarted"},
        {k_device_registered, "device.registered"},
        {k_feature_flags_checked, "feature_flags.checked"},
        {k_api_sync, "api.sync"},
        {k_update_checked, "update.checked"},
        {k_account_login_requested, "account.login_requested"},
        {k_account_logout_requested, "account.logout_requested"},
        {k_launch_at_login_toggle_requested, "launch_at_login.toggle_requested"},
        // The analytics snapshot counts these six by name.
        {k_queue_created, "queue.created"},
        {k_queue_started, "queue.started"},
        {k_active_work_started, "active_work.started"},
        {k_queue_completed, "queue.completed"},
        {k_queue_failed, "queue.failed"},
        {k_error, "error"},
        {k_desktop_ready, "desktop.ready"},
        {k_desktop_blocked, "desktop.blocked"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.constant, c.text);
    }
}

// Launcher names are "launcher." plus the command, keeping its hyphens. Tray names are "tray."
// plus the action. Each name is followed by a space, so the joined text ends with one. The lists
// are compared in their declared order.
TEST(Events, Families) {
    std::string commands;
    for (auto command : k_launcher_commands) commands += launcher_event_name(command) + " ";
    EXPECT_EQ(commands,
              "launcher.start launcher.login launcher.logout launcher.doctor launcher.status launcher.restart "
              "launcher.stop launcher.queue launcher.open launcher.config launcher.analytics-start "
              "launcher.analytics-status launcher.analytics-stop launcher.serve launcher.serve-status "
              "launcher.serve-stop launcher.mcp ");
    // The default launcher command is `open`, so its event is "launcher.open".
    EXPECT_EQ(launcher_event_name(k_default_launcher_command), "launcher.open");

    std::string actions;
    for (auto action : k_tray_actions) actions += tray_event_name(action) + " ";
    EXPECT_EQ(actions,
              "tray.open tray.update tray.login tray.logout tray.start tray.stop tray.restart tray.queue "
              "tray.launch_at_login tray.report_bug tray.give_feedback tray.settings tray.about tray.quit ");
}

// Status matching is exact and case-sensitive. Only "completed" gives the completed event; every
// other status, capitalised forms and "interrupted" included, gives the failed event. An error
// event follows only for exactly "failed", so an interrupted run is reported as failed without an
// error event.
TEST(Events, FinalEventsOfARun) {
    const struct {
        const char* status;
        std::string_view name;
        bool error_follows;
    } cases[] = {
        {"completed", k_queue_completed, false},
        {"failed", k_queue_failed, true},
        {"interrupted", k_queue_failed, false},
        {"Completed", k_queue_failed, false},
        {"Failed", k_queue_failed, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_finished_event_name(c.status), c.name) << c.status;
        EXPECT_EQ(run_status_records_error(c.status), c.error_follows) << c.status;
    }
}

// Every builder argument that is nullopt appears as an explicit null rather than being left out.
// Output keys are sorted by bytes regardless of argument order: heartbeat_metadata(3, 1) takes
// queue depth first yet writes `activeWork` before `queueDepth`. error_metadata adds a fixed
// `source` key of its own.
TEST(Events, MetadataHoldsExactlyTheListedKeysInByteOrder) {
    const std::vector<std::string> no_flags;
    // Deliberately out of alphabetical order, to show that the flag list is not sorted the way
    // keys are.
    const std::vector<std::string> flags{"zeta", "alpha"};
    const struct {
        json::Value metadata;
        const char* expected;
    } cases[] = {
        {daemon_started_metadata("127.0.0.1", 19821, "http://127.0.0.1:19821", "user-controlled", "local-buffered"),
         R"({"host":"127.0.0.1","launchAtLoginPolicy":"user-controlled","openUrl":"http://127.0.0.1:19821","port":19821,"telemetryPolicy":"local-buffered"})"},
        {stop_requested_metadata(2), R"({"activeRuns":2})"},
        {restart_requested_metadata(0), R"({"activeRuns":0})"},
        {heartbeat_metadata(3, 1), R"({"activeWork":1,"queueDepth":3})"},
        {web_server_restarted_metadata(k_bridge_gone_reason, 100, 200, 1),
         R"({"pid":200,"previousPid":100,"reason":"the bridge process is gone","restarts":1})"},
        {device_registered_metadata("failed", std::nullopt, "timed out", "https://api"),
         R"({"apiBaseUrl":"https://api","remoteError":"timed out","remoteState":"failed","remoteStatus":null})"},
        {device_registered_metadata("available", 200, std::nullopt, "https://api"),
         R"({"apiBaseUrl":"https://api","remoteError":null,"remoteState":"available","remoteStatus":200})"},
        {feature_flags_checked_metadata("available", 200, std::nullopt, no_flags),
         R"({"flags":[],"remoteError":null,"remoteState":"available","remoteStatus":200})"},
        // Flags keep the order received.
        {feature_flags_checked_metadata("available", 200, std::nullopt, flags),
         R"({"flags":["zeta","alpha"],"remoteError":null,"remoteState":"available","remoteStatus":200})"},
        {api_sync_metadata("https://api", 4, 1, std::nullopt, std::nullopt),
         R"({"activeWork":1,"apiBaseUrl":"https://api","queueDepth":4,"remoteError":null,"remoteStatus":null})"},
        {update_checked_metadata("stable", ZORLA_VERSION, std::nullopt, false, "manifest", "offline"),
         R"({"channel":"stable","currentVersion":")" ZORLA_VERSION
         R"(","error":"offline","latestAllowedVersion":null,"source":"manifest","updateAvailable":false})"},
        {update_checked_metadata("beta", ZORLA_VERSION, "0.2.0", true, "github", std::nullopt),
         R"({"channel":"beta","currentVersion":")" ZORLA_VERSION
         R"(","error":null,"latestAllowedVersion":"0.2.0","source":"github","updateAvailable":true})"},
        {account_login_requested_metadata("a@b.c"), R"({"accountEmail":"a@b.c"})"},
        {account_logout_requested_metadata(std::nullopt), R"({"accountEmail":null})"},
        {account_logout_requested_metadata("a@b.c"), R"({"accountEmail":"a@b.c"})"},
        {launch_at_login_toggle_requested_metadata("user-controlled"), R"({"policy":"user-controlled"})"},
        {queue_created_metadata("q1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0),
         R"({"channelId":null,"id":"q1","queueDepth":0,"scheduledFor":null,"threadId":null,"workspace":null})"},
        {queue_created_metadata("q1", "/w", "later", "c", "t", 5),
         R"({"channelId":"c","id":"q1","queueDepth":5,"scheduledFor":"later","threadId":"t","workspace":"/w"})"},
        {run_started_metadata("r1", std::nullopt, std::nullopt), R"({"agentId":null,"id":"r1","workspace":null})"},
        {run_started_metadata("r1", "m", "/w"), R"({"agentId":"m","id":"r1","workspace":"/w"})"},
        {run_finished_metadata("r1", "failed", std::nullopt, -1),
         R"({"agentId":null,"exitCode":-1,"id":"r1","status":"failed"})"},
        {run_finished_metadata("r1", "interrupted", "m", std::nullopt),
         R"({"agentId":"m","exitCode":null,"id":"r1","status":"interrupted"})"},
        {error_metadata("r1", std::nullopt), R"({"exitCode":null,"runId":"r1","source":"zorla-daemon"})"},
        {error_metadata("r1", 2), R"({"exitCode":2,"runId":"r1","source":"zorla-daemon"})"},
        {launcher_metadata("mcp", "http://127.0.0.1:19821", "127.0.0.1", 19821),
         R"({"command":"mcp","host":"127.0.0.1","openUrl":"http://127.0.0.1:19821","port":19821})"},
        {desktop_ready_metadata(1, "http://127.0.0.1:19821"), R"({"attempt":1,"url":"http://127.0.0.1:19821"})"},
        {desktop_blocked_metadata(3, "Zorla could not start"), R"({"attempt":3,"title":"Zorla could not start"})"},
    };
    // Comparing whole compact texts checks key order, null members and value types at once.
    for (const auto& c : cases) {
        EXPECT_EQ(compact(c.metadata), c.expected);
    }
}

// The reason text is built from the probe count and the seconds per probe: 3 and 5 read "3 probes
// in a row (5s each)".
TEST(Events, BridgeRestartReason) {
    EXPECT_EQ(bridge_unresponsive_reason(3, 5), "the bridge did not answer 3 probes in a row (5s each)");
}

// The recorder fills in `clientType`, `surface` and `version` while `timestamp` stays null. A
// nullopt device id or metadata is written as null. The event's keys keep a fixed order (event,
// timestamp, clientType, surface, version, deviceId, metadata) and are not sorted like metadata
// keys. The launcher writes a client type of its own, while the tray and daemon write the same
// one.
TEST(Events, RecordersFillTheirIdentity) {
    std::string line;
    records::serialize_telemetry_event(
        make_event(k_launcher_recorder, launcher_event_name("open"),
                   launcher_metadata("open", "http://127.0.0.1:19821", "127.0.0.1", 19821), std::nullopt),
        line);
    EXPECT_EQ(line,
              R"({"event":"launcher.open","timestamp":null,"clientType":"cli","surface":"zorla-launcher",)"
              R"("version":")" ZORLA_VERSION R"(","deviceId":null,"metadata":{"command":"open","host":"127.0.0.1","openUrl":"http://127.0.0.1:19821","port":19821}})");

    // The line is emptied so each comparison sees only the one event just written.
    line.clear();
    records::serialize_telemetry_event(make_event(k_tray_recorder, tray_event_name("quit"), std::nullopt, "dev-1"), line);
    EXPECT_EQ(line,
              R"({"event":"tray.quit","timestamp":null,"clientType":"zorla","surface":"zorla-tray",)"
              R"("version":")" ZORLA_VERSION R"(","deviceId":"dev-1","metadata":null})");

    line.clear();
    records::serialize_telemetry_event(
        make_event(k_daemon_recorder, std::string(k_daemon_stop_requested), stop_requested_metadata(0), "dev-2"), line);
    EXPECT_EQ(line,
              R"({"event":"daemon.stop_requested","timestamp":null,"clientType":"zorla","surface":"zorla-daemon",)"
              R"("version":")" ZORLA_VERSION R"(","deviceId":"dev-2","metadata":{"activeRuns":0}})");
}

}  // namespace
}  // namespace zorla::records
