// GET /status of a dataset that holds 10,000 run files and 1,000 queue
// files: the status answer reads both folders afresh on every request, so
// this is the cost a client polling the status pays at that size. The
// daemon runs as its own process on an ephemeral port with its own state
// directory; every request is a new connection, as clients make them.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "records/run_record.hpp"
#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/ownership_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zorla::testing::DaemonProcess;

constexpr int k_run_files = 10'000;
constexpr int k_queue_files = 1'000;

void write_runs(const fs::path& runs_dir) {
    zorla::records::RunRecord run;
    run.prompt = "summarise the open pull requests of the week";
    run.workspace = "/home/maker/work/zorla";
    run.agent_id = "agent-7";
    run.harness = "varnholt";
    run.command = {"varnholt", "--prompt", run.prompt, "--path", *run.workspace};
    run.exit_code = 0;
    run.daemon_instance_id = "1:unix-ms:1";
    for (int index = 0; index < k_run_files; ++index) {
        run.id = "unix-ms-1765000000000-" + std::to_string(index);
        run.status = index % 10 == 0 ? "failed" : "completed";
        run.log_path = (runs_dir / (run.id + ".log")).string();
        run.created_at = "unix-ms:" + std::to_string(1'765'000'000'000LL + index);
        run.started_at = run.created_at;
        run.completed_at = run.created_at;
        std::string text;
        zorla::records::serialize_run_record(run, text, zorla::json::Style::pretty);
        text += '\n';
        zorla::testing::write_file(runs_dir / (run.id + ".json"), text);
    }
}

void write_queue(const fs::path& queue_dir) {
    for (int index = 0; index < k_queue_files; ++index) {
        const std::string id = "unix-ms-1765000000000-q" + std::to_string(index);
        const std::string text = "{\n  \"id\": \"" + id + "\",\n  \"status\": \"queued\",\n  \"prompt\": \"triage issue " +
                                 std::to_string(index) + "\",\n  \"createdAt\": \"unix-ms:" +
                                 std::to_string(1'765'000'000'000LL + index) +
                                 "\",\n  \"scheduledFor\": null,\n  \"workspace\": null\n}\n";
        zorla::testing::write_file(queue_dir / (id + ".json"), text);
    }
}

/// One daemon over one populated dataset for the whole program.
struct StatusFixture {
    zorla::testing::TempDir dir;
    zorla::testing::OwnershipFixture ownership;
    std::unique_ptr<DaemonProcess> daemon;
    std::uint16_t port = 0;
    std::string request;

    bool start() {
        auto made = zorla::testing::make_ownership_fixture(dir / "home");
        if (!made.ok()) {
            std::cerr << "status bench: " << made.error().to_string() << '\n';
            return false;
        }
        ownership = *made;
        write_runs(ownership.state_dir / "runs");
        write_queue(ownership.state_dir / "queue");
        daemon = std::make_unique<DaemonProcess>(
            ownership.state_root, std::vector<std::string>{"--port", "0"}, dir.path(), "daemon",
            std::map<std::string, std::string>{{"VARNHOLT_USER_CONFIG_PATH", ownership.user_config_path.string()}});
        auto serving = daemon->wait_until_serving();
        if (!serving) {
            std::cerr << "status bench: the daemon did not start: " << daemon->standard_error() << '\n';
            return false;
        }
        port = *serving;
        request = "GET /status HTTP/1.1\r\nx-zorla-context: " + ownership.generation + "\r\n\r\n";
        return true;
    }
};

StatusFixture& fixture() {
    static StatusFixture instance;
    return instance;
}

void BM_StatusWithTenThousandRuns(benchmark::State& state) {
    StatusFixture& status = fixture();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto exchange = zorla::testing::http_exchange(status.port, status.request);
        if (!exchange.received.starts_with("HTTP/1.1 200 OK\r\n")) {
            state.SkipWithError("GET /status did not answer 200");
            break;
        }
        bytes = exchange.received.size();
        benchmark::DoNotOptimize(exchange);
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusWithTenThousandRuns)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    if (!fixture().start()) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::cout << "GET /status with " << k_run_files << " run files and " << k_queue_files
              << " queue files (time per request above; a new connection each)\n";
    return 0;
}
