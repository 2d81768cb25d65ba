// The cost of listing the work at size, on the real daemon:
//
//  * GET /status of a dataset that holds 10,000 run files and 1,000 queue
//    files, the route a client polling the status calls, against the floor
//    of asking the file system for the version of every one of those files
//    (`find <folders> -printf '%s %T@\n'`, as a separate program, and the
//    same listing and stat calls made in this process). The three are timed
//    alternately, request by request, so they share the machine's load.
//  * POST /queue with 20,000 items queued against POST /queue with an
//    empty queue, two daemons posted to alternately.
//  * The daemon's resident size after repeated GET /queue, GET /runs and
//    GET /status over 10,000 queue items (each with a prompt of about 6 KB)
//    and 2,000 runs: what the listings leave held.
//
// Every daemon runs as its own process on an ephemeral port with its own
// state directory; every request is a new connection, as clients make them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "records/run_record.hpp"
#include "common/dataset_daemon.hpp"
#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/ownership_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Each count sizes the files written before a daemon starts, and print_summary and
// measure_listing_memory print the same constants, so the reported sizes match what was written.
constexpr int k_run_files = 10'000;
constexpr int k_queue_files = 1'000;
constexpr int k_large_queue = 20'000;
constexpr int k_listed_queue = 10'000;
constexpr int k_listed_runs = 2'000;
constexpr int k_listing_rounds = 20;

// Passed to posix_spawnp, so find inherits this process's environment, including the PATH that the
// p variant searches to locate it.
extern "C" char** environ;

// Uses the monotonic clock, so a wall-clock adjustment during a request cannot bend a sample.
double milliseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(const std::vector<double>& samples) { return zorla::bench::quantile(samples, 0.5); }

// One RunRecord is reused for every file; only id, status, log path and timestamps change per
// index, so the files differ in those fields alone.
void write_runs(const fs::path& runs_dir, int count = k_run_files) {
    zorla::records::RunRecord run;
    run.prompt = "summarise the open pull requests of the week";
    run.workspace = "/home/maker/work/zorla";
    run.agent_id = "agent-7";
    run.harness = "varnholt";
    run.command = {"varnholt", "--prompt", run.prompt, "--path", *run.workspace};
    run.exit_code = 0;
    run.daemon_instance_id = "1:unix-ms:1";
    for (int index = 0; index < count; ++index) {
        run.id = "unix-ms-1765000000000-" + std::to_string(index);
        // Every tenth index (0, 10, 20, …) is failed, so the default 10,000 files hold 1,000
        // failed and 9,000 completed runs.
        run.status = index % 10 == 0 ? "failed" : "completed";
        run.log_path = (runs_dir / (run.id + ".log")).string();
        // The index is added to a fixed millisecond base, so each record's timestamp is distinct
        // and rises with the index; started and completed are set equal to it.
        run.created_at = "unix-ms:" + std::to_string(1'765'000'000'000LL + index);
        run.started_at = run.created_at;
        run.completed_at = run.created_at;
        std::string text;
        // The record is serialized pretty, a newline is appended, and the file is named after its
        // id with a .json suffix.
        zorla::records::serialize_run_record(run, text, zorla::json::Style::pretty);
        text += '\n';
        zorla::testing::write_file(runs_dir / (run.id + ".json"), text);
    }
}

// The queue files are built as raw JSON text; the prompt pieces hold no quote or backslash, so the
// text needs no escaping.
void write_queue(const fs::path& queue_dir, int count = k_queue_files, std::size_t prompt_bytes = 0) {
    for (int index = 0; index < count; ++index) {
        const std::string id = "unix-ms-1765000000000-q" + std::to_string(index);
        std::string prompt = "triage issue " + std::to_string(index);
        while (prompt.size() < prompt_bytes) prompt += " and say what broke, where, and how to mend it";
        // The padded prompt is followed by the item's timestamp digits, so every prompt is
        // distinct; with prompt_bytes 6000 the padding stops at the first clause that reaches 6000
        // characters.
        const std::string text = "{\n  \"id\": \"" + id + "\",\n  \"status\": \"queued\",\n  \"prompt\": \"" + prompt +
                                 std::to_string(1'765'000'000'000LL + index) +
                                 "\",\n  \"scheduledFor\": null,\n  \"workspace\": null\n}\n";
        // With prompt_bytes 0 the loop above adds nothing, and the prompt is just the triage line
        // plus the digits.
        zorla::testing::write_file(queue_dir / (id + ".json"), text);
    }
}

