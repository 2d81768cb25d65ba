/*
 * Tests for the launcher's record writers. Desktop events are appended to the telemetry file
 * unless the policy switches them off. Launcher incidents go both to a readable tray log entry and
 * to one OTLP JSON line per incident. Each test builds a state layout over a fresh temporary
 * directory, so every file starts absent. with_policy and metadata build the config and the event
 * payload that record_desktop_event takes. The failure tests put a directory where a file should
 * be and capture stderr, to check that the write is dropped without output.
 */
#include "desktop/bootstrap/launcher_records.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "records/events.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zorla::desktop::bootstrap {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Starts from the default config so that only the telemetry policy differs between cases.
state::ZorlaConfig with_policy(std::string policy) {
    state::ZorlaConfig settings = state::default_config();
    settings.telemetry_policy = std::move(policy);
    return settings;
}

// Title is set before attempt, yet the expected line lists attempt first, so key order in the
// written metadata does not follow insertion order.
json::Value metadata(std::uint32_t attempt, std::string title) {
    json::Value value = json::Value::object();
    value["title"] = std::move(title);
    value["attempt"] = attempt;
    return value;
}

TEST(DesktopEvents, WrittenAsLauncherEventsUnlessThePolicyIsOff) {
    // Each of these spellings, in any of these cases, turns telemetry off, so no telemetry file is
    // created.
    for (const std::string off : {"off", "NONE", "False", "disabled"}) {
        TempDir dir;
        const auto layout = state::state_layout_for_root(dir.path());
        record_desktop_event(layout, with_policy(off), k_desktop_blocked_event, metadata(1, "t"));
        EXPECT_FALSE(fs::exists(layout.telemetry_file)) << off;
    }
    // An empty policy and one with a leading space are not read as off, so matching does not trim
    // whitespace; each of these writes the event line.
    for (const std::string on : {"local-buffered", "", " off"}) {
        TempDir dir;
        const auto layout = state::state_layout_for_root(dir.path());
        record_desktop_event(layout, with_policy(on), k_desktop_blocked_event, metadata(2, "Varnholt \"Zorla\""));
        const std::string line = read_file(layout.telemetry_file);
        // The timestamp varies between runs. Only the prefix up to "unix-ms:" is matched exactly,
        // and the rest is compared from the quote that closes the timestamp.
        const std::string head = R"({"event":"desktop.blocked","timestamp":"unix-ms:)";
        ASSERT_EQ(line.rfind(head, 0), 0U) << line;
        // The expected tail shows the title's quotes escaped, a null deviceId and a single newline
        // ending the line.
        EXPECT_EQ(line.substr(line.find('"', head.size())),
                  std::string(R"(","clientType":"cli","surface":"zorla-launcher","version":")") +
                      std::string(records::k_version) +
                      R"(","deviceId":null,"metadata":{"attempt":2,"title":"Varnholt \"Zorla\""}})" + "\n")
            << on;
    }
}

TEST(DesktopEvents, AnUnwritableStreamIsDroppedQuietly) {
    TempDir dir;
    const auto layout = state::state_layout_for_root(dir.path());
    // A directory at the telemetry path makes the file impossible to open for writing.
    fs::create_directories(layout.telemetry_file);
    ::testing::internal::CaptureStderr();
    record_desktop_event(layout, with_policy("local-buffered"), k_desktop_ready_event, metadata(1, "x"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The directory is left in place rather than replaced by a file.
    EXPECT_TRUE(fs::is_directory(layout.telemetry_file));
}

TEST(LauncherIncident, WritesTheReadableEntryAndTheOtlpLine) {
    TempDir dir;
    const auto layout = state::state_layout_for_root(dir.path() / "state");
    // These variables hold only for this test; the OTLP line takes its service name and severity
    // text from them.
    testing::ScopedEnv level("OTEL_LOG_LEVEL", std::string("FATAL"));
    testing::ScopedEnv service("OTEL_SERVICE_NAME", std::string("custom-launcher"));
    init_launcher_log_export(layout, "Varnholt Zorla cannot start", "line one\nline two");
    init_launcher_log_export(layout, "Empty detail", "");

    const std::string entries = read_file(layout.tray_log);
    // An entry is a "[unix-ms:...]" header with the title, then the detail, then a blank line;
    // this text spans the end of the first entry and the start of the second.
    const std::string first = "] Varnholt Zorla cannot start\nline one\nline two\n\n[unix-ms:";
    EXPECT_EQ(entries.rfind("[unix-ms:", 0), 0U) << entries;
    EXPECT_NE(entries.find(first), std::string::npos) << entries;
    // With empty detail the entry ends in three newlines: after the title, after the empty detail,
    // and the blank line.
    EXPECT_TRUE(entries.ends_with("] Empty detail\n\n\n")) << entries;

    const std::string lines = read_file(layout.tray_otlp_log);
    const std::size_t split = lines.find('\n');
    ASSERT_NE(split, std::string::npos);
    const json::Value record = json::Value::parse(lines.substr(0, split));
    const json::Value& scope_logs = record["resourceLogs"][0]["scopeLogs"][0];
    EXPECT_EQ(scope_logs["scope"], json::Value::parse(R"({"name":"varnholt.zorla.launcher","version":")" +
                                                      std::string(records::k_version) + R"("})"));
    const json::Value& log = scope_logs["logRecords"][0];
    // Severity number 21 goes with the FATAL text.
    EXPECT_EQ(log["severityNumber"], 21);
    EXPECT_EQ(log["severityText"], "FATAL");
    EXPECT_EQ(log["body"]["stringValue"], "Varnholt Zorla cannot start");
    EXPECT_EQ(log["attributes"], json::Value::parse(R"([{"key":"varnholt.launch.detail","value":{"stringValue":"line one\nline two"}}])"));
    // Event time and observed time come from the same reading.
    EXPECT_EQ(log["timeUnixNano"], log["observedTimeUnixNano"]);
    EXPECT_NE(lines.substr(0, split).find(R"({"key":"service.name","value":{"stringValue":"custom-launcher"}})"),
              std::string::npos);
    // The second incident's line: an empty detail gives an empty attribute array, not an attribute
    // holding an empty string.
    const json::Value empty = json::Value::parse(lines.substr(split + 1));
    EXPECT_EQ(empty["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0]["attributes"], json::Value::array());
}

TEST(LauncherIncident, AnUnopenableOtlpFileStillLeavesTheReadableEntry) {
    TempDir dir;
    const auto layout = state::state_layout_for_root(dir.path());
    // With the OTLP path taken by a directory, only the OTLP write fails; the readable entry is
    // still written and nothing reaches stderr.
    fs::create_directories(layout.tray_otlp_log);
    ::testing::internal::CaptureStderr();
    init_launcher_log_export(layout, "title", "detail");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(read_file(layout.tray_log).ends_with("] title\ndetail\n\n"));
}

}  // namespace
}  // namespace zorla::desktop::bootstrap
