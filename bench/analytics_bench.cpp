// The analytics service's GET /metrics, measured on the real program over a
// signed-in dataset of a large state directory (a 100 MB telemetry.jsonl of
// about 400,000 events, a 100 MB OTLP log and 10,000 runs), of a very large
// one (a 200 MB telemetry.jsonl, a 200 MB OTLP log and 20,000 queue items)
// and of a typical one (1,000 events, 100 runs). Next to it: reading the
// same files from the page cache (`cat … >/dev/null`), the floor any
// snapshot that reads its inputs whole stands on. Each state directory has a
// service process of its own, so the peak resident size the kernel keeps for
// that process (VmHWM) is the most any of its requests took.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/comparison.hpp"
#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/ownership_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "version.hpp"

namespace {

namespace fs = std::filesystem;
using zorla::testing::DaemonProcess;

// One dataset shape. `events`, `otlp_lines` and `runs` count telemetry lines, OTLP log lines and
// run files. `queue_items` counts queue files, and with 0 no queue directory is made.
struct Size {
    const char* name;
    std::size_t events;
    std::size_t otlp_lines;
    std::size_t runs;
    std::size_t queue_items = 0;
    /// When set, telemetry.jsonl and the OTLP log are written on until each
    /// holds at least this many bytes, whatever `events` and `otlp_lines` say.
    std::uint64_t log_bytes = 0;
};

// With `log_bytes` left at 0, the large and typical shapes write exact line counts. The huge shape
// sets both line counts to 0 and `log_bytes` to 200,000,000, so both logs are filled by size
// instead (see `until` in Dataset::make). It also writes 100 runs and 20,000 queue files of just
// over 4 KB each.
constexpr Size k_large{"large", 400000, 200000, 10000};
constexpr Size k_huge{"huge", 0, 0, 100, 20000, std::uint64_t{200} * 1000 * 1000};
constexpr Size k_typical{"typical", 1000, 500, 100};

std::string event_line(std::size_t n) {
    const std::string time = "unix-ms:" + std::to_string(1700000000000 + n);
    // `common` starts by closing the event name's string and ends by opening `metadata`. So each
    // case continues with its own keys and must close both the metadata and the outer object.
    const std::string common = R"(","timestamp":")" + time +
                               R"(","clientType":"daemon","surface":"daemon","version":")" ZORLA_VERSION R"(","deviceId":"device-4242-1700000000000","metadata":{)";
    switch (n % 10) {
    case 0: return R"({"event":"queue.created)" + common + R"("queueId":"unix-ms-1700000000000-)" + std::to_string(n) + R"(","queueDepth":3}})";
    case 1: return R"({"event":"queue.started)" + common + R"("runId":"run-)" + std::to_string(n) + R"(","agentId":"agent-)" + std::to_string(n % 7) + R"("}})";
    case 2: return R"({"event":"chat.message)" + common + R"("usage":{"promptTokens":)" + std::to_string(n % 900) + R"(,"completionTokens":120},"model":{"provider":"anthropic","model":"m-)" + std::to_string(n % 3) + R"("}}})";
    case 3: return R"({"event":"queue.completed)" + common + R"("runId":"run-)" + std::to_string(n) + R"(","durationMs":)" + std::to_string(n % 5000) + R"(,"tokens":)" + std::to_string(n % 4000) + "}}";
    case 4: return R"({"event":"daemon.heartbeat)" + common + R"("activeWork":2,"queueDepth":4}})";
    case 5: return R"({"event":"launcher.status)" + common + R"("command":"status","exitCode":0}})";
    case 6: return R"({"event":"queue.failed)" + common + R"("runId":"run-)" + std::to_string(n) + R"(","remoteError":"harness exited with status 1"}})";
    default: return R"({"event":"feature_flags.checked)" + common + R"("flags":["a","b","c"],"source":"remote"}})";
    }
}

