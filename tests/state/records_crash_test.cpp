// A writer of daemon.json killed at any moment must leave a whole record
// behind, and readers running beside it must only ever see whole records.

#include "state/records.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zorla::state {
namespace {

namespace fs = std::filesystem;

/// A started record-writer-loop with its standard output on a pipe.
struct Writer {
    pid_t pid = -1;
    int out = -1;
};

Writer start_writer(const fs::path& root) {
    Writer writer;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed: " << errno;
        return writer;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);

    std::vector<std::string> args = {testing::program_path("record-writer-loop"), root.string()};
    std::vector<std::string> environment;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> arg_pointers;
    for (auto& arg : args) arg_pointers.push_back(arg.data());
    arg_pointers.push_back(nullptr);
    std::vector<char*> env_pointers;
    for (auto& entry : environment) env_pointers.push_back(entry.data());
    env_pointers.push_back(nullptr);

    const int spawned =
        ::posix_spawn(&writer.pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << args[0] << ": " << Error::os(spawned).to_string();
        ::close(pipe_fds[0]);
        writer.pid = -1;
        return writer;
    }
    writer.out = pipe_fds[0];
    return writer;
}

/// Waits for the writer's "ready" line: the first record is in place.
bool wait_until_ready(const Writer& writer) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (received.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fd{writer.out, POLLIN, 0};
        const int polled = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        char buffer[64];
        const ssize_t n = ::read(writer.out, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received == "ready\n";
}

/// Kills and reaps the writer; gives how it ended.
std::string kill_writer(Writer& writer) {
    std::string ending = "not started";
    // Only our own unreaped child, never a pid <= 1.
    if (writer.pid > 1) {
        ::kill(writer.pid, SIGKILL);
        int status = 0;
        while (::waitpid(writer.pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFSIGNALED(status)) {
            ending = "signal " + std::to_string(WTERMSIG(status));
        } else {
            ending = "exit " + std::to_string(WEXITSTATUS(status));
        }
    }
    if (writer.out >= 0) ::close(writer.out);
    writer = Writer{};
    return ending;
}

/// Empty when the read gave a whole, self-consistent record of the writer
/// loop; otherwise what was wrong.
std::string check_whole_record(const StateLayout& layout) {
    const auto read = read_daemon_record(layout);
    if (!read.ok()) return "read failed: " + read.error().to_string();
    if (!read->has_value()) return "no record";
    const records::DaemonRecord& record = **read;
    if (record.host.empty() || record.host.find_first_not_of('h') != std::string::npos) return "torn host";
    if (record.port != record.pid % 65536) return "port of another record";
    if (record.url != "http://" + record.host + ":" + std::to_string(record.port)) return "url of another record";
    if (record.started_at != "unix-ms:" + std::to_string(record.pid)) return "startedAt of another record";
    if (record.accepting_work != (record.pid % 2 == 0)) return "acceptingWork of another record";
    if (record.drain_requested_at.has_value() != (record.pid % 3 == 0)) return "drainRequestedAt of another record";
    return {};
}

TEST(DaemonRecordCrash, KilledWriterAlwaysLeavesAWholeRecord) {
    testing::TempDir dir;
    const StateLayout layout = state_layout_for_root(dir / "state");
    // Fixed, so a failure can be replayed; the delays only move where the
    // kill lands, the checks never depend on them.
    constexpr std::uint32_t k_seed = 20240611;
    constexpr int k_rounds = 12;
    std::mt19937 random(k_seed);
    std::uniform_int_distribution<int> reads_before_kill(0, 40);
    std::uniform_int_distribution<int> delay_us(0, 3000);

    for (int round = 0; round < k_rounds; ++round) {
        SCOPED_TRACE("seed " + std::to_string(k_seed) + " round " + std::to_string(round));
        Writer writer = start_writer(layout.root);
        ASSERT_GT(writer.pid, 1);
        if (!wait_until_ready(writer)) {
            ADD_FAILURE() << "the writer did not report ready; it ended with " << kill_writer(writer);
            return;
        }

        ::testing::internal::CaptureStderr();
        // Readers beside the running writer.
        const int reads = reads_before_kill(random);
        for (int i = 0; i < reads; ++i) {
            const std::string problem = check_whole_record(layout);
            EXPECT_EQ(problem, "") << "read " << i << " while writing";
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        EXPECT_EQ(kill_writer(writer), "signal " + std::to_string(SIGKILL));

        EXPECT_EQ(check_whole_record(layout), "") << "after the kill";
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no read may meet an unreadable record";

        struct stat info {};
        ASSERT_EQ(::lstat(layout.daemon_file.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
    }

    // A killed writer may leave its temporary; never more than one per kill,
    // and never under any name but a temporary one.
    int leftovers = 0;
    for (const auto& entry : fs::directory_iterator(layout.root)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("daemon.json.tmp.", 0) == 0) {
            ++leftovers;
            continue;
        }
        EXPECT_TRUE(name == "daemon.json" || name == "bin" || name == "queue" || name == "runs") << name;
    }
    EXPECT_LE(leftovers, k_rounds);
}

}  // namespace
}  // namespace zorla::state