using zorla::bench::DatasetDaemon;

// Made and ended by main: the daemons must be stopped and their folders
// removed before the program's statics go.
std::unique_ptr<DatasetDaemon> g_status_daemon;
// The large-queue and empty-queue daemons are posted to alternately by the enqueue benchmark; the
// listing daemon serves only measure_listing_memory after all benchmarks.
std::unique_ptr<DatasetDaemon> g_large_queue_daemon;
std::unique_ptr<DatasetDaemon> g_empty_queue_daemon;
std::unique_ptr<DatasetDaemon> g_listing_daemon;

// The benchmarks never clear these vectors, so every sample taken in this process counts toward
// the medians printed in the counters and the summary.
std::vector<double> g_status_ms;
std::vector<double> g_find_ms;
std::vector<double> g_stat_ms;
std::vector<double> g_large_enqueue_ms;
std::vector<double> g_empty_enqueue_ms;

/// `find <folders> -printf '%s %T@\n'` with its output thrown away.
bool run_find(const std::vector<fs::path>& folders) {
    // args owns the strings and argv points into them, so args must live until posix_spawnp
    // returns.
    std::vector<std::string> args{"find"};
    for (const auto& folder : folders) args.push_back(folder.string());
    args.insert(args.end(), {"-printf", "%s %T@\n"});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output goes to /dev/null; find's error output still reaches this process's
    // stderr.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp returns an error number rather than -1; on any nonzero value the child was not
    // started, and there is nothing to wait for.
    const int spawned = ::posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A signal or a nonzero exit, for example an unreadable folder, counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// Lists the folders and stats every entry, in this process.
std::size_t stat_every_file(const std::vector<fs::path>& folders) {
    // A folder that cannot be opened is skipped without error.
    std::size_t count = 0;
    for (const auto& folder : folders) {
        DIR* listing = ::opendir(folder.c_str());
        if (listing == nullptr) continue;
        while (const dirent* entry = ::readdir(listing)) {
            struct stat file {};
            // fstatat relative to the open directory avoids building full paths; flag 0 follows
            // symlinks. The entries . and .. are stat'ed too, and the count feeds DoNotOptimize.
            if (::fstatat(::dirfd(listing), entry->d_name, &file, 0) == 0) count += file.st_size > 0 ? 1 : 0;
        }
        ::closedir(listing);
    }
    return count;
}

void BM_StatusWithTenThousandRunsAgainstStatFloor(benchmark::State& state) {
    const DatasetDaemon& status = *g_status_daemon;
    // The request text is built once, outside the timed sections.
    const std::string request = status.request("GET", "/status");
    const std::vector<fs::path> folders{status.ownership.state_dir / "runs", status.ownership.state_dir / "queue"};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto exchange = zorla::testing::http_exchange(status.port, request);
        // The status time is recorded before the 200 check, so a failed request still leaves its
        // sample in g_status_ms.
        g_status_ms.push_back(milliseconds_since(start));
        if (!exchange.received.starts_with("HTTP/1.1 200 OK\r\n")) {
            state.SkipWithError("GET /status did not answer 200");
            break;
        }
        // This is the size of the whole response, headers included, from the last iteration.
        bytes = exchange.received.size();

        start = std::chrono::steady_clock::now();
        if (!run_find(folders)) {
            state.SkipWithError("find failed");
            break;
        }
        g_find_ms.push_back(milliseconds_since(start));

        start = std::chrono::steady_clock::now();
        // DoNotOptimize keeps the stat loop's result live, so the compiler cannot drop the calls.
        benchmark::DoNotOptimize(stat_every_file(folders));
        g_stat_ms.push_back(milliseconds_since(start));
    }
    // Each counter is the median of all samples gathered so far, not just this run's iterations.
    state.counters["answer_bytes"] = static_cast<double>(bytes);
    state.counters["status_ms"] = median(g_status_ms);
    state.counters["find_ms"] = median(g_find_ms);
    state.counters["stat_ms"] = median(g_stat_ms);
}
// Forty iterations give forty samples each of status, find and in-process stat, taken in that
// order each time.
BENCHMARK(BM_StatusWithTenThousandRunsAgainstStatFloor)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_EnqueueAtTwentyThousandAgainstEmpty(benchmark::State& state) {
    const std::string body = R"({"prompt":"triage the new issue","workspace":"/home/maker/work/zorla"})";
    // Each iteration posts once to the large-queue daemon and then once to the empty one, so the
    // two share load.
    for (auto _ : state) {
        const std::pair<const DatasetDaemon*, std::vector<double>*> alternately[] = {
            {g_large_queue_daemon.get(), &g_large_enqueue_ms},
            {g_empty_queue_daemon.get(), &g_empty_enqueue_ms},
        };
        for (const auto& [daemon, samples] : alternately) {
            const auto start = std::chrono::steady_clock::now();
            auto exchange = zorla::testing::http_exchange(daemon->port, daemon->request("POST", "/queue", body));
            samples->push_back(milliseconds_since(start));
            if (!exchange.received.starts_with("HTTP/1.1 201 ")) {
                state.SkipWithError(("POST /queue did not answer 201: " + exchange.received).c_str());
                // return leaves both loops at once; the counters below are then not set.
                return;
            }
        }
    }
    state.counters["large_ms"] = median(g_large_enqueue_ms);
    state.counters["empty_ms"] = median(g_empty_enqueue_ms);
}
BENCHMARK(BM_EnqueueAtTwentyThousandAgainstEmpty)->Unit(benchmark::kMillisecond)->Iterations(200);

