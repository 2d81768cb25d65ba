// The analytics service's GET /metrics, measured on the real program over a
// signed-in dataset of a large state directory (a 100 MB telemetry.jsonl of
// about 400,000 events, a 100 MB OTLP log and 10,000 runs) and of a typical
// one (1,000 events, 100 runs). Next to it: reading the same files from the
// page cache (`cat … >/dev/null`), the floor any snapshot that reads its
// inputs whole stands on.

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

struct Size {
    const char* name;
    std::size_t events;
    std::size_t otlp_lines;
    std::size_t runs;
};

constexpr Size k_large{"large", 400000, 200000, 10000};
constexpr Size k_typical{"typical", 1000, 500, 100};

std::string event_line(std::size_t n) {
    const std::string time = "unix-ms:" + std::to_string(1700000000000 + n);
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

std::string run_record(std::size_t n) {
    static const char* statuses[] = {"completed", "completed", "failed", "running", "queued", "rejected"};
    const std::string created = "unix-ms:" + std::to_string(1700000000000 + n * 1000);
    return "{\n  \"id\": \"run-" + std::to_string(n) + "\",\n  \"status\": \"" + statuses[n % 6] +
           "\",\n  \"agentId\": \"agent-" + std::to_string(n % 9) + "\",\n  \"prompt\": \"Refactor module " +
           std::to_string(n) + " and add tests\",\n  \"workspace\": \"/home/user/work/project\",\n  \"command\": \"claude\",\n"
           "  \"createdAt\": \"" + created + "\",\n  \"startedAt\": \"" + created + "\",\n  \"completedAt\": \"unix-ms:" +
           std::to_string(1700000000500 + n * 1000) + "\",\n  \"exitCode\": 0\n}\n";
}

/// One signed-in state directory with its dataset and a running service.
struct Dataset {
    zorla::testing::TempDir dir;
    std::unique_ptr<DaemonProcess> service;
    std::uint16_t port = 0;
    std::string request;
    std::string floor_command;
    std::size_t bytes = 0;

    bool make(const Size& size) {
        const fs::path home = dir / "home";
        auto fixture = zorla::testing::make_ownership_fixture(home, {});
        if (!fixture.ok()) return false;
        const fs::path state = fixture->state_dir;
        fs::create_directories(state / "runs");
        fs::create_directories(state / "logs");
        {
            std::ofstream out(state / "telemetry.jsonl", std::ios::binary);
            for (std::size_t n = 0; n < size.events; ++n) out << event_line(n) << '\n';
        }
        {
            std::ofstream out(state / "logs" / "daemon.otlp.jsonl", std::ios::binary);
            for (std::size_t n = 0; n < size.otlp_lines; ++n) out << otlp_line(n) << '\n';
        }
        for (std::size_t n = 0; n < size.runs; ++n) {
            std::ofstream(state / "runs" / ("run-" + std::to_string(n) + ".json"), std::ios::binary) << run_record(n);
        }
        for (const auto& entry : fs::recursive_directory_iterator(state)) {
            if (entry.is_regular_file()) bytes += entry.file_size();
        }
        floor_command = "cat '" + (state / "telemetry.jsonl").string() + "' '" +
                        (state / "logs" / "daemon.otlp.jsonl").string() + "' '" + (state / "runs").string() +
                        "'/*.json > /dev/null";
        service = std::make_unique<DaemonProcess>("varnholt-zorla-analytics", home,
                                                  std::vector<std::string>{"--port", "0"}, dir.path(), size.name,
                                                  std::map<std::string, std::string>{
                                                      {"VARNHOLT_USER_CONFIG_PATH", fixture->user_config_path.string()}});
        const auto bound = service->wait_until_analytics_serving();
        if (!bound) return false;
        port = *bound;
        request = "GET /metrics HTTP/1.1\r\nx-zorla-context: " + fixture->generation + "\r\n\r\n";
        // The answer must carry the dataset, or the measurement means nothing.
        const auto answer = zorla::testing::parse_http_answer(zorla::testing::http_exchange(port, request).received);
        return answer.status == 200 && answer.body.find("\"ownership\"") != std::string::npos;
    }
};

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

void BM_Metrics(benchmark::State& state, const Size& size) {
    Dataset& data = dataset(size);
    for (auto _ : state) {
        const auto exchange = zorla::testing::http_exchange(data.port, data.request);
        if (exchange.received.size() < 100) state.SkipWithError("no snapshot");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.bytes));
}

void BM_PageCacheFloor(benchmark::State& state, const Size& size) {
    Dataset& data = dataset(size);
    for (auto _ : state) {
        const auto result = zorla::testing::run_program({"/bin/sh", "-c", data.floor_command});
        if (result.exit_code != 0) state.SkipWithError("cat failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.bytes));
}

BENCHMARK_CAPTURE(BM_Metrics, large, k_large)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageCacheFloor, large, k_large)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK_CAPTURE(BM_Metrics, typical, k_typical)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PageCacheFloor, typical, k_typical)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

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
    for (const Size& size : {k_large, k_typical}) {
        const std::string name = size.name;
        const double metrics = ms("BM_Metrics/" + name);
        const double floor = ms("BM_PageCacheFloor/" + name);
        std::printf("GET /metrics, %s state directory (%zu events, %zu OTLP lines, %zu runs): %.1f ms; "
                    "page-cache floor %.1f ms; ratio %.2f\n",
                    size.name, size.events, size.otlp_lines, size.runs, metrics, floor, floor > 0 ? metrics / floor : 0.0);
    }
    std::printf("targets: large under 1000 ms and within 5x of its floor; typical under 20 ms\n");
    return 0;
}
