/*
 * Tests the threads that run desktop service actions and the quit path. run_service_action_thread
 * runs one action on a fixture thread and reports the outcome: a failure goes to stderr as the
 * action name, "failed: " and the error chain, while a success text goes to stdout. It then
 * refreshes the tray; only sign-in reloads the main page and has the poll ask for usage.
 * start_quit_thread and run_blocking_service_action stop the services and exit with status 0
 * whatever the stop returned, and they fall back to an immediate exit when the loop refuses.
 */
#include "desktop/core/service_actions.hpp"

#include <gtest/gtest.h>

#include "desktop/support/desktop_fixture.hpp"

namespace zorla::desktop::core {
namespace {

using bootstrap::DesktopServiceAction;
using testing::DesktopFixture;

TEST(ServiceActionThread, SignInReloadsThePageWhateverTheOutcome) {
    DesktopFixture desktop;
    // Error::context prefixes its label, so the chain reads "sign in: timed out".
    desktop.services().set_action_outcome(DesktopServiceAction::login,
                                          Error::message("timed out").context("sign in"));
    ::testing::internal::CaptureStderr();
    run_service_action_thread(desktop.shell(), desktop.shell()->layout(), "login", DesktopServiceAction::login);
    // The action runs on a fixture thread; joining it completes its output and logs before they
    // are checked.
    desktop.threads().join_all();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "login failed: sign in: timed out\n");
    EXPECT_EQ(desktop.ui().log_of("script"), std::vector<std::string>{"main: window.location.reload()"});
    // One tray poll, made with the usage request set.
    EXPECT_EQ(desktop.tray().polls_with_usage_request(), std::vector<bool>{true});
}

TEST(ServiceActionThread, OtherActionsReportAndRefreshWithoutUsage) {
    DesktopFixture desktop;
    desktop.services().set_action_outcome(DesktopServiceAction::start,
                                          Error::message("daemon did not become ready").context("start daemon"));
    // A success outcome is the text printed to stdout.
    desktop.services().set_action_outcome(DesktopServiceAction::restart, std::string("Varnholt Zorla restarted"));

    ::testing::internal::CaptureStderr();
    run_service_action_thread(desktop.shell(), desktop.shell()->layout(), "start", DesktopServiceAction::start);
    desktop.threads().join_all();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "start failed: start daemon: daemon did not become ready\n");

    ::testing::internal::CaptureStdout();
    run_service_action_thread(desktop.shell(), desktop.shell()->layout(), "restart", DesktopServiceAction::restart);
    desktop.threads().join_all();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Varnholt Zorla restarted\n");

    EXPECT_TRUE(desktop.ui().log_of("script").empty());
    // One poll per action, neither asking for usage, and no page reload.
    EXPECT_EQ(desktop.tray().polls_with_usage_request(), (std::vector<bool>{false, false}));
    EXPECT_EQ(desktop.services().actions(),
              (std::vector<DesktopServiceAction>{DesktopServiceAction::start, DesktopServiceAction::restart}));
}

TEST(QuitThread, StopsTheServicesAndExitsWhateverTheStopAchieved) {
    struct Case {
        Result<std::string> stopped;
        std::string error_line;
    };
    // The stop's outcome only changes stderr; on success nothing is printed, not even the stop
    // text.
    const Case cases[] = {
        {std::string("Varnholt Zorla stopped"), ""},
        // The services outlive the program: the log says so, and why.
        {Error::message("Zorla's local service changed; no process was stopped"),
         "quit: the local services were left running: Zorla's local service changed; no process was stopped\n"},
    };
    for (const Case& c : cases) {
        DesktopFixture desktop;
        desktop.services().set_action_outcome(DesktopServiceAction::stop, c.stopped);
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        // Quit on a thread: one stop action, then an exit request with status 0.
        start_quit_thread(desktop.shell(), desktop.shell()->layout());
        desktop.threads().join_all();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.error_line);
        EXPECT_EQ(desktop.services().actions(), std::vector<DesktopServiceAction>{DesktopServiceAction::stop});
        EXPECT_EQ(desktop.ui().exit_requests(), std::vector<int>{0});

        // The same stop, run inline with exits failing, writes the same error line and falls back
        // to an immediate exit with status 0.
        desktop.ui().fail("exit");
        ::testing::internal::CaptureStderr();
        run_blocking_service_action(desktop.shell(), desktop.shell()->layout());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.error_line);
        EXPECT_EQ(desktop.ui().immediate_exits(), std::vector<int>{0});
    }
}

}  // namespace
}  // namespace zorla::desktop::core
