// The work queue's speed, measured on the real programs:
//
//  * POST /runs until the harness runs: the daemon answers, its run task
//    starts the job supervisor, the launcher and the harness (three process
//    starts). The peer is a bare posix_spawn of the same harness. The start
//    time is what the harness itself wrote (`date +%s%N`), so both latencies
//    end at the same point: the harness shell got as far as its first word.
//  * 50 runs posted at once each settle with their own status and exit code.
//  * Draining a job whose group holds 50 sleeping processes: from the
//    terminate line to the supervisor's "drained" answer.
//
// Every daemon runs as its own process on an ephemeral port with its own
// signed-in state directory; every request is a new connection.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/dataset_daemon.hpp"
#include "json/reader.hpp"
#include "platform/child_process.hpp"
#include "support/child.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/owned_jobs.hpp"
#include "support/ownership_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorla::testing::DaemonProcess;
using zorla::bench::quantile;
using zorla::testing::TempDir;

constexpr int k_latency_samples = 200;
constexpr int k_concurrent_runs = 50;
constexpr int k_group_sleepers = 50;
constexpr int k_drain_repetitions = 15;

std::int64_t realtime_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

/// Waits (polling every millisecond, up to `limit`) until the harness wrote
/// its start time to `file`; the time in nanoseconds since 1970.
std::optional<std::int64_t> wait_for_start_time(const fs::path& file, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // `date` writes its line in one go, but the file exists (empty) from
        // the moment the shell opened it.
        const std::string text = zorla::testing::read_file(file);
        if (!text.empty() && text.back() == '\n') return std::stoll(text);
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
}

std::string harness_program() { return zorla::testing::fake_harness(); }

struct HttpAnswer {
    int status = 0;
    std::string body;
};

/// A signed-in state directory and the real daemon on it, with the fake
/// harness as the maker's agent CLI.
struct DaemonFixture : zorla::bench::DatasetDaemon {
    bool start() {
        return DatasetDaemon::start("daemon", [](const fs::path&) {}, {{"VARNHOLT_ZORLA_VARNHOLT_BIN", harness_program()}});
    }

    HttpAnswer send(const std::string& method, const std::string& path, const std::string& body = {}) const {
        const auto exchange = zorla::testing::http_exchange(port, request(method, path, body));
        HttpAnswer answer;
        if (exchange.received.size() < 12 || !exchange.received.starts_with("HTTP/1.1 ")) return answer;
        answer.status = std::stoi(exchange.received.substr(9, 3));
        const auto end = exchange.received.find("\r\n\r\n");
        if (end != std::string::npos) answer.body = exchange.received.substr(end + 4);
        return answer;
    }

    /// POST /runs with `prompt`; the run's id, or empty when it was not
    /// accepted.
    std::string post_run(const std::string& prompt) const {
        const zorla::json::Value body{{"prompt", prompt}, {"agentId", "bench"}};
        const HttpAnswer answer = send("POST", "/runs", body.dump());
        if (answer.status != 202) {
            std::cerr << "runs bench: POST /runs answered " << answer.status << ": " << answer.body << '\n';
            return {};
        }
        return zorla::json::Value::parse(answer.body).at("id").get<std::string>();
    }

    /// Polls GET /runs/<id> until the run has a final status; the run then,
    /// or null when it did not settle within `limit`.
    zorla::json::Value wait_until_settled(const std::string& id, std::chrono::milliseconds limit = 60s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const HttpAnswer found = send("GET", "/runs/" + id);
            if (found.status == 200) {
                zorla::json::Value run = zorla::json::Value::parse(found.body);
                const std::string status = run.at("status").get<std::string>();
                if (status != "queued" && status != "running") return run;
            }
            if (std::chrono::steady_clock::now() >= deadline) return nullptr;
            std::this_thread::sleep_for(2ms);
        }
    }
};

// Made and ended by main: the daemons must be stopped and their folders
// removed before the program's statics (the test library's among them) go.
std::unique_ptr<DaemonFixture> g_latency_daemon;
std::unique_ptr<DaemonFixture> g_concurrency_daemon;

