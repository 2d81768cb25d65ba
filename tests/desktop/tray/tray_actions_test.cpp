// The tray on the main thread: the click table, the member routes, what a
// click does to the shell, and the tray update a poll posts.

#include "desktop/tray/tray_actions.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/core/navigation.hpp"
#include "desktop/support/desktop_fixture.hpp"
#include "desktop/support/stand_ins.hpp"
#include "desktop/tray/fake_tray_ui.hpp"
#include "support/eventually.hpp"
#include "desktop/tray/attention.hpp"

namespace zorla::desktop::tray {
namespace {

using bootstrap::DesktopServiceAction;
using testing::DesktopFixture;
using testing::FakeTrayUi;
using testing::find_node;

// Only exact ids and the three prefixes "usage-window:", "needs:" and "member:" map to a kind. The
// prefix rows ignore or pass on whatever follows the colon, even when it is empty. Bare words
// without the colon, other casing or trailing spaces give nothing.
TEST(TrayClickTable, PrefixRowsAndWhatDoesNothing) {
    struct Case {
        std::string id;
        TrayClick click;
    };
    // Builds a TrayClick with the given kind and argument and an empty third field.
    const auto kind = [](TrayClickKind k, std::string argument = {}) { return TrayClick{k, std::move(argument), {}}; };
    for (const Case& c : std::vector<Case>{
             {"usage-settings", kind(TrayClickKind::navigate, "/settings/quick-chat")},
             {"usage-window:varnholt:0", kind(TrayClickKind::navigate, "/settings/quick-chat")},
             {"usage-window:", kind(TrayClickKind::navigate, "/settings/quick-chat")},
             {"needs:g:m1", kind(TrayClickKind::member_route, "g:m1")},
             {"member:g:m1:x", kind(TrayClickKind::member_route, "g:m1:x")},
             {"member:", kind(TrayClickKind::member_route, "")},
             {"upgrade-plan", kind(TrayClickKind::pricing_page)},
         }) {
        EXPECT_EQ(tray_click_for(c.id), c.click) << c.id;
    }
    for (const std::string id :
         {"quick-chat", "account", "account-email", "account-plan", "services", "services-status", "services-phone",
          "help", "needs-you-list", "all-members", "headroom", "heading:varnholt", "error:codex", "none:x",
          "usage-window", "Settings", "open ", "", "member", "needs"}) {
        EXPECT_EQ(tray_click_for(id).kind, TrayClickKind::nothing) << id;
    }
}

// The argument is "<generation>:<member id>". The generation must be the current one. The id must
// be non-empty and free of spaces and further colons; letters, digits, '.', '_' and '-' pass.
TEST(MemberRoute, OnlyForTheCurrentGenerationAndAValidMemberId) {
    DesktopFixture desktop;
    const state::StateLayout& layout = desktop.shell()->layout();
    const std::string g = desktop.ownership().generation;
    EXPECT_EQ(member_route(layout, g + ":m1"), "/conversations/new?member=m1");
    EXPECT_EQ(member_route(layout, g + ":a.b_c-1"), "/conversations/new?member=a.b_c-1");
    for (const std::string& rest : std::vector<std::string>{g + ":m1:x", g, g + ":", g + ":m 1", "other:m1", ":m1"})
        EXPECT_EQ(member_route(layout, rest), std::nullopt) << rest;
    desktop.switch_context();
    // After a context switch the old generation no longer matches.
    EXPECT_EQ(member_route(layout, g + ":m1"), std::nullopt);
    desktop.remove_receipt();
    // Without the receipt even the current generation yields no route.
    EXPECT_EQ(member_route(layout, desktop.ownership().generation + ":m1"), std::nullopt);
}

// ---- clicks on a shell ----------------------------------------------------------------

class TrayClicks : public ::testing::Test {
protected:
    // The fake tray UI is built into the fixture's UI so that windows and menus it creates are
    // recorded. The mission-control URL callback records each request as root plus key=value and
    // answers with a /work route.
    TrayClicks() : ui(std::make_shared<FakeTrayUi>()) {
        ui->build_into(&desktop.ui());
        neighbours.ui = ui;
        neighbours.mission_control_url = [this](const state::StateLayout& layout, std::string_view key,
                                                std::string_view value) {
            feedback_asked.push_back(layout.root.string() + " " + std::string(key) + "=" + std::string(value));
            return "/work?" + std::string(key) + "=" + std::string(value);
        };
        desktop.start_web_ui();
        // Clearing the log after starting the web UI leaves only what clicks cause.
        desktop.ui().clear_log();
    }
    void click(std::string_view id) { on_tray_menu_event(desktop.shell(), id, neighbours); }
    std::vector<std::string> scripts() { return desktop.ui().log_of("script"); }

