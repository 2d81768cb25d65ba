// What the command-line tool costs a user or a script:
//   - `zorla status` with every service up and a user signed in (four
//     loopback requests, the records, the ownership check) against one
//     `curl` of the daemon's GET /status in the same run; target <= 1.5x;
//   - `zorla start` from cold until the daemon and the analytics service
//     answer, and `zorla stop` of both; target under 1 s each. The web
//     bridge's own start is left out by an open address off this machine
//     (the start then skips the bridge); the same pair with the bridge is
//     measured for information.
// Every service is the real program on ports of its own, with its own state
// directory; nothing leaves 127.0.0.1.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/comparison.hpp"
#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/ownership_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// One state directory with a signed-in user and the tool's command line
/// pointed at ports of its own.
class Installation {
public:
    /// `bridge`: whether `zorla start` starts the web bridge (a loopback
    /// open address) or skips it (an address off this machine).
    explicit Installation(bool bridge)
        : m_web(zorla::testing::released_loopback_port()), m_daemon(zorla::testing::released_loopback_port()),
          m_analytics(zorla::testing::released_loopback_port()),
          m_open_url((bridge ? "http://127.0.0.1:" : "http://192.0.2.10:") + std::to_string(m_web)) {}

    bool prepare() {
        auto made = zorla::testing::make_ownership_fixture(m_dir / "state");
        if (!made.ok()) {
            std::cerr << "zorla-cli bench: " << made.error().to_string() << '\n';
            return false;
        }
        m_owner = *made;
        forget_analytics();
        return true;
    }

    zorla::testing::ProcessResult zorla(const std::string& command) const {
        std::map<std::string, std::string> environment{
            {"HOME", (m_dir / "home").string()},
            {"VARNHOLT_ZORLA_HOME", m_owner.state_root.string()},
            {"VARNHOLT_USER_CONFIG_PATH", m_owner.user_config_path.string()},
            {"VARNHOLT_ZORLA_ADMIN_CONFIG", (m_dir / "no-admin.json").string()},
            {"VARNHOLT_ZORLA_DESKTOP_SHELL", ""},
            {"VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN", ""},
        };
        for (const auto& [name, value] : zorla::testing::k_offline_environment) environment[std::string(name)] = value;
        return zorla::testing::run_program({zorla::testing::program_path("zorla"), "--open-url", m_open_url, "--port",
                                            std::to_string(m_daemon), command},
                                           {}, environment);
    }

    /// The context generation the daemon expects, as the ownership receipt
    /// names it now (the bridge's broker may have published a new one).
    std::string generation() const {
        std::ifstream in(m_owner.state_root / "ownership-active.json");
        const nlohmann::json receipt = nlohmann::json::parse(in, nullptr, false);
        if (receipt.is_object() && receipt.contains("generation") && receipt["generation"].is_string()) {
            return receipt["generation"].get<std::string>();
        }
        return m_owner.generation;
    }

