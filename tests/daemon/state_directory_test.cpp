// The state directory belongs to the daemon: whatever another program (or
// a mistake) puts at one of its names, a link, a FIFO, a device, a folder or
// bytes that are not a record, the real daemon neither follows it, nor
// blocks on it, nor lets it hide the good records; and what it creates
// there is private to the user.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "daemon/real_daemon.hpp"
#include "json/reader.hpp"
#include "state/layout.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"

namespace zorla::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorla::testing::HttpAnswer;
using zorla::testing::mode_of;
using zorla::testing::read_file;
using zorla::testing::RealDaemon;
using zorla::testing::write_file;

// Text written into every link target before the daemon starts, so that an unchanged read
// afterwards proves nothing was written through a link.
constexpr std::string_view k_untouched = "untouched\n";

// Counts non-overlapping occurrences. Each search restarts at the end of the previous match, so
// "aaaa" holds "aa" twice, not three times. The tests use it to check that a warning is said
// exactly once.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

using StateDirectory = RealDaemon;

// Replaces six logs with symlinks before the daemon starts: three in the state root's own layout
// and three in the dataset's. It then drives a run, a telemetry post and a log read, which would
// write to or read those logs.
TEST_F(StateDirectory, LinksInPlaceOfItsLogsAreNeverFollowed) {
    sign_in();
    // This layout is derived from m_home, the state root itself; m_dataset is the fixture's
    // separate dataset layout, so both directories are covered.
    const state::StateLayout service = state::state_layout_for_root(m_home);
    const fs::path victims = m_dir / "elsewhere";
    const std::vector<fs::path> logs{
        service.server_log, service.telemetry_file, service.daemon_otlp_log,
        m_dataset.server_log, m_dataset.telemetry_file, m_dataset.daemon_otlp_log,
    };
    // Link i points at victims/file-i. The parent folder is created first because create_symlink
    // fails when the link's parent does not exist.
    for (std::size_t i = 0; i < logs.size(); ++i) {
        const fs::path victim = victims / ("file-" + std::to_string(i));
        write_file(victim, std::string(k_untouched));
        fs::create_directories(logs[i].parent_path());
        fs::create_symlink(victim, logs[i]);
    }

    start();
    const json::Value run = run_to_end("exit:0");
    ASSERT_TRUE(run.is_object());
    EXPECT_EQ(run.at("status"), "completed") << run;
    EXPECT_EQ(send("POST", "/telemetry", R"({"event":"ui.opened"})").status, 200);
    // The log the answer would have served is another file: nothing of it.
    const HttpAnswer logs_answer = send("GET", "/logs");
    EXPECT_EQ(logs_answer.status, 200);
    // The refused log shows as an empty content field in a 200 answer, not as an error status and
    // not as the victim's text.
    EXPECT_EQ(json::Value::parse(logs_answer.body).at("content"), "") << logs_answer.body;

    // Each path must still be a link, not a file the daemon swapped in, and each victim must still
    // hold exactly k_untouched.
    for (std::size_t i = 0; i < logs.size(); ++i) {
        SCOPED_TRACE(logs[i].string());
        EXPECT_TRUE(fs::is_symlink(logs[i]));
        EXPECT_EQ(read_file(victims / ("file-" + std::to_string(i))), k_untouched);
    }
    // Lines that could not be written are said, naming the file.
    EXPECT_NE(m_daemon->standard_error().find("daemon log line lost: open " + m_dataset.server_log.string()),
              std::string::npos)
        << m_daemon->standard_error();
}