    DesktopFixture desktop;
    std::shared_ptr<FakeTrayUi> ui;
    TrayNeighbours neighbours;
    std::vector<std::string> feedback_asked;
};

TEST_F(TrayClicks, AMemberItemOpensItsChatOnlyForTheContextItWasBuiltFor) {
    const std::string g = desktop.ownership().generation;
    click("needs:" + g + ":m1");
    // A member click posts the conversation route to the main window as a script.
    EXPECT_EQ(scripts(), std::vector<std::string>{"main: " + core::route_script("/conversations/new?member=m1")});
    desktop.switch_context();
    desktop.ui().clear_log();
    click("member:" + g + ":m1");
    // An item built under the previous context does nothing at all, not even showing the main
    // window.
    EXPECT_TRUE(desktop.ui().log().empty());
}

TEST_F(TrayClicks, RoutesMenuActionsAndTheSystemOpener) {
    click("open");
    click("settings");
    click("needs-you");
    click("usage-window:codex:1");
    click("update");
    click("add-member");
    click("report-bug");
    click("give-feedback");
    // Scripts arrive in click order. Both "usage-window:codex:1" and "needs-you" are plain routes,
    // while "update" and "add-member" become menu actions rather than routes. The two feedback
    // items go through the mission-control callback with feedback=bug and feedback=feedback.
    EXPECT_EQ(scripts(), (std::vector<std::string>{
                             "main: " + core::route_script("/settings"),
                             "main: " + core::route_script("/work"),
                             "main: " + core::route_script("/settings/quick-chat"),
                             "main: " + core::menu_action_script("check-upgrades"),
                             "main: " + core::menu_action_script("new-agent"),
                             "main: " + core::route_script("/work?feedback=bug"),
                             "main: " + core::route_script("/work?feedback=feedback"),
                         }));
    const std::string root = desktop.shell()->layout().root.string();
    EXPECT_EQ(feedback_asked, (std::vector<std::string>{root + " feedback=bug", root + " feedback=feedback"}));

    click("manage-plan");
    click("upgrade-plan");
    desktop.ui().fail("open");
    click("manage-plan");  // a failing opener stays silent
    // Three entries, the third from the click made after the opener was set to fail: the attempt
    // is still logged.
    EXPECT_EQ(desktop.ui().log_of("open"), std::vector<std::string>(3, std::string(k_pricing_page)));
}

TEST_F(TrayClicks, TheLogsFolderGoesToTheFileManager) {
    const std::string root = desktop.shell()->layout().root.string();
    {
        // `xdg-open` with the folder itself (no address, no shell) and
        // without the grant token, as the start-up dialog's Ignore opens it.
        const bootstrap::stand_ins::RecordingOpener opener(desktop.dir().path() / "opener");
        ::testing::internal::CaptureStderr();
        // The recording opener is found as the system opener and records its arguments. The call
        // completes after click returns, so the check polls for it.
        click("logs");
        EXPECT_TRUE(testing::eventually([&] { return !opener.calls().empty(); }));
        EXPECT_EQ(opener.calls(), std::vector<std::string>{root + "|no token"});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(desktop.ui().log_of("open").empty());
    }
    // Without a file manager to start, the log says so.
    testing::ScopedEnv path("PATH", (desktop.dir().path() / "nothing").string());
    ::testing::internal::CaptureStderr();
    click("logs");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "logs folder failed: open folder " + root + ": No such file or directory (os error 2)\n");
}

TEST_F(TrayClicks, ServiceItemsStartAThreadPerClickAndRefreshAsksForUsage) {
    for (const std::string_view id : {"login", "logout", "start", "stop", "restart", "restart", "launch-at-login"})
        click(id);
    // Each service click starts its own thread. They are joined before reading, and the actions
    // are sorted because the threads may finish in any order; the repeated "restart" must yield
    // two actions.
    desktop.threads().join_all();
    std::vector<DesktopServiceAction> actions = desktop.services().actions();
    std::sort(actions.begin(), actions.end());
    EXPECT_EQ(actions, (std::vector<DesktopServiceAction>{
                           DesktopServiceAction::login, DesktopServiceAction::logout, DesktopServiceAction::start,
                           DesktopServiceAction::stop, DesktopServiceAction::restart, DesktopServiceAction::restart,
                           DesktopServiceAction::launch_at_login}));
    const int polls = desktop.tray().polls();
    click("refresh");
    desktop.threads().join_all();
    EXPECT_EQ(desktop.tray().polls(), polls + 1);
    // A refresh runs exactly one more poll, and that poll asks for usage.
    EXPECT_TRUE(desktop.tray().polls_with_usage_request().back());
}

TEST_F(TrayClicks, WhileAResetIsPendingAClickOnlyShowsTheMainWindow) {
    // A reset pending for the current generation turns every click, including quit and restart,
    // into showing the main window. No scripts, threads or exit requests follow.
    desktop.shell()->system_reset.set({desktop.ownership().generation, false});
    click("quit");
    click("settings");
    click("restart");
    EXPECT_EQ(desktop.threads().started(), 0);
    EXPECT_TRUE(scripts().empty());
    EXPECT_TRUE(desktop.ui().exit_requests().empty());
    EXPECT_EQ(desktop.ui().log_of("show"), (std::vector<std::string>{"main", "main", "main"}));
}

TEST_F(TrayClicks, AboutOpensTheInformationWindowAndReportsAFailure) {
    // With no bridge URL the About window cannot be built, and the failure is printed to stderr.
    desktop.shell()->bridge_url.set(std::nullopt);
    ::testing::internal::CaptureStderr();
    click("about");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "about window failed: The local Zorla service is still starting.\n");
    desktop.start_web_ui();
    ::testing::internal::CaptureStderr();
    click("about");
    click("about");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Two About clicks leave one window, so the second click does not add a window.
    ASSERT_EQ(ui->windows().size(), 1u);
    EXPECT_EQ(ui->windows()[0].url, "http://127.0.0.1:19821/app-info/about");
}