/// Resident size of a process in MiB: now (VmRSS) and at its peak (VmHWM).
std::pair<double, double> resident_mib(pid_t pid) {
    std::pair<double, double> resident{0.0, 0.0};
    // A missing /proc entry, such as a process that has exited, yields {0, 0}.
    FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (file == nullptr) return resident;
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        double kib = 0.0;
        // The values are in kB; dividing by 1024 gives MiB, so 51200 kB becomes 50.0.
        if (std::sscanf(line, "VmRSS: %lf", &kib) == 1) resident.first = kib / 1024.0;
        if (std::sscanf(line, "VmHWM: %lf", &kib) == 1) resident.second = kib / 1024.0;
    }
    std::fclose(file);
    return resident;
}

/// The daemon's resident size before the listings, after rounds of each
/// listing alone, and after rounds of all three in turn.
void measure_listing_memory() {
    DatasetDaemon& daemon = *g_listing_daemon;
    const pid_t pid = daemon.daemon->pid();
    const auto before = resident_mib(pid);
    std::printf("  resident size with %d queue items (prompts of 6 KB) and %d runs: %.1f MiB before the listings",
                k_listed_queue, k_listed_runs, before.first);
    // Sends k_listing_rounds passes over the given paths, then reads the daemon's size. An answer
    // under 20 bytes is reported but does not stop the rounds.
    auto rounds = [&](const std::vector<const char*>& paths) {
        for (int round = 0; round < k_listing_rounds; ++round) {
            for (const char* path : paths) {
                const auto exchange = zorla::testing::http_exchange(daemon.port, daemon.request("GET", path));
                if (exchange.received.size() < 20) std::fprintf(stderr, "GET %s: no answer\n", path);
            }
        }
        return resident_mib(pid);
    };
    // The readings are cumulative: each is taken after all earlier rounds, so growth shown after
    // /queue includes what /status and /runs left held.
    for (const char* path : {"/status", "/runs", "/queue"}) {
        std::printf(", %.1f MiB after %d of GET %s", rounds({path}).first, k_listing_rounds, path);
    }
    // 20 rounds of three paths, 60 requests; VmHWM is the peak over the daemon's whole life,
    // startup included.
    const auto after = rounds({"/queue", "/runs", "/status"});
    std::printf(", %.1f MiB after %d rounds of all three (peak %.1f MiB)\n", after.first, k_listing_rounds,
                after.second);
}