// The runs and logs folders become links to empty folders elsewhere. Work that needs them is
// refused with 503, and the queue folder is then tested the same way. The refusals for runs and
// queue go to the server log; the one for logs goes to standard error.
TEST_F(StateDirectory, LinksInPlaceOfItsFoldersAreRefusedByName) {
    sign_in();
    const fs::path elsewhere = m_dir / "elsewhere";
    // The target keeps the folder's filename so the later emptiness check can find it. remove_all
    // runs first because create_symlink fails on an existing path.
    const auto link_away = [&](const fs::path& folder) {
        const fs::path target = elsewhere / folder.filename();
        fs::create_directories(target);
        fs::remove_all(folder);
        fs::create_symlink(target, folder);
    };
    // Shared suffix: each expected message names the folder twice, as "create <folder>: <folder>"
    // followed by this text.
    const std::string refused = " is a link, not a folder of the state directory";
    link_away(m_dataset.runs_dir);
    link_away(m_dataset.logs_dir);
    start();

    // Starting a run needs the runs folder, which is a link at this point; the list that follows
    // shows no run was recorded anywhere.
    const HttpAnswer started = send("POST", "/runs", R"({"prompt":"exit:0","agentId":"a1"})");
    EXPECT_EQ(started.status, 503) << started.body;
    EXPECT_EQ(json::Value::parse(send("GET", "/runs").body).at("runs").size(), 0u);
    // The runs folder made whole again, the queue's turn.
    fs::remove(m_dataset.runs_dir);
    fs::create_directory(m_dataset.runs_dir);
    link_away(m_dataset.queue_dir);
    // With runs restored, only the queue folder is a link, so this refusal can be traced to the
    // queue alone; the body says failed as well as the status.
    const HttpAnswer queued = send("POST", "/queue", R"({"prompt":"p"})");
    EXPECT_EQ(queued.status, 503) << queued.body;
    EXPECT_EQ(json::Value::parse(queued.body).at("status"), "failed") << queued.body;
    EXPECT_EQ(json::Value::parse(send("GET", "/queue").body).at("items").size(), 0u);

    // Nothing went through a link, and each refusal names it.
    for (const fs::path& folder : {m_dataset.queue_dir, m_dataset.runs_dir, m_dataset.logs_dir}) {
        SCOPED_TRACE(folder.string());
        EXPECT_TRUE(fs::is_empty(elsewhere / folder.filename()));
    }
    // Both refusals are in the dataset's server log, which stays readable here even though the
    // logs folder is a link.
    const std::string log = read_file(m_dataset.server_log);
    for (const fs::path& folder : {m_dataset.runs_dir, m_dataset.queue_dir}) {
        EXPECT_NE(log.find(" write failed: create " + folder.string() + ": " + folder.string() + refused),
                  std::string::npos)
            << log;
    }
    EXPECT_NE(m_daemon->standard_error().find("OTLP log line lost: create " + m_dataset.logs_dir.string() + ": " +
                                              m_dataset.logs_dir.string() + refused),
              std::string::npos)
        << m_daemon->standard_error();
}

// The root starts at 0755 and the lock file at 0644. After each of two daemon starts, both must be
// private. The warning must appear once in total, because the second start already finds the root
// at 0700.
TEST_F(StateDirectory, AnOpenStateRootIsMadePrivateAndSaidOnce) {
    fs::create_directories(m_home);
    fs::permissions(m_home, fs::perms(0755));
    // A lock file an older version made for everyone to read.
    write_file(m_home / "daemon-writer.lock", "");
    fs::permissions(m_home / "daemon-writer.lock", fs::perms(0644));
    const state::StateLayout service = state::state_layout_for_root(m_home);
    // Two starts in a row: the second shows the repair is not repeated or said again once the mode
    // is already private.
    for (int start = 0; start < 2; ++start) {
        zorla::testing::DaemonProcess daemon(m_home, {"--port", "0"}, m_dir.path(), "open-root");
        ASSERT_TRUE(daemon.wait_until_serving().has_value()) << daemon.standard_error();
        EXPECT_EQ(mode_of(m_home), 0700u);
        EXPECT_EQ(mode_of(state::writer_lock_file(service)), 0600u);
        // Each daemon is stopped and must exit 0 before the next loop pass starts another on the
        // same root.
        daemon.send_signal(SIGTERM);
        ASSERT_EQ(daemon.wait_for_exit(), 0);
    }
    const std::string log = read_file(service.server_log);
    EXPECT_EQ(count_of(log, "state directory " + m_home.string() +
                                " was open to other users (mode 0755); it is now 0700"),
              1u)
        << log;
}

TEST_F(StateDirectory, RunsLeaveNothingBehindSettledOrRecovered) {
    // Intent journal of native work; it and the owner's native-runs folder must be empty both
    // after a settled run and after recovery from a crash.
    const fs::path journal = state::native_work_intents_dir(state::state_layout_for_root(m_home));
    // The error_code overload makes a missing folder yield an empty list instead of throwing, so
    // "never created" and "emptied" both pass.
    const auto entries = [](const fs::path& folder) {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
        return names;
    };
    start();
    const fs::path native_runs = m_owner.app_dir / "native-runs";
    const json::Value settled = run_to_end("exit:0");
    ASSERT_TRUE(settled.is_object());
    EXPECT_EQ(settled.at("status"), "completed") << settled;
    EXPECT_EQ(entries(journal), std::vector<std::string>{});
    EXPECT_EQ(entries(native_runs), std::vector<std::string>{});

    // The daemon is killed while a run works; its supervisor empties the
    // job and writes its receipt. A crash also left a lone temporary.
    const fs::path working = m_dir / "working";
    // The prompt makes the run create the working path and then sleep, so once that path exists
    // the run is surely mid-work when the kill lands.
    const std::string id = post_run("started:" + working.string() + " sleep:300");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(zorla::testing::eventually([&] { return fs::exists(working); }, 30s));
    m_daemon->send_signal(SIGKILL);
    ASSERT_TRUE(m_daemon->wait_for_exit().has_value());
    // A ".drained" file named after the run id is the receipt that the supervisor finished;
    // waiting for it keeps the restart from racing the supervisor.
    ASSERT_TRUE(zorla::testing::eventually([&] { return fs::exists(journal / (id + ".drained")); }, 30s))
        << "no receipt: " << ::testing::PrintToString(entries(journal));
    // A torn ".pending" file stands for a crash during a write; the next start must clear it
    // together with the receipt.
    write_file(journal / "unix-ms-1-1.pending", "{");
    // Drops the handle of the killed daemon before start() creates a new one on the same state
    // root.
    m_daemon.reset();

    start();
    EXPECT_EQ(entries(journal), std::vector<std::string>{});
    EXPECT_EQ(entries(native_runs), std::vector<std::string>{});
}