// ---- clicks in the tray program -------------------------------------------------------------

/// The tray program's shell: no `main`; what would show it opens the web UI
/// in the browser (a recording opener that refuses addresses on demand).
class TrayProgramClicks : public ::testing::Test {
protected:
    // The opener lambda reads opened and refuse, which are declared before desktop and so are
    // constructed before it. Reordering the members would let the fixture capture fields that do
    // not exist yet.
    TrayProgramClicks()
        : desktop({}, [this](std::string_view url) -> Result<void> {
              opened.emplace_back(url);
              if (refuse) return Error::message("no browser");
              return {};
          }),
          ui(std::make_shared<FakeTrayUi>()) {
        ui->build_into(&desktop.ui());
        neighbours.ui = ui;
        neighbours.mission_control_url = [](const state::StateLayout&, std::string_view key, std::string_view value) {
            return "/work?" + std::string(key) + "=" + std::string(value);
        };
        // All browser opens are built from this base; routes lose their leading slash when joined,
        // as "/settings" becomes "…/settings".
        desktop.shell()->bridge_url.set(std::string(k_web_ui));
    }
    void click(std::string_view id) { on_tray_menu_event(desktop.shell(), id, neighbours); }

    static constexpr std::string_view k_web_ui = "http://127.0.0.1:19821/";
    std::vector<std::string> opened;
    bool refuse = false;
    DesktopFixture desktop;
    std::shared_ptr<FakeTrayUi> ui;
    TrayNeighbours neighbours;
};

TEST_F(TrayProgramClicks, WhatWouldShowMainOpensTheWebUiInTheBrowserOnce) {
    const std::string g = desktop.ownership().generation;
    struct Case {
        std::string id;
        std::string url;
    };
    const std::string web_ui(k_web_ui);
    for (const Case& c : std::vector<Case>{
             {"open", web_ui},
             {"settings", web_ui + "settings"},
             {"needs-you", web_ui + "work"},
             {"usage-window:codex:1", web_ui + "settings/quick-chat"},
             {"report-bug", web_ui + "work?feedback=bug"},
             {"needs:" + g + ":m1", web_ui + "conversations/new?member=m1"},
             // The page in the browser cannot take a menu action: the web
             // UI's start page, once for "show, then add a member".
             {"update", web_ui},
             {"add-member", web_ui},
         }) {
        // Cleared per case so each click must open exactly one address.
        opened.clear();
        click(c.id);
        EXPECT_EQ(opened, std::vector<std::string>{c.url}) << c.id;
    }
    // Never a window call for `main`, which the tray program does not have.
    EXPECT_TRUE(desktop.ui().log().empty());

    // A member item of another context opens nothing; About opens the
    // About window, as in the shell, and nothing in the browser.
    opened.clear();
    // "other" is not the current generation, so this member item opens nothing.
    click("member:other:m1");
    click("about");
    EXPECT_TRUE(opened.empty());
    ASSERT_EQ(ui->windows().size(), 1U);
    EXPECT_EQ(ui->windows()[0].label, "info-about");
    EXPECT_EQ(ui->windows()[0].url, "http://127.0.0.1:19821/app-info/about");
}

