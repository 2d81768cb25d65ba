/*
 * Tests how quick-chat preferences reach the UI and how the quick-chat window hides itself after
 * losing focus. apply_quick_chat_preferences takes the shell and an ownership context captured
 * beforehand. It sets the window material and the menu item's state, hides the window when quick
 * chat is off, and does nothing once the context has moved on. auto_hide_quick_chat polls focus
 * through the fixture's timer. It stops when the shared quick_chat_blurs counter has grown past
 * the value it was given, or when the window is hidden or gone.
 */
#include "desktop/core/quick_chat.hpp"

#include <chrono>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "desktop/core/window_events.hpp"
#include "desktop/support/desktop_fixture.hpp"

namespace zorla::desktop::core {
namespace {

using testing::DesktopFixture;

// Resolves the ownership context from the current layout and yields nullopt when resolving fails,
// so the result can go straight to apply_quick_chat_preferences.
std::optional<state::OwnershipContext> current(const DesktopFixture& desktop) {
    auto resolved = state::resolve_ownership_context(desktop.shell()->layout());
    return resolved.ok() ? *resolved : std::nullopt;
}

// The exact script logged for the quick-chat window with the solid material; both applies expect
// it first in the log.
const std::string k_solid_script = "script quick-chat: document.documentElement.dataset.quickChatMaterial = 'solid';";

TEST(QuickChatPreferences, ApplyMaterialMenuAndVisibility) {
    DesktopFixture desktop;
    desktop.ui().add_window("quick-chat");
    desktop.ui().add_menu_item("menu:quick-chat", true);
    const auto context = current(desktop);

    // Order in the log: material script, then the menu state; the window stays visible while quick
    // chat is enabled.
    apply_quick_chat_preferences(*desktop.shell(), context);
    EXPECT_EQ(desktop.ui().log(), (std::vector<std::string>{k_solid_script, "menu menu:quick-chat: enabled"}));
    EXPECT_EQ(desktop.shell()->quick_chat_material.get(), WindowMaterial::solid);
    EXPECT_TRUE(desktop.ui().window("quick-chat")->visible);

    desktop.ui().clear_log();
    desktop.write_settings(R"({"quickChatEnabled": false})");
    // With quick chat disabled the material script is still sent, then the menu item is disabled,
    // and the window is hidden last.
    apply_quick_chat_preferences(*desktop.shell(), context);
    EXPECT_EQ(desktop.ui().log(),
              (std::vector<std::string>{k_solid_script, "menu menu:quick-chat: disabled", "hide quick-chat"}));
    EXPECT_EQ(desktop.ui().menu_item_enabled("menu:quick-chat"), false);

    // A context that moved on changes nothing.
    desktop.ui().clear_log();
    desktop.switch_context();
    apply_quick_chat_preferences(*desktop.shell(), context);
    EXPECT_TRUE(desktop.ui().log().empty());
}

/// The auto-hide watcher with the quick-chat window reported unfocused at
/// every check; `focus_at` gives the checks at which it reports focus.
std::pair<int, std::chrono::milliseconds> watch_until_hidden(DesktopFixture& desktop, std::set<int> focus_at) {
    desktop.ui().add_window("quick-chat", {true, false, false, std::nullopt});
    // The sleep callback gets the 1-based check number, so check n falls at n × 250 ms; focus is
    // reported only for checks in focus_at.
    desktop.timer().on_sleep([&](int sleep) { desktop.ui().set_focused("quick-chat", focus_at.contains(sleep)); });
    // Simulates a blur: the incremented counter value is the one this watcher owns, so any later
    // blur would make it stop.
    const std::uint64_t blurs = desktop.shell()->quick_chat_blurs.fetch_add(1) + 1;
    auto_hide_quick_chat(desktop.shell(), blurs);
    // Returns the number of sleeps and their total, both read from the fixture's timer.
    return {desktop.timer().sleeps(), desktop.timer().slept()};
}

TEST(QuickChatAutoHide, HidesAfterTwoSecondsUnfocused) {
    DesktopFixture desktop;
    const auto [checks, slept] = watch_until_hidden(desktop, {});
    // Unfocused from the first check at 250 ms, hidden at the check 2 s later.
    EXPECT_EQ(checks, 9);
    // Nine sleeps of 250 ms each give the 2250 ms total.
    EXPECT_EQ(slept, std::chrono::milliseconds(2250));
    EXPECT_FALSE(desktop.ui().window("quick-chat")->visible);
}

TEST(QuickChatAutoHide, FocusInBetweenStartsTheTwoSecondsAnew) {
    DesktopFixture desktop;
    // Focus at check 4 (1000 ms) resets the count; unfocused from check 5 at 1250 ms, 2000 ms more
    // ends at check 13, and 13 × 250 = 3250 ms.
    const auto [checks, slept] = watch_until_hidden(desktop, {4});
    // Unfocused again from the fifth check (1.25 s): hidden at 3.25 s.
    EXPECT_EQ(checks, 13);
    EXPECT_EQ(slept, std::chrono::milliseconds(3250));
    EXPECT_FALSE(desktop.ui().window("quick-chat")->visible);
}

TEST(QuickChatAutoHide, StopsForANewerBlurAHiddenOrGoneWindow) {
    DesktopFixture desktop;
    desktop.ui().add_window("quick-chat");
    Shell& shell = *desktop.shell();

    // A newer loss of focus: the older watcher stops at its next check.
    desktop.timer().on_sleep([&](int) { shell.quick_chat_blurs.fetch_add(1); });
    auto_hide_quick_chat(desktop.shell(), shell.quick_chat_blurs.load());
    EXPECT_EQ(desktop.timer().sleeps(), 1);

    // With the callback cleared there are no more bumps; a hidden window and then a removed one
    // each stop the watcher after one more sleep.
    desktop.timer().on_sleep({});
    desktop.ui().set_visible("quick-chat", false);
    auto_hide_quick_chat(desktop.shell(), shell.quick_chat_blurs.load());
    EXPECT_EQ(desktop.timer().sleeps(), 2);

    desktop.ui().remove_window("quick-chat");
    auto_hide_quick_chat(desktop.shell(), shell.quick_chat_blurs.load());
    EXPECT_EQ(desktop.timer().sleeps(), 3);
    // None of the three watchers hid the window.
    EXPECT_TRUE(desktop.ui().log_of("hide").empty());
}

}  // namespace
}  // namespace zorla::desktop::core
