// `make start` on a fresh machine: the start script runs with neither
// VARNHOLT_ZORLA_HOME nor VARNHOLT_HOME set, runs `zorla start` on the
// default state directory under HOME with the real programs and judges the
// result: the missing tray program alone does not fail it (nor does the
// tray left out for want of a display), anything else does.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "state/layout.hpp"
#include "state/records.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zorla {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A program folder holding this build's programs but the tray program: a
/// build without the desktop shell. Hard links keep the programs' own
/// folder this one (they find their siblings there); a copy where links
/// cannot be made. The build's Node.js comes along when it has one.
std::string program_folder_without_tray(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path built(ZORLA_BIN_DIR);
    for (const char* program : {"zorla", "varnholt-zorla-daemon", "varnholt-zorla-analytics"}) {
        std::error_code linked;
        fs::create_hard_link(built / program, folder / program, linked);
        if (linked) fs::copy_file(built / program, folder / program);
    }
    fs::create_directory_symlink(built / "runtime", folder / "runtime");
    if (fs::exists(built / "node")) fs::create_symlink(built / "node", folder / "node");
    return folder.string();
}

class StartSystem : public ::testing::Test {
protected:
    StartSystem() {
        // Port 0: the daemon and the web bridge take free ports, so the test
        // never needs the default ones.
        testing::write_file(m_root / "config.json", R"({"port":0})");
        // A record of a gone analytics service steers the planner to a port
        // of the test's own.
        testing::write_file(m_root / "analytics.json",
                            "{\"pid\":0,\"host\":\"127.0.0.1\",\"port\":" + std::to_string(m_analytics) +
                                ",\"url\":\"x\",\"startedAt\":\"x\"}\n");
        m_environment["HOME"] = (m_dir / "home").string();
        m_environment["VARNHOLT_ZORLA_DESKTOP_SHELL"] = "";
        m_environment["VARNHOLT_ZORLA_WEB_SERVER"] = "";
        // A display, never a real one: the tray step looks for its program.
        m_environment["DISPLAY"] = ":zorla-test";
        m_environment["WAYLAND_DISPLAY"] = "";
        // The daemon's remote loop must not leave the machine.
        for (const auto& [name, value] : testing::k_offline_environment) m_environment[std::string(name)] = value;
    }

    ~StartSystem() override {
        // Whatever the test left running stops by being asked.
        const auto stopped = run({m_bin + "/zorla", "stop"});
        EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
    }

    enum class Display { named, none };