// A FIFO at the device identity file makes the start fail at once with exit 1. FIFOs at four logs
// must not stop the daemon from serving, running work and shutting down cleanly.
TEST_F(StateDirectory, AFifoNeverBlocksTheDaemon) {
    sign_in();
    const state::StateLayout service = state::state_layout_for_root(m_home);

    // In place of the device identity, read while the writer lock is held:
    // the start fails at once, naming the file.
    ASSERT_EQ(::mkfifo(service.device_id_file.c_str(), 0600), 0);
    zorla::testing::DaemonProcess refused(m_home, {"--port", "0"}, m_dir.path(), "refused");
    EXPECT_EQ(refused.wait_for_exit(), 1);
    // The whole of standard error is this one line, so nothing else was printed before the
    // refusal.
    EXPECT_EQ(refused.standard_error(), "read " + service.device_id_file.string() + ": not a regular file\n");
    // Removed so the next start can create a real device identity.
    fs::remove(service.device_id_file);

    // In place of the logs every request appends to.
    for (const fs::path& log : {service.telemetry_file, service.server_log, m_dataset.telemetry_file,
                                m_dataset.server_log}) {
        // The refused start may have said something there already.
        fs::remove(log);
        // mkfifo returns 0 on success; it would fail if the refused start had left a file here,
        // hence the removal just above.
        ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0) << log;
    }
    start();
    EXPECT_EQ(send("POST", "/telemetry", R"({"event":"ui.opened"})").status, 200);
    const json::Value run = run_to_end("exit:0");
    ASSERT_TRUE(run.is_object());
    EXPECT_EQ(run.at("status"), "completed") << run;
    EXPECT_EQ(send("GET", "/logs").status, 200);
    // A clean stop through /stop must still exit 0 and remove the daemon file while the logs are
    // FIFOs.
    EXPECT_EQ(send("POST", "/stop").status, 200);
    EXPECT_EQ(m_daemon->wait_for_exit(), 0);
    EXPECT_FALSE(fs::exists(service.daemon_file));
}

// Answers for run logs and the daemon log are capped in size and refuse special files, whatever
// the file on disk holds.
TEST_F(StateDirectory, LogAnswersStayBoundedWhateverTheFileHolds) {
    start();
    const json::Value run = run_to_end("exit:0");
    ASSERT_TRUE(run.is_object());
    const std::string id = run.at("id").get<std::string>();

    // A run log of 9 MiB of numbered lines: the answer holds its end, from
    // the start of a line, within 8 MiB.
    const fs::path log = m_dataset.runs_dir / (id + ".log");
    std::string lines;
    // Numbered lines make every line unique, so the checks below can tell exactly where the answer
    // was cut; the loop stops at the first line that reaches 9 MiB.
    for (int n = 0; lines.size() < 9u * 1024 * 1024; ++n) lines += "line " + std::to_string(n) + " of the run\n";
    write_file(log, lines);
    const std::string content = run_log(run);
    EXPECT_LE(content.size(), 8u * 1024 * 1024);
    // More than 7 MiB shows the cap drops only part of a line, not a large chunk below the 8 MiB
    // limit.
    EXPECT_GT(content.size(), 7u * 1024 * 1024);
    EXPECT_TRUE(lines.ends_with(content));
    EXPECT_TRUE(content.starts_with("line ")) << content.substr(0, 40);
    // The byte just before the returned tail must be a newline. For example, with an answer of N
    // bytes, lines[size - N - 1] is '\n', so the answer starts on a line boundary.
    EXPECT_EQ(lines[lines.size() - content.size() - 1], '\n');

    // A link to a device that never ends is refused, not read.
    fs::remove(m_dataset.server_log);
    // /dev/zero never reaches end of file; reading it into the answer would never stop.
    fs::create_symlink("/dev/zero", m_dataset.server_log);
    const HttpAnswer answer = send("GET", "/logs");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(json::Value::parse(answer.body).at("content"), "");
    fs::remove(log);
    fs::create_symlink("/dev/zero", log);
    // A run log that is a link answers 404, unlike the daemon log, which answers 200 with empty
    // content.
    EXPECT_EQ(send("GET", "/runs/" + id + "/logs").status, 404);
}