// One OTLP export holding a single record. Every 50th n (including n = 0) is ERROR with severity
// 17 and carries the run id as an attribute; the rest are INFO with severity 9 and an empty
// attribute list. Six zeros are appended to the millisecond value to give nanoseconds.
std::string otlp_line(std::size_t n) {
    const bool error = n % 50 == 0;
    const std::string message = error ? "run run-" + std::to_string(n) + " failed: harness exited with status 1"
                                      : "queue item unix-ms-1700000000000-" + std::to_string(n) + " accepted";
    return R"({"resourceLogs":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"varnholt-zorla-daemon"}},{"key":"host.name","value":{"stringValue":"bench-host"}},{"key":"service.version","value":{"stringValue":")" ZORLA_VERSION R"("}}]},"scopeLogs":[{"scope":{"name":"varnholt.zorla.daemon"},"logRecords":[{"timeUnixNano":")" +
           std::to_string(1700000000000 + n) + R"(000000","observedTimeUnixNano":")" + std::to_string(1700000000000 + n) +
           R"(000000","severityNumber":)" + (error ? "17" : "9") + R"(,"severityText":")" + (error ? "ERROR" : "INFO") +
           R"(","body":{"stringValue":")" + message + R"("},"attributes":[)" +
           (error ? R"({"key":"varnholt.run.id","value":{"stringValue":"run-)" + std::to_string(n) + R"("}})" : "") +
           "]}]}]}]}";
}

// A pretty-printed run file. Status cycles through six entries by n % 6, so two of every six runs
// are completed. completedAt is 500 ms after createdAt: for n = 2, createdAt is the base plus 2000
// and completedAt the base plus 2500.
std::string run_record(std::size_t n) {
    static const char* statuses[] = {"completed", "completed", "failed", "running", "queued", "rejected"};
    const std::string created = "unix-ms:" + std::to_string(1700000000000 + n * 1000);
    return "{\n  \"id\": \"run-" + std::to_string(n) + "\",\n  \"status\": \"" + statuses[n % 6] +
           "\",\n  \"agentId\": \"agent-" + std::to_string(n % 9) + "\",\n  \"prompt\": \"Refactor module " +
           std::to_string(n) + " and add tests\",\n  \"workspace\": \"/home/user/work/project\",\n  \"command\": \"claude\",\n"
           "  \"createdAt\": \"" + created + "\",\n  \"startedAt\": \"" + created + "\",\n  \"completedAt\": \"unix-ms:" +
           std::to_string(1700000000500 + n * 1000) + "\",\n  \"exitCode\": 0\n}\n";
}

/// A queue item as the daemon writes it, with a long prompt.
std::string queue_record(std::size_t n) {
    const std::string id = "unix-ms-1700000000000-" + std::to_string(n);
    // The clause is repeated until the prompt reaches at least 4000 characters. Every fourth item
    // (n % 4 == 0) gets a scheduledFor time; the others get null.
    std::string prompt = "Rework module " + std::to_string(n) + ":";
    while (prompt.size() < 4000) prompt += " keep the public interface, add tests for every branch, and document it;";
    return "{\n  \"id\": \"" + id + "\",\n  \"status\": \"queued\",\n  \"prompt\": \"" + prompt +
           "\",\n  \"createdAt\": \"unix-ms:" + std::to_string(1700000000000 + n) + "\",\n  \"scheduledFor\": " +
           (n % 4 == 0 ? "\"unix-ms:1800000000000\"" : "null") + ",\n  \"workspace\": \"/home/user/work/project\"\n}\n";
}

/// Peak and current resident size of a process, in MiB (VmHWM, VmRSS).
struct Resident {
    double peak_mib = 0;
    double now_mib = 0;
};

// Scans /proc/<pid>/status line by line. The kernel gives VmHWM and VmRSS in kB, so dividing by
// 1024 gives MiB. A field that is missing or a file that can't be read leaves 0.
Resident resident_of(pid_t pid) {
    Resident resident;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        double kib = 0;
        // sscanf returns 1 only for a line that begins with this label followed by a number, so
        // other lines never touch the fields.
        if (std::sscanf(line.c_str(), "VmHWM: %lf", &kib) == 1) resident.peak_mib = kib / 1024;
        if (std::sscanf(line.c_str(), "VmRSS: %lf", &kib) == 1) resident.now_mib = kib / 1024;
    }
    return resident;
}

