/*
 * Tests build_recent_errors, which gathers failed runs, error telemetry events, high-severity
 * records of the daemon's OTLP log and, when nothing else is found, failing lines of server.log
 * into RecentError entries. The entries are sorted newest first by their time text, and only the
 * newest eight are kept. The fixture parses run and event JSON texts through m_documents and
 * passes a state layout rooted in its temporary directory, from which the log files are read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/recent_errors.hpp"
#include "state/layout.hpp"
#include "support/json_documents.hpp"
#include "support/temp_dir.hpp"

namespace zorla::analytics {
namespace {

class RecentErrors : public ::testing::Test {
protected:
    std::vector<RecentError> build(const std::vector<std::string>& runs, const std::vector<std::string>& events) {
        return build_recent_errors(m_documents.parse(runs), m_documents.parse(events), m_dataset);
    }

    testing::TempDir m_dir;
    // m_dir is declared before m_dataset, so it is constructed first and its path is ready for
    // this initializer.
    state::StateLayout m_dataset = state::state_layout_for_root(m_dir.path());
    testing::JsonDocuments m_documents;
};

TEST_F(RecentErrors, FailedRuns) {
    // Only the exact status "failed" counts, so "FAILED" and " failed" are left out, while the run
    // without an id is kept. completedAt is preferred over createdAt for the time. The prompt
    // becomes the message when present, and missing fields stay unset.
    const auto errors = build(
        {
            R"({"id":"r1","status":"failed","createdAt":"unix-ms:1","completedAt":"unix-ms:9"})",
            R"({"id":"r2","status":"failed","prompt":"fix the build","createdAt":"unix-ms:5"})",
            R"({"id":"r3","status":"FAILED","createdAt":"unix-ms:7"})",
            R"({"id":"r4","status":" failed","createdAt":"unix-ms:8"})",
            R"({"status":"failed"})",
        },
        {});
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].at, "unix-ms:9");
    EXPECT_EQ(errors[0].message, "run failed");
    EXPECT_EQ(errors[0].run_id, "r1");
    EXPECT_EQ(errors[0].source, "run");
    EXPECT_EQ(errors[1].message, "fix the build");
    EXPECT_FALSE(errors[2].at);
    EXPECT_FALSE(errors[2].run_id);
}

TEST_F(RecentErrors, ErrorEvents) {
    // sync.error and bridge.error give their own names as the message, while "Error" is left out.
    // queue.completed counts only with a non-blank error under metadata, here remote_error. Its
    // metadata runId is taken as the run id, but its id is not. A surface field, when present,
    // replaces "telemetry" as the source, and t3, t2, t1 sort newest first.
    const auto errors = build({}, {
                                      R"({"event":"sync.error","timestamp":"t1"})",
                                      R"({"event":"bridge.error","surface":"desktop","timestamp":"t2"})",
                                      R"({"event":"queue.completed","timestamp":"t3","metadata":{"remote_error":"offline","runId":"r9","id":"x"}})",
                                      R"({"event":"queue.completed","timestamp":"t4","metadata":{}})",
                                      R"({"event":"queue.completed","timestamp":"t5","metadata":{"error":"  "}})",
                                      R"({"event":"Error","timestamp":"t6"})",
                                  });
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].message, "offline");
    EXPECT_EQ(errors[0].run_id, "r9");
    EXPECT_EQ(errors[0].source, "telemetry");
    EXPECT_EQ(errors[1].message, "bridge.error");
    EXPECT_EQ(errors[1].source, "desktop");
    EXPECT_EQ(errors[2].message, "sync.error");
    EXPECT_FALSE(errors[2].run_id);
}

TEST_F(RecentErrors, LogsAndTheServerLogFallback) {
    std::string otlp;
    for (const int severity : {9, 13, 17, 21}) {
        otlp += R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"timeUnixNano":")" + std::to_string(severity) +
                R"(000000","severityNumber":)" + std::to_string(severity) + R"(,"body":{"stringValue":"s)" +
                std::to_string(severity) + R"("},"attributes":[{"key":"varnholt.run.id","value":{"stringValue":""}}]}]}]}]})" + "\n";
    }
    testing::write_file(m_dataset.daemon_otlp_log, otlp);
    std::string server_log = "unix-ms:1 queue write failed: early\n";
    for (int i = 0; i < 40; ++i) server_log += "unix-ms:2 fine " + std::to_string(i) + "\n";
    server_log += "unix-ms:3 run r1 FAILED to start\n";
    testing::write_file(m_dataset.server_log, server_log);

    // Severities 9 and 13 are dropped, and 17 and 21 are kept. The record time of 21000000 ns
    // becomes "unix-ms:21". An empty run id attribute gives an empty run_id rather than none.
    auto errors = build({}, {});
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].at, "unix-ms:21");
    EXPECT_EQ(errors[0].source, "daemon-otel");
    EXPECT_EQ(errors[0].run_id, "");
    EXPECT_EQ(errors[1].message, "s17");

    // Without any other entry, the last 40 lines of server.log are read.
    std::filesystem::remove(m_dataset.daemon_otlp_log);
    // server.log has 42 lines, so the 40-line window starts after the early "queue write failed"
    // line. Only the FAILED line is found, and its leading token unix-ms:3 becomes the time.
    errors = build({}, {});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].at, "unix-ms:3");
    EXPECT_EQ(errors[0].source, "server-log");
    EXPECT_EQ(errors[0].message, "unix-ms:3 run r1 FAILED to start");

    // One failed run: the server log is not consulted.
    errors = build({R"({"status":"failed"})"}, {});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].source, "run");
}

TEST_F(RecentErrors, NewestEightByText) {
    std::vector<std::string> runs;
    for (int i = 0; i < 12; ++i) {
        runs.push_back(R"({"status":"failed","id":"r)" + std::to_string(i) + R"(","createdAt":"unix-ms:)" +
                       std::to_string(i % 6) + "\"}");
    }
    runs.push_back(R"({"status":"failed","id":"rfc","createdAt":"2026-01-01T00:00:00Z"})");
    // The twelve runs take the times 0 to 5, each twice. Equal texts keep their input order (r5
    // before r11). In descending text order every unix-ms time comes before the date, which falls
    // outside the eight.
    const auto errors = build(runs, {});
    ASSERT_EQ(errors.size(), 8u);
    // "unix-ms:" sorts after a text that begins with a digit.
    EXPECT_EQ(errors[0].run_id, "r5");
    EXPECT_EQ(errors[1].run_id, "r11");
    EXPECT_EQ(errors[2].run_id, "r4");
    EXPECT_EQ(errors[3].run_id, "r10");
    EXPECT_EQ(errors[7].run_id, "r8");
}

}  // namespace
}  // namespace zorla::analytics
