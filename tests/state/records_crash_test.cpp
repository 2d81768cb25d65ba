// A writer of daemon.json killed at any moment must leave a whole record
// behind, and readers running beside it must only ever see whole records.

#include "state/records.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zorla::state {
namespace {

namespace fs = std::filesystem;

/// A started record-writer-loop with its standard output on a pipe, and
/// nothing of the test's environment but the sanitizers' options.
std::unique_ptr<testing::Child> start_writer(const fs::path& root) {
    testing::ChildOptions options;
    options.input = testing::ChildStream::null_device();
    options.exact_environment.emplace();
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            options.exact_environment->push_back(std::string(name) + "=" + value);
        }
    }
    return std::make_unique<testing::Child>(
        std::vector<std::string>{testing::program_path("record-writer-loop"), root.string()}, options);
}

/// Kills and reaps the writer; gives how it ended.
std::string kill_writer(testing::Child& writer) {
    if (!writer.started()) return "not started";
    writer.signal(SIGKILL);
    const int status = writer.wait_to_end();
    if (const auto ended_by = writer.end_signal()) return "signal " + std::to_string(*ended_by);
    return "exit " + std::to_string(status);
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
        const auto writer = start_writer(layout.root);
        ASSERT_GT(writer->pid(), 1);
        // "ready": the first record is in place.
        if (writer->read_line(std::chrono::seconds(30)) != "ready\n") {
            ADD_FAILURE() << "the writer did not report ready; it ended with " << kill_writer(*writer);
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
        EXPECT_EQ(kill_writer(*writer), "signal " + std::to_string(SIGKILL));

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
