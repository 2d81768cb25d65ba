/*
 * Tests how the desktop shell starts. startup_address joins a parked marketplace route onto the
 * web UI address only when both have the accepted shape. run_startup_thread runs the services'
 * bootstrap: an error exits with status 1 and giving up exits with 0. On success it stores the
 * bridge URL, waits for the loading page, loads the start address in main, and starts the tray
 * refresh and an ownership watcher on threads. Stage changes are sent to the loading page as
 * scripts and replayed when it is shown. start_tray_program and refresh_tray_program cover a
 * tray-only start on a given address with polls every 5 s.
 */
#include "desktop/core/startup.hpp"

#include <gtest/gtest.h>

#include "desktop/core/environment.hpp"
#include "desktop/core/navigation.hpp"
#include "desktop/support/desktop_fixture.hpp"

namespace zorla::desktop::core {
namespace {

using testing::DesktopFixture;

TEST(StartupAddress, APendingMarketplaceRouteOnlyJoinsAPlainAddress) {
    struct Case {
        const char* address;
        std::optional<std::string> route;
        const char* start;
    };
    // The route must start with /marketplace/teams/ or /marketplace/agents/, lower case and with
    // the trailing slash; the query and fragment in the route are kept.
    const Case cases[] = {
        {"http://127.0.0.1:19821", std::nullopt, "http://127.0.0.1:19821"},
        {"http://127.0.0.1:19821", "/marketplace/teams/", "http://127.0.0.1:19821/marketplace/teams/"},
        {"http://127.0.0.1:19821/", "/marketplace/teams/alpha", "http://127.0.0.1:19821/marketplace/teams/alpha"},
        {"https://h", "/marketplace/agents/x?version=2#top", "https://h/marketplace/agents/x?version=2#top"},
        {"http://127.0.0.1:19821", "/marketplace/agents", "http://127.0.0.1:19821"},
        {"http://127.0.0.1:19821", "/Marketplace/agents/x", "http://127.0.0.1:19821"},
        {"http://127.0.0.1:19821", "/settings", "http://127.0.0.1:19821"},
        {"http://127.0.0.1:19821/app", "/marketplace/agents/x", "http://127.0.0.1:19821/app"},
        {"http://127.0.0.1:19821//", "/marketplace/agents/x", "http://127.0.0.1:19821//"},
        {"http://127.0.0.1:19821?x=1", "/marketplace/agents/x", "http://127.0.0.1:19821?x=1"},
        {"http://127.0.0.1:19821#f", "/marketplace/agents/x", "http://127.0.0.1:19821#f"},
        {"HTTP://127.0.0.1:19821", "/marketplace/agents/x", "HTTP://127.0.0.1:19821"},
        {"ftp://127.0.0.1:19821", "/marketplace/agents/x", "ftp://127.0.0.1:19821"},
        {"http:///", "/marketplace/agents/x", "http:///"},
    };
    // The address must be lower-case http or https with a host, and it may have one trailing
    // slash, which is dropped before joining, but no path, query, fragment or doubled slash. Any
    // rejection returns the address unchanged.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " " + c.route.value_or("-"));
        EXPECT_EQ(startup_address(c.address, c.route), c.start);
    }
}

TEST(StartupThread, ABootstrapErrorEndsTheShellWithStatusOne) {
    DesktopFixture desktop;
    // Each context() adds an outer label, so stderr shows the chain outermost first.
    desktop.services().set_bootstrap_outcome(
        Error::message("No such file or directory (os error 2)").context("read config.json").context("load config"));
    ::testing::internal::CaptureStderr();
    run_startup_thread(desktop.shell());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "bootstrap failed: load config: read config.json: No such file or directory (os error 2)\n");
    // Status 1, with nothing loaded, no bridge URL stored and no thread started.
    EXPECT_EQ(desktop.ui().exit_requests(), std::vector<int>{1});
    EXPECT_TRUE(desktop.ui().log_of("load").empty());
    EXPECT_FALSE(desktop.shell()->bridge_url.get());
    EXPECT_EQ(desktop.threads().started(), 0);
}

TEST(StartupThread, GivingUpEndsTheShellWithStatusZero) {
    DesktopFixture desktop;
    // An empty optional means the bootstrap gave up without an error: no message and exit status
    // 0.
    desktop.services().set_bootstrap_outcome(std::optional<std::string>());
    ::testing::internal::CaptureStderr();
    run_startup_thread(desktop.shell());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(desktop.ui().exit_requests(), std::vector<int>{0});

    // An exit the loop can no longer take ends the process at once.
    desktop.ui().fail("exit");
    run_startup_thread(desktop.shell());
    EXPECT_EQ(desktop.ui().immediate_exits(), std::vector<int>{0});
}

