/*
 * Tests navigation in the main window. route_script and menu_action_script build JavaScript that
 * embeds their text as one escaped JSON string. navigate_main_window, dispatch_menu_action and
 * open_route_in_main_window decide when that script runs, and the fixture's UI log records each
 * step as a string. A script runs only when the web UI address is known and no system reset is
 * pending, while the main window is still shown and focused. spawn_tray_refresh's one-at-a-time
 * rule is checked with promises that hold the first poll open.
 */
#include "desktop/core/navigation.hpp"

#include <future>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "desktop/support/desktop_fixture.hpp"

namespace zorla::desktop::core {
namespace {

using testing::DesktopFixture;

TEST(NavigationScripts, CarryTheirTextAsOneJsonString) {
    struct Case {
        std::string_view route;
        const char* script;
    };
    const Case cases[] = {
        {"/marketplace/teams/abc123def456",
         "history.pushState({}, '', \"/marketplace/teams/abc123def456\"); "
         "window.dispatchEvent(new PopStateEvent('popstate'));"},
        {"/a\"b\\c</script><script>x()",
         "history.pushState({}, '', \"/a\\\"b\\\\c</script><script>x()\"); "
         "window.dispatchEvent(new PopStateEvent('popstate'));"},
        {"/line\nbreak\x01",
         "history.pushState({}, '', \"/line\\nbreak\\u0001\"); window.dispatchEvent(new PopStateEvent('popstate'));"},
        // Bytes that are not text cannot be written: the route is "/".
        {"/\xff\xfe",
         "history.pushState({}, '', \"/\"); window.dispatchEvent(new PopStateEvent('popstate'));"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        EXPECT_EQ(route_script(c.route), c.script);
    }
    // Single quotes are left alone because the action sits in a double-quoted string, and invalid
    // UTF-8 becomes an empty action.
    EXPECT_EQ(menu_action_script("new-agent"),
              "window.dispatchEvent(new CustomEvent('varnholt-zorla:menu', { detail: { action: \"new-agent\" } }))");
    EXPECT_EQ(menu_action_script("a'b\""),
              "window.dispatchEvent(new CustomEvent('varnholt-zorla:menu', { detail: { action: \"a'b\\\"\" } }))");
    EXPECT_EQ(menu_action_script("\xc3"),
              "window.dispatchEvent(new CustomEvent('varnholt-zorla:menu', { detail: { action: \"\" } }))");
}

TEST(NavigateMainWindow, RunsTheScriptThenBringsMainForward) {
    DesktopFixture desktop;
    desktop.start_web_ui();
    navigate_main_window(*desktop.shell(), "/inbox");
    // The script runs first, then the window is shown, unminimized and focused, in that order.
    EXPECT_EQ(desktop.ui().log(),
              (std::vector<std::string>{"script main: " + route_script("/inbox"), "show main", "unminimize main",
                                        "focus main"}));
}

TEST(NavigateMainWindow, APendingResetOrAnUnknownWebUiOnlyShowsMain) {
    DesktopFixture desktop;
    const std::vector<std::string> shown = {"show main", "unminimize main", "focus main"};

    // Before the web UI address is known: no script.
    navigate_main_window(*desktop.shell(), "/inbox");
    EXPECT_EQ(desktop.ui().log(), shown);

    desktop.start_web_ui();
    desktop.ui().clear_log();
    // A reset pending for the current generation, even one not yet working, suppresses the script
    // for both navigation and menu actions.
    desktop.shell()->system_reset.set({desktop.ownership().generation, false});
    navigate_main_window(*desktop.shell(), "/inbox");
    dispatch_menu_action(*desktop.shell(), "inbox");
    // Each call still shows, unminimizes and focuses main.
    EXPECT_EQ(desktop.ui().log(), (std::vector<std::string>{"show main", "unminimize main", "focus main", "show main",
                                                             "unminimize main", "focus main"}));

    // Once the reset is over, navigation works again.
    desktop.shell()->system_reset.set({});
    desktop.ui().clear_log();
    navigate_main_window(*desktop.shell(), "/inbox");
    // Exactly one script runs once the reset state is cleared.
    EXPECT_EQ(desktop.ui().log_of("script").size(), 1u);
}

TEST(NavigateMainWindow, WithoutMainNothingHappens) {
    DesktopFixture desktop;
    desktop.start_web_ui();
    desktop.ui().remove_window("main");
    navigate_main_window(*desktop.shell(), "/inbox");
    dispatch_menu_action(*desktop.shell(), "inbox");
    // Without a main window neither call logs anything, not even a show.
    EXPECT_TRUE(desktop.ui().log().empty());
}

TEST(DispatchMenuAction, AboutOpensTheInformationWindowAndAnyOtherTextGoesToThePage) {
    DesktopFixture desktop;
    desktop.start_web_ui();
    desktop.ui().remove_window("main");
    dispatch_menu_action(*desktop.shell(), "about");
    // "about" opens the information window even without a main window.
    EXPECT_EQ(desktop.tray().information_windows(), std::vector<InformationSection>{InformationSection::about});

    desktop.ui().add_window("main");
    dispatch_menu_action(*desktop.shell(), "About");
    // "About" with a capital is not the about action and goes to the page. The menu path shows and
    // focuses without unminimizing and runs its script last, the reverse of navigation.
    EXPECT_EQ(desktop.ui().log(), (std::vector<std::string>{"show main", "focus main",
                                                             "script main: " + menu_action_script("About")}));
    // The count is unchanged, so no second information window opened.
    EXPECT_EQ(desktop.tray().information_windows().size(), 1u);
}

TEST(OpenRouteInMainWindow, KeepsOnlyTheLastRouteUntilTheWebUiIsKnown) {
    DesktopFixture desktop;
    Shell& shell = *desktop.shell();
    open_route_in_main_window(shell, "/marketplace/agents/first");
    open_route_in_main_window(shell, "/marketplace/agents/second");
    // Until the web UI is known, each route overwrites pending_start_route, so only the last one
    // is kept.
    EXPECT_EQ(shell.pending_start_route.get(), "/marketplace/agents/second");
    // The window is still shown for every call.
    EXPECT_EQ(desktop.ui().log_of("show"), (std::vector<std::string>{"main", "main"}));
    EXPECT_TRUE(desktop.ui().log_of("script").empty());

    desktop.start_web_ui();
    open_route_in_main_window(shell, "/marketplace/teams/third");
    EXPECT_EQ(desktop.ui().log_of("script"), std::vector<std::string>{"main: " + route_script("/marketplace/teams/third")});
    // Once the web UI is known, the route runs directly and the pending route is left untouched.
    EXPECT_EQ(shell.pending_start_route.get(), "/marketplace/agents/second");
}

TEST(SpawnTrayRefresh, RunsOneRefreshAtATimeAndKeepsTheUsageRequest) {
    DesktopFixture desktop;
    const ShellRef& shell = desktop.shell();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool first = true;
    // The first poll signals entered and blocks on release. std::exchange makes every later poll
    // return at once.
    desktop.tray().on_poll([&](const ShellRef&) {
        if (!std::exchange(first, false)) return;
        entered.set_value();
        released.wait();
    });
    spawn_tray_refresh(shell, UsageRefresh::no);
    // Waiting here ensures the second call sees the first refresh still running.
    entered.get_future().wait();
    // A second request while the first runs starts nothing, but leaves its
    // usage request for the running one (or the next).
    spawn_tray_refresh(shell, UsageRefresh::yes);
    EXPECT_EQ(desktop.threads().started(), 1);
    // Only one thread started, but the usage request was still recorded in the shared flag.
    EXPECT_TRUE(shell->usage_refresh_requested.load());
    release.set_value();
    desktop.threads().join_all();
    EXPECT_FALSE(shell->tray_refresh_running.load());
    // Only one poll ran: the second call did not queue a poll of its own.
    EXPECT_EQ(desktop.tray().polls(), 1);

    // A poll that throws still clears the flag.
    desktop.tray().on_poll([](const ShellRef&) { throw std::runtime_error("broken poll"); });
    spawn_tray_refresh(shell, UsageRefresh::no);
    desktop.threads().join_all();
    EXPECT_FALSE(shell->tray_refresh_running.load());
    spawn_tray_refresh(shell, UsageRefresh::no);
    desktop.threads().join_all();
    // Three polls: the throwing one counts, and the next spawn ran because the flag was cleared.
    EXPECT_EQ(desktop.tray().polls(), 3);
}

}  // namespace
}  // namespace zorla::desktop::core