    /// Waits until the stopped daemon has left: no record, no listener.
    bool wait_until_down() const {
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            const bool recorded = fs::exists(m_owner.state_root / "daemon.json");
            const bool listening =
                !zorla::testing::http_exchange(m_daemon, "GET /health HTTP/1.1\r\n\r\n").received.empty();
            if (!recorded && !listening) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    /// A record of a gone analytics service steers the planner to this
    /// installation's analytics port (not the shared default one).
    void forget_analytics() const {
        zorla::testing::write_file(m_owner.state_root / "analytics.json",
                                   "{\"pid\":0,\"host\":\"127.0.0.1\",\"port\":" + std::to_string(m_analytics) +
                                       ",\"url\":\"x\",\"startedAt\":\"x\"}\n");
    }

    std::uint16_t daemon_port() const { return m_daemon; }

private:
    zorla::testing::TempDir m_dir;
    std::uint16_t m_web;
    std::uint16_t m_daemon;
    std::uint16_t m_analytics;
    std::string m_open_url;
    zorla::testing::OwnershipFixture m_owner;
};

/// `zorla start` succeeded when every service answered; the missing tray
/// program is the only failure allowed.
bool started(const zorla::testing::ProcessResult& result) {
    if (result.out.find("did not become ready") != std::string::npos) return false;
    if (result.exit_code == 0) return true;
    return result.out.find("Varnholt Zorla tray did not start: varnholt-zorla-tray was not found") != std::string::npos;
}

/// The installation whose services run for the status comparison; main
/// owns it (its folder goes before the test support's statics do).
Installation* g_running = nullptr;
Installation& running() { return *g_running; }

void BM_ZorlaStatus(benchmark::State& state) {
    for (auto _ : state) {
        const auto result = running().zorla("status");
        if (result.exit_code != 0 || result.out.find("\"daemon\": {\n    \"running\": true") == std::string::npos) {
            state.SkipWithError(("zorla status did not report the daemon running: " + result.out + result.err).c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ZorlaStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_CurlDaemonStatus(benchmark::State& state) {
    const std::vector<std::string> argv{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                        "X-Zorla-Context: " + running().generation(),
                                        "http://127.0.0.1:" + std::to_string(running().daemon_port()) + "/status"};
    for (auto _ : state) {
        const auto result = zorla::testing::run_program(argv);
        if (result.out != "200") {
            state.SkipWithError(("curl GET /status answered " + result.out + result.err).c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_CurlDaemonStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

/// Each iteration starts from cold and stops again; only `zorla start`
/// (arg 0) or only `zorla stop` (arg 1) is timed. The second argument says
/// whether the web bridge is part of it.
void BM_ZorlaStartStop(benchmark::State& state) {
    const bool time_stop = state.range(0) == 1;
    Installation installation(state.range(1) == 1);
    if (!installation.prepare()) {
        state.SkipWithError("no installation");
        return;
    }
    double until_down = 0;
    for (auto _ : state) {
        const auto before_start = Clock::now();
        const auto start = installation.zorla("start");
        const auto after_start = Clock::now();
        if (!started(start)) {
            state.SkipWithError(("zorla start failed: " + start.out + start.err).c_str());
            break;
        }
        const auto stop = installation.zorla("stop");
        const auto after_stop = Clock::now();
        if (stop.exit_code != 0) {
            state.SkipWithError(("zorla stop failed: " + stop.out + stop.err).c_str());
            break;
        }
        const auto timed = time_stop ? after_stop - after_start : after_start - before_start;
        state.SetIterationTime(std::chrono::duration<double>(timed).count());
        // Cold again for the next start: the daemon gone, no analytics record.
        if (!installation.wait_until_down()) {
            state.SkipWithError("the daemon did not leave after zorla stop");
            break;
        }
        until_down += std::chrono::duration<double, std::milli>(Clock::now() - after_start).count();
        installation.forget_analytics();
    }
    // From `zorla stop` until the daemon's record and listener are gone (it
    // answers "stopping" first and drains after).
    state.counters["daemon_gone_ms"] = benchmark::Counter(until_down, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ZorlaStartStop)
    ->ArgNames({"stop", "bridge"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

/// Every benchmark here reports in milliseconds, the unit of its times.
double ms(const zorla::bench::Measurement& measurement) { return measurement.real_ns; }

}  // namespace

int main(int argc, char** argv) {
    Installation services(true);
    g_running = &services;
    if (!services.prepare()) return 1;
    const auto start = services.zorla("start");
    if (!started(start)) {
        std::cerr << "zorla-cli bench: zorla start failed:\n" << start.out << start.err;
        const auto stop = services.zorla("stop");
        std::cerr << stop.out << stop.err;
        return 1;
    }
    const auto results = zorla::bench::run_and_collect(argc, argv);
    const auto stop = services.zorla("stop");
    if (stop.exit_code != 0) std::cerr << "zorla-cli bench: zorla stop failed:\n" << stop.out << stop.err;
    services.wait_until_down();

    // A benchmark by the start of its name (its options follow it).
    const auto find = [&](const std::string& prefix) -> std::optional<double> {
        for (const auto& [name, measurement] : results) {
            if (name.starts_with(prefix)) return ms(measurement);
        }
        return std::nullopt;
    };
    const auto status = find("BM_ZorlaStatus/");
    const auto curl = find("BM_CurlDaemonStatus/");
    if (status && curl && *curl > 0) {
        const double ratio = *status / *curl;
        std::printf("zorla status %.2f ms, curl GET /status %.2f ms: ratio %.2f (target <= 1.5: %s)\n", *status, *curl,
                    ratio, ratio <= 1.5 ? "met" : "missed");
    }
    const auto report = [&](const char* what, const std::string& name) {
        if (const auto value = find(name)) {
            std::printf("%s: %.0f ms (target < 1000 ms: %s)\n", what, *value, *value < 1000 ? "met" : "missed");
        }
    };
    report("zorla start, daemon and analytics", "BM_ZorlaStartStop/stop:0/bridge:0/");
    report("zorla stop, daemon and analytics", "BM_ZorlaStartStop/stop:1/bridge:0/");
    if (const auto value = find("BM_ZorlaStartStop/stop:0/bridge:1/")) {
        std::printf("zorla start with the web bridge: %.0f ms (for information)\n", *value);
    }
    if (const auto value = find("BM_ZorlaStartStop/stop:1/bridge:1/")) {
        std::printf("zorla stop with the web bridge's owned shutdown: %.0f ms (for information)\n", *value);
    }
    double load[3] = {0, 0, 0};
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = load[1] = load[2] = -1;
        std::fclose(file);
    }
    std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return 0;
}