TEST(StartupThread, SuccessLoadsTheWebUiAndStartsTheBackgroundWork) {
    DesktopFixture desktop;
    desktop.ui().set_visible("main", true);
    // A deep link that arrives while the services start is parked; the
    // loading page is on screen by then.
    desktop.services().on_bootstrap([](Shell& shell) {
        // Before the web UI is loaded, opening a route only parks it in pending_start_route; the
        // load afterwards consumes it.
        open_route_in_main_window(shell, "/marketplace/teams/abc123def456");
        on_loading_page_shown(shell);
    });
    // The watcher stops at its first sleep.
    desktop.timer().on_sleep([&](int) { desktop.shell()->request_stop(); });
    run_startup_thread(desktop.shell());
    desktop.threads().join_all();

    // The stored bridge URL plus the parked route make the single load, and the parked route is
    // cleared.
    EXPECT_EQ(desktop.shell()->bridge_url.get(), "http://127.0.0.1:19821");
    EXPECT_FALSE(desktop.shell()->pending_start_route.get());
    EXPECT_EQ(desktop.ui().log_of("load"),
              std::vector<std::string>{"main: http://127.0.0.1:19821/marketplace/teams/abc123def456"});
    // Main was visible and quick chat absent, so main is the last window focused.
    EXPECT_EQ(desktop.ui().log_of("focus").back(), "main");
    EXPECT_EQ(desktop.tray().polls_with_usage_request(), std::vector<bool>{true});
    // The tray refresh and the ownership watcher.
    EXPECT_EQ(desktop.threads().started(), 2);
    // One sleep: the watcher's first, during which the callback stops the shell.
    EXPECT_EQ(desktop.timer().sleeps(), 1);
    EXPECT_TRUE(desktop.ui().exit_requests().empty());
}

TEST(StartupThread, AVisibleQuickChatOrAHiddenMainKeepsTheFocus) {
    // In both cases the web UI still loads, but no window is focused.
    for (const bool quick_chat_visible : {true, false}) {
        SCOPED_TRACE(quick_chat_visible);
        DesktopFixture desktop;
        on_loading_page_shown(*desktop.shell());
        desktop.timer().on_sleep([&](int) { desktop.shell()->request_stop(); });
        if (quick_chat_visible) {
            desktop.ui().add_window("quick-chat");
        } else {
            desktop.ui().set_visible("main", false);
        }
        run_startup_thread(desktop.shell());
        desktop.threads().join_all();
        EXPECT_EQ(desktop.ui().log_of("load"), std::vector<std::string>{"main: http://127.0.0.1:19821/"});
        EXPECT_TRUE(desktop.ui().log_of("focus").empty());
    }
}

TEST(StartupThread, AWatcherThatCannotStartLeavesTheShellRunning) {
    DesktopFixture desktop;
    on_loading_page_shown(*desktop.shell());
    // The tray refresh starts; the watcher does not.
    desktop.threads().refuse_after(1);
    ::testing::internal::CaptureStderr();
    run_startup_thread(desktop.shell());
    desktop.threads().join_all();
    // The failed spawn is logged and the shell keeps running: one tray poll happened, the bridge
    // URL is stored, and there is no exit.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "failed to spawn thread\n");
    EXPECT_TRUE(desktop.ui().exit_requests().empty());
    EXPECT_EQ(desktop.tray().polls(), 1);
    EXPECT_EQ(desktop.shell()->bridge_url.get(), "http://127.0.0.1:19821");
}

TEST(StartupThread, TheWebUiWaitsUntilTheLoadingPageWasOnScreen) {
    DesktopFixture desktop;
    // The services answer before the web engine painted the loading page:
    // the thread waits, and a deep link that arrives meanwhile is still
    // parked for the start address.
    desktop.timer().on_sleep([&](int sleep) {
        // The route parked at sleep 1 is still used; the page reports at sleep 3, and any later
        // sleep stops the shell.
        if (sleep == 1) open_route_in_main_window(*desktop.shell(), "/marketplace/agents/abc123def456");
        if (sleep == 3) on_loading_page_shown(*desktop.shell());
        if (sleep > 3) desktop.shell()->request_stop();
    });
    run_startup_thread(desktop.shell());
    desktop.threads().join_all();
    EXPECT_EQ(desktop.ui().log_of("load"),
              std::vector<std::string>{"main: http://127.0.0.1:19821/marketplace/agents/abc123def456"});
    // Three 25 ms page waits, then one 250 ms sleep during which the shell is stopped: 3 × 25 +
    // 250 = 325 ms.
    EXPECT_EQ(desktop.timer().slept(), std::chrono::milliseconds(3 * 25 + 250));
}