void print_summary() {
    double load[3] = {0.0, 0.0, 0.0};
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        // If parsing fails, all three load figures are reset to zero.
        if (std::fscanf(file, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = load[1] = load[2] = 0.0;
        std::fclose(file);
    }
    std::printf("\nSummary (medians; load average %.2f %.2f %.2f)\n", load[0], load[1], load[2]);
    if (!g_status_ms.empty()) {
        const double status = median(g_status_ms);
        const double find = median(g_find_ms);
        const double stat = median(g_stat_ms);
        std::printf("  GET /status with %d run files and %d queue files: %.2f ms (%zu requests, a new connection each)\n",
                    k_run_files, k_queue_files, status, g_status_ms.size());
        // The %% pairs print literal percent signs, so find's format appears as written.
        std::printf("  floor, find -printf '%%s %%T@' over the same folders: %.2f ms; the same stat calls in process: "
                    "%.2f ms\n",
                    find, stat);
        // A zero divisor prints 0.00x instead of dividing; for example, status 12 ms against find
        // 8 ms prints 1.50x.
        std::printf("  status / find: %.2fx (target <= 1.0); status / in-process stat: %.2fx\n",
                    find > 0 ? status / find : 0.0, stat > 0 ? status / stat : 0.0);
    }
    if (!g_large_enqueue_ms.empty()) {
        const double large = median(g_large_enqueue_ms);
        const double empty = median(g_empty_enqueue_ms);
        std::printf("  POST /queue with %d items queued: %.2f ms; with an empty queue: %.2f ms; ratio %.2fx "
                    "(target <= 2.0; %zu each, alternately)\n",
                    k_large_queue, large, empty, empty > 0 ? large / empty : 0.0, g_large_enqueue_ms.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    g_status_daemon = std::make_unique<DatasetDaemon>();
    g_large_queue_daemon = std::make_unique<DatasetDaemon>();
    g_empty_queue_daemon = std::make_unique<DatasetDaemon>();
    g_listing_daemon = std::make_unique<DatasetDaemon>();
    // && stops at the first daemon that fails to start, and the daemons after it are never
    // started. Each lambda fills the daemon's state directory.
    const bool started =
        g_status_daemon->start("status",
                               [](const fs::path& state_dir) {
                                   write_runs(state_dir / "runs");
                                   write_queue(state_dir / "queue");
                               }) &&
        g_large_queue_daemon->start("large-queue",
                                    [](const fs::path& state_dir) { write_queue(state_dir / "queue", k_large_queue); }) &&
        g_empty_queue_daemon->start("empty-queue", [](const fs::path&) {}) &&
        g_listing_daemon->start("listings", [](const fs::path& state_dir) {
            write_runs(state_dir / "runs", k_listed_runs);
            write_queue(state_dir / "queue", k_listed_queue, 6000);
        });
    if (started) {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        // The summary and the memory rounds come after every timed benchmark, so the listing
        // requests never load the machine during a measurement.
        print_summary();
        measure_listing_memory();
    }
    // Runs even when start failed, so any daemons already started are stopped; they are released
    // in the reverse order of creation.
    g_listing_daemon.reset();
    g_empty_queue_daemon.reset();
    g_large_queue_daemon.reset();
    g_status_daemon.reset();
    return started ? 0 : 1;
}
