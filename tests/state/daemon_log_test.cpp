/*
 * Checks the daemon log. It covers how a message is classified into a severity and an optional run
 * id, and how lines are appended with a "unix-ms:<digits> " stamp and read back. It also covers
 * how a line that cannot be written is reported on standard error, how a failed Result becomes one
 * error line, and that concurrent writers never tear each other's lines. Each log test builds its
 * state layout under a fresh temporary directory, so the server log starts absent.
 */
#include "state/daemon_log.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace zorla::state {
namespace {

using zorla::testing::read_file;
using zorla::testing::TempDir;
using zorla::testing::write_file;

// Severity is error when the text contains "error" or "failed" in any case, and info otherwise.
// The run id is the word after a leading, case-sensitive "run ", or null when there is no such
// word.
TEST(DaemonLogRecord, SeverityAndRunIdOfAMessage) {
    struct Case {
        std::string text;
        otel::LogSeverity severity;
        json::Value run_id;
    };
    const std::vector<Case> cases = {
        {"queue write failed: create /x: Not a directory (os error 20)", otel::LogSeverity::error, nullptr},
        {"run r1 started", otel::LogSeverity::info, "r1"},
        {"run r1 failed", otel::LogSeverity::error, "r1"},
        {"run r1 completed", otel::LogSeverity::info, "r1"},
        {"run r1 interrupted", otel::LogSeverity::info, "r1"},
        {"Run r1 started", otel::LogSeverity::info, nullptr},  // the prefix is case-sensitive
        {"run    ", otel::LogSeverity::info, nullptr},         // no word after it
        {"run", otel::LogSeverity::info, nullptr},
        {"run \u3000 r2\u00a0x", otel::LogSeverity::info, "r2"},  // Unicode white space separates words
        {"run unix-ms-1-2\tstarted", otel::LogSeverity::info, "unix-ms-1-2"},
        {"Error while probing", otel::LogSeverity::error, nullptr},
        {"terror", otel::LogSeverity::error, nullptr},  // any substring counts
        {"FAILED", otel::LogSeverity::error, nullptr},
        {"fail", otel::LogSeverity::info, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(daemon_log_severity(c.text), c.severity) << c.text;
        EXPECT_EQ(daemon_log_run_id(c.text), c.run_id) << c.text;
    }
}

TEST(DaemonLog, AppendsTimedLinesAndReadsThemBack) {
    TempDir dir;
    const state::StateLayout layout = state::state_layout_for_root(dir / "state");
    // A log that does not exist yet reads as a success with empty content, still naming the path
    // it would have.
    const records::RunLogResponse missing = read_daemon_log(layout);
    EXPECT_TRUE(missing.success);
    EXPECT_EQ(missing.path, layout.server_log.string());
    EXPECT_EQ(missing.content, "");

    // The folder does not exist yet: the first line creates it.
    log_daemon_message(layout, "run r1 started");
    log_daemon_message(layout, "second \"line\"");
    const std::string text = read_file(layout.server_log);
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> bodies;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(line.starts_with("unix-ms:")) << line;
        const auto space = line.find(' ');
        ASSERT_NE(space, std::string::npos);
        // The stamp is the digits between the 8-character "unix-ms:" prefix and the first space.
        // For "unix-ms:123 run r1 started", substr(8, 3) is "123".
        EXPECT_EQ(line.substr(8, space - 8).find_first_not_of("0123456789"), std::string::npos) << line;
        bodies.push_back(line.substr(space + 1));
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"run r1 started", "second \"line\""}));
    EXPECT_TRUE(text.ends_with("\n"));
    // Reading returns the file verbatim, stamps and newlines included.
    EXPECT_EQ(read_daemon_log(layout).content, text);
}

TEST(DaemonLog, AnUnwritableLineIsReportedOnStandardError) {
    TempDir dir;
    const state::StateLayout layout = state::state_layout_for_root(dir.path());
    // Opening the log for writing then fails with EISDIR, which is the cause the expected message
    // spells out.
    std::filesystem::create_directories(layout.server_log);  // a folder in the file's place
    ::testing::internal::CaptureStderr();
    log_daemon_message(layout, "lost");
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "daemon log line lost: open " + layout.server_log.string() + ": " +
                        Error::os(EISDIR).cause_text() + "\n");
    EXPECT_TRUE(std::filesystem::is_directory(layout.server_log));
    // The lost line leaves nothing behind: the directory stays in place and the log reads as
    // empty.
    EXPECT_EQ(read_daemon_log(layout).content, "");
}

TEST(DaemonLog, AFailureIsLoggedWithWhatFailed) {
    TempDir dir;
    const state::StateLayout layout = state::state_layout_for_root(dir.path());
    // A successful result logs nothing at all.
    log_daemon_failure(layout, "run r1 record write", Result<void>());
    EXPECT_EQ(read_daemon_log(layout).content, "");

    log_daemon_failure(layout, "run r1 record write", Error::os(ENOSPC).context("write /x/r1.json"));
    const std::string text = read_daemon_log(layout).content;
    const std::string expected =
        " run r1 record write failed: write /x/r1.json: " + Error::os(ENOSPC).cause_text() + "\n";
    ASSERT_TRUE(text.starts_with("unix-ms:")) << text;
    EXPECT_TRUE(text.ends_with(expected)) << text;
    // The failure, with its context chain, becomes exactly one line whose only newline is at the
    // end.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    // What a failure line says is an error of that run.
    const std::string body = text.substr(text.find(' ') + 1, text.size() - text.find(' ') - 2);
    EXPECT_EQ(daemon_log_severity(body), otel::LogSeverity::error);
    EXPECT_EQ(daemon_log_run_id(body), "r1");
}

TEST(DaemonLog, LinesOfConcurrentWritersNeverInterleave) {
    TempDir dir;
    const state::StateLayout layout = state::state_layout_for_root(dir.path());
    constexpr int k_writers = 8;
    constexpr int k_lines = 200;
    // Long lines, so that a line written in pieces would be torn.
    const std::string padding(2000, 'p');
    std::vector<std::thread> writers;
    for (int w = 0; w < k_writers; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < k_lines; ++i) {
                log_daemon_message(layout, "writer " + std::to_string(w) + " line " + std::to_string(i) + " " +
                                               padding + " end");
            }
        });
    }
    for (auto& writer : writers) writer.join();

    std::istringstream lines(read_file(layout.server_log));
    std::string line;
    std::set<std::string> seen;
    while (std::getline(lines, line)) {
        const auto space = line.find(' ');
        ASSERT_NE(space, std::string::npos);
        const std::string body = line.substr(space + 1);
        ASSERT_TRUE(body.starts_with("writer ") && body.ends_with(padding + " end")) << body.substr(0, 80);
        seen.insert(body.substr(0, body.find(" p")));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(k_writers * k_lines));
}

}  // namespace
}  // namespace zorla::state