TEST(StartupThread, TheWaitForTheLoadingPageHasItsLimits) {
    // A page that never reports is waited for 10 s at most; a hidden
    // `main` (nothing is painted) not at all.
    for (const bool main_shown : {true, false}) {
        SCOPED_TRACE(main_shown);
        DesktopFixture desktop;
        desktop.ui().set_visible("main", main_shown);
        // refuse_after(1) keeps the watcher from starting, so the only sleeps are the page wait;
        // its stderr line is captured and discarded.
        desktop.threads().refuse_after(1);
        ::testing::internal::CaptureStderr();
        run_startup_thread(desktop.shell());
        ::testing::internal::GetCapturedStderr();
        desktop.threads().join_all();
        EXPECT_EQ(desktop.ui().log_of("load"), std::vector<std::string>{"main: http://127.0.0.1:19821/"});
        // A shown main waits the full k_loading_page_wait and then loads anyway; a hidden main
        // loads without waiting.
        EXPECT_EQ(desktop.timer().slept(), main_shown ? k_loading_page_wait : std::chrono::milliseconds(0));
    }
}

TEST(StartupThread, TheLoadingPageHearsThatTheStartFailedAndWhenItRetries) {
    using bootstrap::StartupStage;
    DesktopFixture desktop;
    // This bootstrap overload also receives the stage observer, which sends each stage to the
    // loading page.
    desktop.services().on_bootstrap([](Shell& shell, const testing::FakeDesktopServices::StageObserver& on_stage) {
        on_stage(StartupStage::blocked);
        // The page was not there yet to hear it: it is told once it is.
        on_loading_page_shown(shell);
        on_stage(StartupStage::starting);
        on_stage(StartupStage::blocked);
    });
    desktop.services().set_bootstrap_outcome(std::optional<std::string>());
    run_startup_thread(desktop.shell());
    // Four scripts: blocked is logged when sent and again when the page is shown, then starting
    // and blocked are sent directly.
    const std::string blocked = "main: " + startup_stage_script(StartupStage::blocked);
    EXPECT_EQ(desktop.ui().log_of("script"),
              (std::vector<std::string>{blocked, blocked, "main: " + startup_stage_script(StartupStage::starting),
                                        blocked}));
    EXPECT_EQ(startup_stage_script(StartupStage::blocked),
              "window.dispatchEvent(new CustomEvent('zorla:startup', { detail: { stage: 'blocked' } }))");
    // Shown again later (a reload), the page hears the stage again.
    desktop.ui().clear_log();
    on_loading_page_shown(*desktop.shell());
    // Only the latest stage, blocked, is replayed, not the earlier starting.
    EXPECT_EQ(desktop.ui().log_of("script"), std::vector<std::string>{blocked});
}

TEST(TrayProgramStart, UsesTheGivenAddressAndBringsNoServiceUp) {
    DesktopFixture desktop({}, [](std::string_view) -> Result<void> { return {}; });
    desktop.timer().on_sleep([&](int) { desktop.shell()->request_stop(); });
    start_tray_program(desktop.shell(), "http://127.0.0.1:19900");
    desktop.threads().join_all();

    // The given address is stored without any bootstrap, and nothing is loaded in a window.
    EXPECT_EQ(desktop.shell()->bridge_url.get(), "http://127.0.0.1:19900");
    EXPECT_EQ(desktop.services().bootstraps(), 0);
    EXPECT_TRUE(desktop.ui().log_of("load").empty());
    // The tray refresh (with the usage) and the thread of its refreshes.
    EXPECT_EQ(desktop.tray().polls_with_usage_request(), std::vector<bool>{true});
    EXPECT_EQ(desktop.threads().started(), 2);
    EXPECT_TRUE(desktop.ui().exit_requests().empty());
}

TEST(TrayProgramStart, RefreshesEveryFiveSecondsOnOneThreadAndTheUsageEveryFiveMinutes) {
    DesktopFixture desktop({}, [](std::string_view) -> Result<void> { return {}; });
    desktop.timer().on_sleep([&](int sleep) {
        // Each poll follows a 5 s sleep; a stop requested during the 121st sleep means 121 sleeps
        // but only 120 polls.
        if (sleep > 120) desktop.shell()->request_stop();
    });
    refresh_tray_program(desktop.shell());
    // 120 refreshes, none on a thread of its own; the 60th asks for the
    // usage first (the stand-in poll leaves the request standing).
    EXPECT_EQ(desktop.threads().started(), 0);
    EXPECT_EQ(desktop.timer().slept(), std::chrono::seconds(5 * 121));
    const std::vector<bool> usage = desktop.tray().polls_with_usage_request();
    ASSERT_EQ(usage.size(), 120U);
    // Usage is first requested at the 60th poll (index 59), 300 s in, and stays set for every
    // later poll.
    for (std::size_t i = 0; i < usage.size(); ++i) EXPECT_EQ(usage[i], i >= 59) << i;
}

}  // namespace
}  // namespace zorla::desktop::core