std::vector<double> g_daemon_latency_ms;
std::vector<double> g_spawn_latency_ms;
std::vector<double> g_settle_ms;
std::vector<double> g_drain_ms;

void report_quantiles(benchmark::State& state, const std::vector<double>& samples_ms) {
    state.counters["p50_ms"] = quantile(samples_ms, 0.50);
    state.counters["p99_ms"] = quantile(samples_ms, 0.99);
    state.counters["max_ms"] = samples_ms.empty() ? 0.0 : *std::max_element(samples_ms.begin(), samples_ms.end());
}

// ---- POST /runs until the harness starts ----------------------------------------------

void BM_PostRunUntilHarnessStarts(benchmark::State& state) {
    DaemonFixture& daemon = *g_latency_daemon;
    g_daemon_latency_ms.clear();
    int sample = 0;
    for (auto _ : state) {
        const fs::path started = daemon.dir / ("started-" + std::to_string(sample++));
        const std::string prompt = "started:" + started.string() + " exit:0";
        const std::int64_t sent = realtime_ns();
        const std::string id = daemon.post_run(prompt);
        if (id.empty()) {
            state.SkipWithError("POST /runs was not accepted");
            break;
        }
        const auto start_time = wait_for_start_time(started);
        if (!start_time) {
            state.SkipWithError("the harness did not record its start");
            break;
        }
        const double latency_ms = static_cast<double>(*start_time - sent) / 1e6;
        g_daemon_latency_ms.push_back(latency_ms);
        state.SetIterationTime(latency_ms / 1e3);
        // The next sample starts on a quiet daemon.
        const zorla::json::Value run = daemon.wait_until_settled(id);
        if (!run.is_object() || run.at("status") != "completed") {
            state.SkipWithError(("run " + id + " did not complete: " + run.dump()).c_str());
            break;
        }
    }
    report_quantiles(state, g_daemon_latency_ms);
}
BENCHMARK(BM_PostRunUntilHarnessStarts)
    ->Iterations(k_latency_samples)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

/// The peer: the same harness with the same arguments, started by one
/// posix_spawn with its output in a log file, then reaped.
void BM_SpawnUntilHarnessStarts(benchmark::State& state) {
    TempDir dir;
    const std::string program = harness_program();
    g_spawn_latency_ms.clear();
    int sample = 0;
    for (auto _ : state) {
        const fs::path started = dir / ("started-" + std::to_string(sample));
        const fs::path log = dir / ("run-" + std::to_string(sample) + ".log");
        ++sample;
        std::vector<std::string> args{program, "--prompt", "started:" + started.string() + " exit:0"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);

        const int out = ::open(log.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        // The same start the daemon gives a child: default signals, empty mask.
        zorla::platform::SpawnSetup setup;
        (void)setup.init();
        posix_spawn_file_actions_adddup2(&setup.actions, out, 1);
        posix_spawn_file_actions_adddup2(&setup.actions, out, 2);

        pid_t pid = 0;
        const std::int64_t spawned = realtime_ns();
        const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
        ::close(out);
        if (rc != 0) {
            state.SkipWithError("posix_spawn of the harness failed");
            break;
        }
        const auto start_time = wait_for_start_time(started);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!start_time) {
            state.SkipWithError("the harness did not record its start");
            break;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the harness did not exit with 0");
            break;
        }
        const double latency_ms = static_cast<double>(*start_time - spawned) / 1e6;
        g_spawn_latency_ms.push_back(latency_ms);
        state.SetIterationTime(latency_ms / 1e3);
    }
    report_quantiles(state, g_spawn_latency_ms);
}
BENCHMARK(BM_SpawnUntilHarnessStarts)->Iterations(k_latency_samples)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- 50 runs at once --------------------------------------------------------------------