TEST_F(TrayProgramClicks, AFailedOpenIsReportedAndAResetStillOnlyBringsTheWebUiForward) {
    refuse = true;
    ::testing::internal::CaptureStderr();
    click("open");
    // A refused browser open is printed with the "web UI open failed:" prefix.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "web UI open failed: no browser\n");
    refuse = false;

    desktop.shell()->system_reset.set({desktop.ownership().generation, false});
    opened.clear();
    click("settings");
    click("restart");
    // During a pending reset both the route click and the service click only bring up the web UI
    // root, and no service thread starts.
    EXPECT_EQ(opened, (std::vector<std::string>{std::string(k_web_ui), std::string(k_web_ui)}));
    EXPECT_EQ(desktop.threads().started(), 0);
}

// ---- the tray update ------------------------------------------------------------------------

class TrayUpdates : public TrayClicks {
protected:
    TrayUpdates() {
        // An icon must be set for the menu to be attached.
        desktop.shell()->tray_icon.set(std::string(core::k_main_tray_icon));
        auto context = state::resolve_ownership_context(desktop.shell()->layout());
        // The update carries the resolved context and generation that the shell later checks it
        // against, plus a summary with one member, m1.
        if (context.ok() && context->has_value()) update.context = **context;
        update.generation = desktop.ownership().generation;
        update.summary.connected = update.summary.signed_in = update.summary.running = true;
        update.summary.members.push_back(TrayMember{{}, "m1", "Ada", "idle", {}, 0, false});
    }
    TrayUpdate update;
};

TEST_F(TrayUpdates, RendersAttachesAndAppliesTheQuickChatPreferences) {
    desktop.write_settings(R"({"quickChatEnabled": false})");
    desktop.ui().add_window(std::string(core::k_quick_chat_window));
    // Applying renders the menu, attaches it to the main tray icon and applies settings. With
    // quick chat disabled, the open quick-chat window is hidden.
    apply_tray_update(*desktop.shell(), neighbours, update);
    const auto menu = ui->last_menu();
    ASSERT_TRUE(menu);
    EXPECT_NE(find_node(*menu, "member:" + *update.generation + ":m1"), nullptr);
    EXPECT_EQ(ui->menus().back().first, core::k_main_tray_icon);
    EXPECT_EQ(desktop.ui().log_of("hide"), std::vector<std::string>{"quick-chat"});
}

TEST_F(TrayUpdates, AStaleUpdateIsDroppedWhole) {
    desktop.write_settings(R"({"quickChatEnabled": false})");
    desktop.ui().add_window(std::string(core::k_quick_chat_window));
    desktop.switch_context();
    // The context switch makes the update's generation stale, so neither the menu nor the
    // quick-chat setting is applied.
    apply_tray_update(*desktop.shell(), neighbours, update);
    EXPECT_TRUE(ui->menus().empty());
    EXPECT_TRUE(desktop.ui().log_of("hide").empty());
}

TEST_F(TrayUpdates, ARefusedMenuIsReportedAndNoIconDropsIt) {
    ui->refuse_menus();
    ::testing::internal::CaptureStderr();
    apply_tray_update(*desktop.shell(), neighbours, update);
    // A menu the toolkit refuses is reported on stderr.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tray menu update failed: menu refused by the toolkit\n");

    ui->refuse_menus(false);
    desktop.shell()->tray_icon.set(std::nullopt);
    // With no tray icon the menu is not attached, and nothing is recorded.
    apply_tray_update(*desktop.shell(), neighbours, update);
    EXPECT_TRUE(ui->menus().empty());
}

TEST_F(TrayUpdates, TheEmptyTrayHasNoContext) {
    // With no update, the placeholder rows show connecting and checking-account texts.
    show_empty_tray(*desktop.shell(), neighbours);
    const auto menu = ui->last_menu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(find_node(*menu, "open")->text, "Zorla \u00B7 connecting\u2026");
    EXPECT_EQ(find_node(*menu, "account-email")->text, "Checking account\u2026");
}

}  // namespace
}  // namespace zorla::desktop::tray
