#include "cli/start_sequence.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/zorla_program.hpp"

namespace zorla::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks the start sequence through the tool run as a child by ZorlaProgram: the wait for a web
// server on a port with no listener, a start whose daemon ends at once, and a start and open
// without a display. Each start test compares the exit code and printed lines, then runs a stop so
// its services do not outlive the test.
TEST(WaitUntilReady, NothingOnThePortIsNoReadyWebServer) {
    // Nothing listens on a released port: the wait runs out after its window.
    EXPECT_FALSE(wait_for_web_server(1000ms, "127.0.0.1", testing::released_loopback_port()));
}

namespace fs = std::filesystem;
using zorla::testing::ZorlaProgram;

TEST(StartSequence, ADaemonThatExitsAtOnceIsReportedAtOnceWithTheEndOfItsLog) {
    ZorlaProgram zorla;
    // A FIFO where the daemon's writer lock belongs: the daemon refuses it
    // and ends, long before a readiness window of 20 s.
    ASSERT_EQ(::mkfifo((zorla.state() / "daemon-writer.lock").c_str(), 0600), 0);
    const fs::path log = zorla.state() / "server.log";
    // An older line already in the log, so the report can be checked to quote only what the failed
    // daemon itself wrote after this start.
    testing::write_file(log, "a line of an earlier daemon\n");
    const fs::path shell = zorla.m_dir / "desktop-shell";
    testing::write_file(shell, "");
    const ZorlaProgram::Environment environment{{"VARNHOLT_ZORLA_READY_TIMEOUT_MS", "20000"},
                                                {"VARNHOLT_ZORLA_DESKTOP_SHELL", shell.string()}};

    // A UI address elsewhere: no web bridge to start beside it.
    const auto begun = Clock::now();
    const auto start = zorla.run({"start", "--open-url", "https://ui.example.test"}, environment);
    // The 10 s bound is half the 20 s readiness window, so passing it shows the start noticed the
    // exit instead of waiting the window out.
    EXPECT_LT(Clock::now() - begun, 10s);
    EXPECT_EQ(start.exit_code, 1);
    const std::string head = "Varnholt Zorla daemon did not become ready: it exited. Logs: " + log.string() + "\n  ";
    // rfind with position 0 matches only at the start, so this checks the output begins with the
    // head; the head ends in a line feed and two spaces, the indent of the quoted log lines after
    // it.
    EXPECT_EQ(start.out.rfind(head, 0), 0u) << start.out;
    // The daemon's own refusal of the FIFO lock must be quoted from the log.
    EXPECT_NE(start.out.find("Invalid native service lock\n"), std::string::npos) << start.out;
    EXPECT_EQ(start.out.find("an earlier daemon"), std::string::npos) << start.out;
    // The sequence goes on to the analytics service.
    const std::string analytics = "http://127.0.0.1:" + std::to_string(zorla.m_analytics);
    // The daemon's failure does not end the sequence: the analytics line must be the last thing
    // printed.
    EXPECT_TRUE(start.out.ends_with("\nVarnholt Zorla analytics started at " + analytics + "\n")) << start.out;

    const auto stop = zorla.run({"stop", "--open-url", "https://ui.example.test"});
    // The stop finds no verified daemon, so analytics is the only service it ends.
    EXPECT_EQ(stop.out, "Varnholt Zorla analytics stopped\n"
                        "No verified Zorla daemon is running at this address; no process was stopped.\n");
}

TEST(StartSequence, WithoutADisplayTheTrayIsLeftOutAndTheAddressGivenForABrowser) {
    ZorlaProgram zorla;
    const auto start = zorla.run({"start"}, testing::k_no_display);
    EXPECT_EQ(start.exit_code, 0) << start.err;
    EXPECT_TRUE(start.out.ends_with("\nVarnholt Zorla web server started at " + zorla.web_url() +
                                    "\nVarnholt Zorla tray not started: no display\n"))
        << start.out;
    // A tray left out writes no tray record.
    EXPECT_FALSE(fs::exists(zorla.state() / "tray.json"));

    const std::string running = "Varnholt Zorla is already running at " + zorla.daemon_url() +
                                "\nqueue: 0\nVarnholt Zorla analytics is already running at http://127.0.0.1:" +
                                std::to_string(zorla.m_analytics) + "\nVarnholt Zorla web server is already running at " +
                                zorla.web_url() + "\nVarnholt Zorla tray not started: no display\n";
    // `zorla` alone is `zorla open`.
    for (const std::vector<std::string>& command : {std::vector<std::string>{"open"}, std::vector<std::string>{}}) {
        const auto open = zorla.run(command, testing::k_no_display);
        EXPECT_EQ(open.exit_code, 0) << open.err;
        // Open first restates each service as already running, then gives the UI address with a
        // browser hint instead of opening it.
        EXPECT_EQ(open.out,
                  running + "Varnholt Zorla web UI: " + zorla.web_url() + " (no display: open it in a browser)\n");
    }

    const auto stop = zorla.run({"stop"}, testing::k_no_display);
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    // Only the end is checked, since the lines before it are not the subject here.
    EXPECT_TRUE(stop.out.ends_with("Varnholt Zorla analytics stopped\ndaemon stopping\n")) << stop.out;
}

}  // namespace
}  // namespace zorla::cli