    testing::ProcessResult run(std::vector<std::string> argv, Display display = Display::named) const {
        argv.insert(argv.begin(), {"/usr/bin/env", "-u", "VARNHOLT_ZORLA_HOME", "-u", "VARNHOLT_HOME"});
        if (display == Display::none) argv.insert(argv.begin() + 1, {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"});
        return testing::run_program(argv, {}, m_environment);
    }
    testing::ProcessResult start_system(Display display = Display::named) const {
        return run({"bash", m_script, m_bin}, display);
    }

    testing::TempDir m_dir;
    const fs::path m_root = m_dir / "home" / ".varnholt" / "zorla";
    const state::StateLayout m_layout = state::state_layout_for_root(m_root);
    const std::uint16_t m_analytics = testing::released_loopback_port();
    const std::string m_script = std::string(ZORLA_SOURCE_DIR) + "/scripts/start-system";
    const std::string m_bin = program_folder_without_tray(m_dir / "bin");
    std::map<std::string, std::string> m_environment;
};

bool answers_health(std::uint16_t port, std::string_view path) {
    const std::string request =
        "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    return testing::http_exchange(port, request).received.starts_with("HTTP/1.1 200 OK");
}

TEST_F(StartSystem, StartsEverythingButTheMissingTrayAndSaysWhereTheWebUiIs) {
    const auto started = start_system();
    ASSERT_EQ(started.exit_code, 0) << started.out << started.err;

    auto daemon = state::read_daemon_record(m_layout);
    ASSERT_TRUE(daemon.ok() && daemon->has_value()) << started.out;
    auto web = state::read_web_server_record(m_layout);
    ASSERT_TRUE(web.ok() && web->has_value()) << started.out;
    const std::uint16_t daemon_port = (*daemon)->port;
    const std::uint16_t web_port = (*web)->port;
    // Port 0 became real ports, and the waits were for the ports in use.
    EXPECT_GT(daemon_port, 1024);
    EXPECT_GT(web_port, 1024);
    EXPECT_NE(daemon_port, web_port);
    EXPECT_TRUE(answers_health(daemon_port, "/health"));
    EXPECT_TRUE(answers_health(web_port, "/api/health"));
    EXPECT_TRUE(answers_health(m_analytics, "/health"));

    const std::string web_url = "http://127.0.0.1:" + std::to_string(web_port);
    const std::string tray_missing = "Varnholt Zorla tray did not start: varnholt-zorla-tray was not found. Install the "
                                     "Zorla runtime under " + (m_root / "bin").string() +
                                     " or set VARNHOLT_ZORLA_TRAY.\n";
    const std::string summary = "Web UI: " + web_url +
                                "\nThe tray program (varnholt-zorla-tray) is not built yet; everything else is "
                                "running.\nStop the services with: " + m_bin + "/zorla stop\n";
    EXPECT_EQ(started.out, "Varnholt Zorla started at http://127.0.0.1:" + std::to_string(daemon_port) +
                               "\nstate: " + m_root.string() + "\nVarnholt Zorla analytics started at http://127.0.0.1:" +
                               std::to_string(m_analytics) + "\nVarnholt Zorla web server started at " + web_url +
                               "\n" + tray_missing + "\n" + summary);

    // A second start finds everything running and starts nothing.
    const std::string running = "Varnholt Zorla is already running at http://127.0.0.1:" + std::to_string(daemon_port) +
                                "\nqueue: 0\nVarnholt Zorla analytics is already running at http://127.0.0.1:" +
                                std::to_string(m_analytics) + "\nVarnholt Zorla web server is already running at " +
                                web_url + "\n";
    const auto again = start_system();
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, running + tray_missing + "\nVarnholt Zorla is already running.\n" + summary);

    // Without a display the tray program is not even looked for, and that
    // is no failure.
    const auto headless = start_system(Display::none);
    EXPECT_EQ(headless.exit_code, 0) << headless.err;
    EXPECT_EQ(headless.out, running + "Varnholt Zorla tray not started: no display\n\nVarnholt Zorla is already "
                                      "running.\nWeb UI: " + web_url + "\nStop the services with: " + m_bin +
                                      "/zorla stop\n");

    // `zorla stop` finds the bridge on the port the start chose.
    const auto stopped = run({m_bin + "/zorla", "stop"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "Varnholt Zorla service drained and stopped at " + web_url +
                               "\nVarnholt Zorla analytics stopped\ndaemon stopping\n");
    EXPECT_TRUE(testing::eventually([&] { return !fs::exists(m_layout.daemon_file); }, 30s));
}

TEST_F(StartSystem, AnyOtherFailureFailsTheStart) {
    // A web server script without its web build: the bridge is not started.
    const fs::path script = m_dir / "web" / "server.mjs";
    testing::write_file(script, "");
    m_environment["VARNHOLT_ZORLA_WEB_SERVER"] = script.string();
    const auto started = start_system();
    EXPECT_EQ(started.exit_code, 1);
    EXPECT_NE(started.out.find("Varnholt Zorla web build was not found at " + (m_dir / "web" / "dist" / "index.html").string()),
              std::string::npos)
        << started.out;
    EXPECT_EQ(started.out.find("Web UI:"), std::string::npos) << started.out;
    EXPECT_EQ(started.err,
              "Varnholt Zorla did not start: web server not running. Logs are in the state directory (zorla doctor "
              "tells more).\n");
}

}  // namespace
}  // namespace zorla