/// One signed-in state directory with its dataset and a running service.
struct Dataset {
    // `bytes` is the size of every regular file under the state directory; it is counted as the
    // work of each request. `events` and `otlp_lines` are the lines actually written, which for
    // the size-bound shape come from the writing loop rather than from Size.
    zorla::testing::TempDir dir;
    std::unique_ptr<DaemonProcess> service;
    std::uint16_t port = 0;
    std::string request;
    std::string floor_command;
    std::size_t bytes = 0;
    std::size_t events = 0;
    std::size_t otlp_lines = 0;

    // Builds the ownership fixture under `home`, writes the dataset into its state directory,
    // starts the analytics service and proves that one GET /metrics works. It returns false when
    // the fixture can't be made, the service reports no port, or the check request fails. The
    // order matters: every file is complete before the service starts, and `bytes` is summed only
    // after all writing is done.
    bool make(const Size& size) {
        const fs::path home = dir / "home";
        auto fixture = zorla::testing::make_ownership_fixture(home, {});
        if (!fixture.ok()) return false;
        const fs::path state = fixture->state_dir;
        fs::create_directories(state / "runs");
        fs::create_directories(state / "logs");
        // Writes `line(n)` for n = 0, 1, … while `more(n, written)` says so.
        auto write_lines = [](const fs::path& path, auto line, auto more) {
            std::ofstream out(path, std::ios::binary);
            std::uint64_t written = 0;
            std::size_t n = 0;
            for (; more(n, written); ++n) {
                const std::string text = line(n);
                out << text << '\n';
                // The +1 counts the newline, so `written` equals the file's size so far.
                written += text.size() + 1;
            }
            return n;
        };
        // Gives write_lines its stop rule. With `log_bytes` set, lines go on until the byte total
        // reaches it, so the last line may pass it. Otherwise exactly `count` lines are written:
        // count 3 writes n = 0, 1, 2, and write_lines returns 3.
        auto until = [&size](std::size_t count) {
            return [&size, count](std::size_t n, std::uint64_t written) {
                return size.log_bytes > 0 ? written < size.log_bytes : n < count;
            };
        };
        events = write_lines(state / "telemetry.jsonl", event_line, until(size.events));
        otlp_lines = write_lines(state / "logs" / "daemon.otlp.jsonl", otlp_line, until(size.otlp_lines));
        for (std::size_t n = 0; n < size.runs; ++n) {
            std::ofstream(state / "runs" / ("run-" + std::to_string(n) + ".json"), std::ios::binary) << run_record(n);
        }
        if (size.queue_items > 0) fs::create_directories(state / "queue");
        for (std::size_t n = 0; n < size.queue_items; ++n) {
            std::ofstream(state / "queue" / ("unix-ms-1700000000000-" + std::to_string(n) + ".json"), std::ios::binary)
                << queue_record(n);
        }
        // This total also includes any files the fixture itself placed in the state directory.
        for (const auto& entry : fs::recursive_directory_iterator(state)) {
            if (entry.is_regular_file()) bytes += entry.file_size();
        }
        // One shell reads both logs and every run and queue file into /dev/null, with all output
        // discarded. The final `true` keeps the exit status 0 even when find meets a missing
        // directory, such as queue for the large and typical shapes.
        floor_command = "{ cat '" + (state / "telemetry.jsonl").string() + "' '" +
                        (state / "logs" / "daemon.otlp.jsonl").string() + "'; find '" + state.string() + "/runs' '" +
                        state.string() + "/queue' -name '*.json' -exec cat {} +; } > /dev/null 2>&1; true";
        // `--port 0` lets the kernel choose a free port, and wait_until_analytics_serving reports
        // the bound one. The environment variable points the service at the fixture's user config.
        service = std::make_unique<DaemonProcess>("varnholt-zorla-analytics", home,
                                                  std::vector<std::string>{"--port", "0"}, dir.path(), size.name,
                                                  std::map<std::string, std::string>{
                                                      {"VARNHOLT_USER_CONFIG_PATH", fixture->user_config_path.string()}});
        const auto bound = service->wait_until_analytics_serving();
        if (!bound) return false;
        port = *bound;
        // The request is built once, with the fixture's generation in the context header, and the
        // same bytes are sent on every timed iteration.
        request = "GET /metrics HTTP/1.1\r\nx-zorla-context: " + fixture->generation + "\r\n\r\n";
        // The answer must carry the dataset, or the measurement means nothing.
        const auto answer = zorla::testing::parse_http_answer(zorla::testing::http_exchange(port, request).received);
        // A 200 status alone is not enough; the body must also contain the "ownership" key.
        return answer.status == 200 && answer.body.find("\"ownership\"") != std::string::npos;
    }
};

