// One start or stop of the services at a time per state directory: callers
// that come together wait for each other and find what the first started.

#include "cli/start_lock.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/state_files.hpp"
#include "state/layout.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/zorla_program.hpp"

namespace zorla::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zorla::testing::processes_serving;
using zorla::testing::read_file;
using zorla::testing::ServiceProcess;
using zorla::testing::write_file;
using zorla::testing::ZorlaProgram;

std::size_t occurrences(const std::vector<std::string>& texts, std::string_view needle) {
    std::size_t count = 0;
    for (const std::string& text : texts) {
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    }
    return count;
}

/// The processes of the state directory, by the service they are: the
/// daemon (not its helper modes), the analytics service, the web bridge and
/// the tray stand-in (a `sleep`).
std::map<std::string, std::vector<int>> services_of(const fs::path& state) {
    std::map<std::string, std::vector<int>> services;
    for (const ServiceProcess& process : processes_serving(state)) {
        const bool helper_mode = process.arguments.find("--memory-index") != std::string::npos ||
                                 process.arguments.find("--ownership-") != std::string::npos;
        if (process.program == "varnholt-zorla-daemon" && !helper_mode) {
            services["daemon"].push_back(process.pid);
        } else if (process.program == "varnholt-zorla-analytics") {
            services["analytics"].push_back(process.pid);
        } else if (process.arguments.find("server.mjs") != std::string::npos) {
            services["bridge"].push_back(process.pid);
        } else if (process.program == "sleep") {
            services["tray"].push_back(process.pid);
        }
    }
    return services;
}

/// The "pid" member of a record file.
int recorded_pid(const fs::path& record) {
    const std::string text = read_file(record);
    const std::size_t at = text.find("\"pid\":");
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + 6));
}

TEST(StartLock, FiveStartsAtOnceLeaveOneOfEachServiceAndOneStopEndsThem) {
    ZorlaProgram zorla;
    // A tray that stays, so that the starts after the first find it running.
    const fs::path tray = zorla.m_dir / "staying-tray";
    write_file(tray, "#!/bin/sh\nexec sleep 120\n");
    fs::permissions(tray, fs::perms(0755));
    const ZorlaProgram::Environment environment{{"VARNHOLT_ZORLA_TRAY", tray.string()},
                                                {"VARNHOLT_ZORLA_READY_TIMEOUT_MS", "20000"}};

    std::vector<testing::ProcessResult> results(5);
    std::vector<std::thread> callers;
    const auto begun = Clock::now();
    for (std::size_t i = 0; i < results.size(); ++i) {
        callers.emplace_back([&, i] { results[i] = zorla.run({"start"}, environment); });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_LT(Clock::now() - begun, 20s);

    std::vector<std::string> outputs;
    for (const auto& result : results) {
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        outputs.push_back(result.out);
    }
    const struct {
        std::string_view started;
        std::string_view running;
    } lines[] = {
        {"Varnholt Zorla started at ", "Varnholt Zorla is already running at "},
        {"Varnholt Zorla analytics started at ", "Varnholt Zorla analytics is already running at "},
        {"Varnholt Zorla web server started at ", "Varnholt Zorla web server is already running at "},
    };
    for (const auto& line : lines) {
        EXPECT_EQ(occurrences(outputs, line.started), 1u) << line.started;
        EXPECT_EQ(occurrences(outputs, line.running), 4u) << line.running;
    }
    EXPECT_EQ(occurrences(outputs, "Varnholt Zorla tray started\n"), 1u);

    // Exactly one process of each service, and each is the recorded one.
    auto services = services_of(zorla.state());
    const struct {
        std::string name;
        std::string record;
    } recorded[] = {{"daemon", "daemon.json"},
                    {"analytics", "analytics.json"},
                    {"bridge", "web-server.json"},
                    {"tray", "tray.json"}};
    for (const auto& service : recorded) {
        ASSERT_EQ(services[service.name].size(), 1u) << service.name;
        EXPECT_EQ(services[service.name].front(), recorded_pid(zorla.state() / service.record)) << service.name;
    }

    const auto stop = zorla.run({"stop"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_EQ(stop.out, "Varnholt Zorla service drained and stopped at " + zorla.web_url() +
                            "\nVarnholt Zorla analytics stopped\ndaemon stopping\n");
    EXPECT_TRUE(testing::eventually([&] {
        services = services_of(zorla.state());
        return services["daemon"].empty() && services["analytics"].empty() && services["bridge"].empty();
    })) << "still running after the stop";
    // The tray program is not the stop's to end; this one is the test's.
    for (const int pid : services["tray"]) ::kill(pid, SIGKILL);
}

TEST(StartLock, AHeldLockKeepsStartsAndStopsWaitingWithinTheirBound) {
    ZorlaProgram zorla;
    const auto layout = state::state_layout_for_root(zorla.state());
    auto held = platform::lock_file_exclusively(state::start_lock_file(layout), platform::LockWait::fail_if_held);
    ASSERT_TRUE(held.ok()) << held.error().to_string();

    // Four readiness windows of a second: the start gives up after 4 s and
    // starts nothing.
    const auto begun = Clock::now();
    const auto start = zorla.run({"start"}, {{"VARNHOLT_ZORLA_READY_TIMEOUT_MS", "1000"}});
    EXPECT_GE(Clock::now() - begun, 4s);
    EXPECT_EQ(start.exit_code, 1);
    EXPECT_EQ(start.out, "");
    EXPECT_EQ(start.err, "Another zorla start, stop or restart is still running for the state directory " +
                             zorla.state().string() + "; try again once it has finished\n");
    EXPECT_FALSE(fs::exists(zorla.state() / "server.log"));

    // What only looks does not wait.
    EXPECT_EQ(zorla.run({"status"}).exit_code, 0);

    // Released while a stop waits: the stop runs then.
    std::thread release([&] {
        std::this_thread::sleep_for(1s);
        held = Error::message("released");
    });
    const auto stop = zorla.run({"stop"}, {{"VARNHOLT_ZORLA_READY_TIMEOUT_MS", "20000"}});
    release.join();
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_NE(stop.out.find("No verified Zorla daemon is running at this address"), std::string::npos) << stop.out;
}

}  // namespace
}  // namespace zorla::cli