// Six bad entries sit next to one good queue item and one good run. Listing must still succeed and
// show the good ones on two passes. Each bad entry is logged once in total.
TEST_F(StateDirectory, OneBadEntryNeverHidesTheGoodOnes) {
    start();
    const HttpAnswer queued = send("POST", "/queue", R"({"prompt":"good"})");
    ASSERT_EQ(queued.status, 201) << queued.body;
    const json::Value run = run_to_end("exit:0");
    ASSERT_TRUE(run.is_object());

    const std::vector<fs::path> bad{
        m_dataset.queue_dir / "not-utf8.json", m_dataset.queue_dir / "folder.json",
        m_dataset.queue_dir / "link.json",     m_dataset.runs_dir / "not-utf8.json",
        m_dataset.runs_dir / "folder.json",    m_dataset.runs_dir / "torn.json",
    };
    // 0xff can never appear in UTF-8 text, so this record is not valid JSON text even though its
    // shape is.
    write_file(bad[0], "{\"prompt\":\"\xff\"}");
    fs::create_directories(bad[1]);
    fs::create_symlink("/dev/zero", bad[2]);
    write_file(bad[3], "{\"id\":\"\xfe\"}");
    fs::create_directories(bad[4]);
    // Truncated mid-value, like a write cut off by a crash.
    write_file(bad[5], R"({"id":"torn","status":"runn)");

    // Two passes: the count check at the end shows that listing again does not log the same skip
    // again.
    for (int pass = 0; pass < 2; ++pass) {
        const json::Value items = json::Value::parse(send("GET", "/queue").body);
        EXPECT_EQ(items.at("success"), true);
        const auto& listed = items.at("items");
        EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const json::Value& item) {
            return item.value("prompt", "") == "good";
        })) << items;
        const json::Value runs = json::Value::parse(send("GET", "/runs").body);
        EXPECT_EQ(runs.at("success"), true);
        // Exactly one run, so torn.json and the other bad files are not listed as partial runs.
        ASSERT_EQ(runs.at("runs").size(), 1u) << runs;
        EXPECT_EQ(runs.at("runs").at(0).at("id"), run.at("id"));
        const json::Value status = json::Value::parse(send("GET", "/status").body);
        // At least one, because the good queue item must still count towards the depth.
        EXPECT_GE(status.at("queueDepth").get<std::uint64_t>(), 1u) << status;
    }
    // Each bad entry is said once, however often it is listed.
    const std::string log = read_file(m_dataset.server_log);
    for (const fs::path& entry : bad) {
        EXPECT_EQ(count_of(log, "skipping unreadable record " + entry.string() + ": "), 1u) << entry << "\n" << log;
    }
}

// Folders the daemon makes must be 0700 and its files 0600. This covers both a root it creates
// from nothing and the files that work produces.
TEST_F(StateDirectory, WhatTheDaemonCreatesIsPrivate) {
    // A state root the daemon makes itself.
    zorla::testing::DaemonProcess fresh(m_home, {"--port", "0"}, m_dir.path(), "fresh");
    ASSERT_TRUE(fresh.wait_until_serving().has_value()) << fresh.standard_error();
    const state::StateLayout service = state::state_layout_for_root(m_home);
    for (const fs::path& folder : {service.root, service.bin_dir, service.queue_dir, service.runs_dir,
                                   state::native_work_intents_dir(service)}) {
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
    for (const fs::path& file : {service.daemon_file, service.device_id_file, state::writer_lock_file(service)}) {
        EXPECT_EQ(mode_of(file), 0600u) << file;
    }
    fresh.send_signal(SIGTERM);
    ASSERT_EQ(fresh.wait_for_exit(), 0);

    // The records, prompts and logs of work.
    start();
    ASSERT_EQ(send("POST", "/queue", R"({"prompt":"p"})").status, 201);
    const json::Value run = run_to_end("exit:0");
    ASSERT_TRUE(run.is_object());
    const std::string id = run.at("id").get<std::string>();
    // The run's record and log, the dataset's server and telemetry logs, and every file in the
    // queue folder.
    std::vector<fs::path> files{m_dataset.runs_dir / (id + ".json"), m_dataset.runs_dir / (id + ".log"),
                                m_dataset.server_log, m_dataset.telemetry_file};
    for (const auto& entry : fs::directory_iterator(m_dataset.queue_dir)) files.push_back(entry.path());
    for (const fs::path& file : files) EXPECT_EQ(mode_of(file), 0600u) << file;
}

}  // namespace
}  // namespace zorla::daemon