// Builds one Dataset per Size name on first use and keeps it for the whole program. The Metrics
// and floor benchmarks of a size, and main, therefore share one directory and one service process.
// A failed build ends the whole run with status 1.
Dataset& dataset(const Size& size) {
    static std::map<std::string, std::unique_ptr<Dataset>> made;
    auto& slot = made[size.name];
    if (!slot) {
        slot = std::make_unique<Dataset>();
        if (!slot->make(size)) {
            std::cerr << "could not lay out the " << size.name << " dataset\n";
            std::exit(1);
        }
    }
    return *slot;
}

// Each iteration is one http_exchange with the prepared request; a reply shorter than 100 bytes
// marks the run as failed. Bytes processed are iterations times the dataset size, so throughput is
// dataset bytes per second of requests.
void BM_Metrics(benchmark::State& state, const Size& size) {
    Dataset& data = dataset(size);
    for (auto _ : state) {
        const auto exchange = zorla::testing::http_exchange(data.port, data.request);
        if (exchange.received.size() < 100) state.SkipWithError("no snapshot");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.bytes));
}

// Each iteration runs floor_command through /bin/sh, so its time includes starting the shell and
// the cat and find processes it runs.
void BM_PageCacheFloor(benchmark::State& state, const Size& size) {
    Dataset& data = dataset(size);
    for (auto _ : state) {
        const auto result = zorla::testing::run_program({"/bin/sh", "-c", data.floor_command});
        if (result.exit_code != 0) state.SkipWithError("cat failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.bytes));
}

// Real time is used because the measured work runs in the service process and in shell children,
// which this process's CPU time does not count. Large and huge get at least 3 s each.
BENCHMARK_CAPTURE(BM_Metrics, large, k_large)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageCacheFloor, large, k_large)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK_CAPTURE(BM_Metrics, huge, k_huge)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageCacheFloor, huge, k_huge)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
// Typical keeps the library's default minimum time.
BENCHMARK_CAPTURE(BM_Metrics, typical, k_typical)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageCacheFloor, typical, k_typical)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Runs the selected benchmarks, then prints one line per size: the metrics time, the floor time,
// their ratio, and the service's resident sizes.
int main(int argc, char** argv) {
    auto results = zorla::bench::run_and_collect(argc, argv);
    // Names carry their options ("BM_Metrics/large/min_time:3.000/real_time");
    // the times come in each benchmark's own unit, milliseconds here.
    auto ms = [&](const std::string& prefix) {
        for (const auto& [name, measurement] : results) {
            if (name.starts_with(prefix + "/") || name == prefix) return measurement.real_ns;
        }
        return 0.0;
    };
    for (const Size& size : {k_large, k_huge, k_typical}) {
        const std::string name = size.name;
        const double metrics = ms("BM_Metrics/" + name);
        const double floor = ms("BM_PageCacheFloor/" + name);
        // A size whose benchmarks were filtered out is laid out and its service started here, so
        // every size still gets its line.
        const Dataset& data = dataset(size);
        // The pid is read after all requests, so VmHWM covers every request the service answered,
        // including the check in make.
        const Resident resident = resident_of(data.service->pid());
        std::printf("GET /metrics, %s state directory (%zu events, %zu OTLP lines, %zu runs, %zu queue items, "
                    "%.0f MB): %.1f ms; page-cache floor %.1f ms; ratio %.2f; service peak resident %.1f MiB, "
                    "%.1f MiB after the requests\n",
                    size.name, data.events, data.otlp_lines, size.runs, size.queue_items,
                    static_cast<double>(data.bytes) / 1e6, metrics, floor, floor > 0 ? metrics / floor : 0.0,
                    resident.peak_mib, resident.now_mib);
    }
    // The targets are only printed. Nothing compares against them, and the exit status is always
    // 0.
    std::printf("targets: large under 1000 ms and within 5x of its floor; huge (200 MB logs) under 64 MiB peak resident; "
                "typical under 20 ms\n");
    return 0;
}