/// Posts 50 runs back to back, the exit code of each its index modulo 4, and
/// polls GET /runs until all of them are final. The time is from the first
/// POST to the poll that saw the last one settle; every run must show its
/// own status and exit code.
void BM_FiftyRunsSettle(benchmark::State& state) {
    DaemonFixture& daemon = *g_concurrency_daemon;
    g_settle_ms.clear();
    for (auto _ : state) {
        std::map<std::string, int> expected;  // id -> exit code
        const auto first_post = std::chrono::steady_clock::now();
        for (int index = 0; index < k_concurrent_runs; ++index) {
            const int code = index % 4;
            const std::string id = daemon.post_run("exit:" + std::to_string(code));
            if (id.empty()) break;
            expected[id] = code;
        }
        if (expected.size() != static_cast<std::size_t>(k_concurrent_runs)) {
            state.SkipWithError("a POST /runs was not accepted");
            break;
        }

        std::map<std::string, zorla::json::Value> settled;
        const auto deadline = first_post + 120s;
        while (settled.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
            const HttpAnswer listed = daemon.send("GET", "/runs");
            if (listed.status == 200) {
                const zorla::json::Value runs = zorla::json::Value::parse(listed.body).at("runs");
                for (const auto& run : runs) {
                    const std::string id = run.at("id").get<std::string>();
                    const std::string status = run.at("status").get<std::string>();
                    if (expected.contains(id) && status != "queued" && status != "running") settled[id] = run;
                }
            }
            if (settled.size() < expected.size()) std::this_thread::sleep_for(5ms);
        }
        const auto all_settled = std::chrono::steady_clock::now();
        if (settled.size() != expected.size()) {
            state.SkipWithError(("only " + std::to_string(settled.size()) + " of " +
                                 std::to_string(expected.size()) + " runs settled within 120 s")
                                    .c_str());
            break;
        }

        std::string mismatch;
        for (const auto& [id, code] : expected) {
            const zorla::json::Value& run = settled.at(id);
            const std::string want_status = code == 0 ? "completed" : "failed";
            const std::string want_prompt = "exit:" + std::to_string(code);
            if (run.at("status") != want_status || !run.contains("exitCode") || run.at("exitCode") != code ||
                run.at("prompt") != want_prompt) {
                mismatch = "run " + id + " expected " + want_status + " with exit code " + std::to_string(code) +
                           ", got " + run.dump();
                break;
            }
        }
        if (!mismatch.empty()) {
            state.SkipWithError(mismatch.c_str());
            break;
        }
        const double elapsed_ms = std::chrono::duration<double, std::milli>(all_settled - first_post).count();
        g_settle_ms.push_back(elapsed_ms);
        state.SetIterationTime(elapsed_ms / 1e3);
    }
    report_quantiles(state, g_settle_ms);
}
BENCHMARK(BM_FiftyRunsSettle)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- draining a 50-process group ----------------------------------------------------------

/// The live (non-zombie) processes whose process group is `group`.
int live_members(pid_t group) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const auto close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size()) continue;
        std::istringstream fields(text.substr(close + 2));
        char process_state = 0;
        long parent = 0;
        long pgrp = 0;
        if (fields >> process_state >> parent >> pgrp && pgrp == group && process_state != 'Z') ++count;
    }
    return count;
}

/// Kills what is left of a group when a repetition ends early.
struct GroupGuard {
    pid_t group = 0;
    ~GroupGuard() {
        if (group > 1 && live_members(group) > 0) ::kill(-group, SIGKILL);
    }
};

void BM_DrainFiftyProcessJob(benchmark::State& state) {
    using zorla::testing::attached_line;
    using zorla::testing::Child;
    using zorla::testing::ChildOptions;
    using zorla::testing::ChildStream;
    using zorla::testing::daemon_program;
    using zorla::testing::eventually;
    using zorla::testing::fresh_job_name;
    using zorla::testing::k_drained;
    using zorla::testing::k_ready;
    using zorla::testing::pipe_of;
    using zorla::testing::start_supervisor;
    g_drain_ms.clear();
    const std::string workload =
        "i=0; while [ $i -lt " + std::to_string(k_group_sleepers) + " ]; do sleep 300 & i=$((i+1)); done; wait";
    for (auto _ : state) {
        TempDir dir;
        const std::string job = fresh_job_name();
        auto supervisor = start_supervisor(job, dir / "run.drained", dir / "supervisor.err");
        if (supervisor->read_line() != k_ready) {
            state.SkipWithError(("the supervisor is not ready: " + supervisor->error_text()).c_str());
            break;
        }
        ChildOptions options;
        options.output = ChildStream::file(dir / "run.log");
        options.error = ChildStream::file(dir / "run.log.err");
        options.environment["VARNHOLT_ZORLA_WIN_JOB_PIPE"] = pipe_of(job);
        Child launcher({daemon_program(), "--ownership-launch", "/bin/sh", "-c", workload}, options);
        GroupGuard guard{launcher.pid()};
        if (supervisor->read_line() != attached_line(launcher.pid())) {
            state.SkipWithError(("the launcher was not attached: " + launcher.error_text()).c_str());
            break;
        }
        launcher.write("start\n");
        launcher.close_input();
        if (!eventually([&] { return live_members(launcher.pid()) >= k_group_sleepers + 1; }, 20s)) {
            state.SkipWithError(("the group did not fill up: " + std::to_string(live_members(launcher.pid())) +
                                 " live members; " + launcher.error_text())
                                    .c_str());
            break;
        }

        const auto asked = std::chrono::steady_clock::now();
        supervisor->write("{\"action\":\"terminate\"}\n");
        const std::string answer = supervisor->read_line(20s);
        const auto drained = std::chrono::steady_clock::now();
        if (answer != k_drained) {
            state.SkipWithError(("the supervisor answered " + answer + supervisor->error_text()).c_str());
            break;
        }
        if (supervisor->wait() != 0 || !launcher.wait() ||
            !eventually([&] { return live_members(launcher.pid()) == 0; })) {
            state.SkipWithError("a process of the drained job survived");
            break;
        }
        const double elapsed_ms = std::chrono::duration<double, std::milli>(drained - asked).count();
        g_drain_ms.push_back(elapsed_ms);
        state.SetIterationTime(elapsed_ms / 1e3);
    }
    report_quantiles(state, g_drain_ms);
}
BENCHMARK(BM_DrainFiftyProcessJob)
    ->Iterations(k_drain_repetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void print_summary() {
    std::printf("\nSummary (CLOCK_REALTIME for run starts, monotonic clock for settle and drain)\n");
    if (!g_daemon_latency_ms.empty() && !g_spawn_latency_ms.empty()) {
        const double daemon_p50 = quantile(g_daemon_latency_ms, 0.50);
        const double spawn_p50 = quantile(g_spawn_latency_ms, 0.50);
        std::printf("  POST /runs -> harness start: median %.2f ms, p99 %.2f ms (%zu samples; target median < 30 ms)\n",
                    daemon_p50, quantile(g_daemon_latency_ms, 0.99), g_daemon_latency_ms.size());
        std::printf("  posix_spawn -> harness start: median %.2f ms, p99 %.2f ms (%zu samples)\n", spawn_p50,
                    quantile(g_spawn_latency_ms, 0.99), g_spawn_latency_ms.size());
        std::printf("  daemon / peer (median): %.2fx\n", spawn_p50 > 0 ? daemon_p50 / spawn_p50 : 0.0);
    }
    if (!g_settle_ms.empty()) {
        std::printf("  %d runs at once, all settled with their own status: median %.1f ms, max %.1f ms (%zu rounds)\n",
                    k_concurrent_runs, quantile(g_settle_ms, 0.50),
                    *std::max_element(g_settle_ms.begin(), g_settle_ms.end()), g_settle_ms.size());
    }
    if (!g_drain_ms.empty()) {
        std::printf("  drain of a %d-process job: median %.2f ms, max %.2f ms (%zu repetitions; target < 100 ms)\n",
                    k_group_sleepers + 1, quantile(g_drain_ms, 0.50),
                    *std::max_element(g_drain_ms.begin(), g_drain_ms.end()), g_drain_ms.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    g_latency_daemon = std::make_unique<DaemonFixture>();
    g_concurrency_daemon = std::make_unique<DaemonFixture>();
    const bool started = g_latency_daemon->start() && g_concurrency_daemon->start();
    if (started) {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        print_summary();
    }
    g_concurrency_daemon.reset();
    g_latency_daemon.reset();
    return started ? 0 : 1;
}
