/*
 * Tests the application menu model: five top-level submenus whose own items carry a menu:-prefixed
 * id, a label and an optional accelerator, alongside standard items and separators. app_menu_json
 * serializes the model, and the shell-probe program's menu mode must print the same JSON.
 * on_app_menu_event forwards own item ids to the main page as scripts, and it turns quit into a
 * service stop on a worker thread followed by an exit request. While a system reset is pending, a
 * click only brings the main window forward.
 */
#include "desktop/core/app_menu.hpp"

#include <gtest/gtest.h>

#include "desktop/core/navigation.hpp"
#include "desktop/support/desktop_fixture.hpp"
#include "support/process.hpp"

namespace zorla::desktop::core {
namespace {

using testing::DesktopFixture;

/// Every own item of the model as "id label accelerator".
std::vector<std::string> own_items(const std::vector<MenuEntry>& entries) {
    // Walks depth first, listing an item before its children's items, and shows a missing
    // accelerator as a dash.
    std::vector<std::string> found;
    for (const MenuEntry& entry : entries) {
        if (entry.kind == MenuEntry::Kind::item) {
            found.push_back(entry.id + " " + entry.label.value_or("") + " " + entry.accelerator.value_or("-"));
        }
        for (std::string& child : own_items(entry.children)) found.push_back(std::move(child));
    }
    return found;
}

TEST(AppMenu, OwnItemsCarryTheirActionsAndAccelerators) {
    const std::vector<MenuEntry> menu = app_menu_model();
    ASSERT_EQ(menu.size(), 5u);
    std::vector<std::string> titles;
    for (const MenuEntry& submenu : menu) titles.push_back(submenu.label.value_or(""));
    EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
    // The list follows menu order, so a moved item fails here as well as a renamed one.
    EXPECT_EQ(own_items(menu), (std::vector<std::string>{
                                   "menu:new-agent Agent\u2026 CmdOrCtrl+N",
                                   "menu:new-channel Channel\u2026 CmdOrCtrl+Shift+N",
                                   "menu:quit Quit Varnholt Zorla CmdOrCtrl+Q",
                                   "menu:inbox Inbox CmdOrCtrl+1",
                                   "menu:agents Agents CmdOrCtrl+2",
                                   "menu:channels Channels CmdOrCtrl+3",
                                   "menu:search Search Everything\u2026 -",
                                   "menu:toggle-sidebar Toggle Sidebar -",
                                   "menu:about About Varnholt Zorla -",
                                   "menu:settings Settings\u2026 CmdOrCtrl+,",
                                   "menu:check-upgrades Check for upgrades\u2026 -",
                               }));
}

TEST(AppMenu, TheModelAsJson) {
    const std::string json = app_menu_json(app_menu_model());
    EXPECT_TRUE(json.starts_with(
        R"([{"kind":"submenu","label":"File","children":[{"kind":"submenu","label":"New","children":[{"kind":"item","id":"menu:new-agent","label":"Agent…","accelerator":"CmdOrCtrl+N"},)"))
        << json;
    // Quit closes File, after Close Window and a separator of its own.
    EXPECT_NE(json.find(R"({"kind":"standard","item":"close-window","label":"Close Window"},{"kind":"separator"},)"
                        R"({"kind":"item","id":"menu:quit","label":"Quit Varnholt Zorla",)"
                        R"("accelerator":"CmdOrCtrl+Q"}]})"),
              std::string::npos)
        << json;
    // A standard item may carry a label override, as maximize shown as Zoom, or none, as undo.
    EXPECT_NE(json.find(R"({"kind":"standard","item":"maximize","label":"Zoom"})"), std::string::npos);
    EXPECT_NE(json.find(R"({"kind":"standard","item":"undo"})"), std::string::npos);
    EXPECT_NE(json.find(R"({"kind":"separator"})"), std::string::npos);

    // The probe's output must equal this JSON plus a newline.
    const auto probe = testing::run_program({testing::program_path("shell-probe"), "menu"});
    EXPECT_EQ(probe.exit_code, 0) << probe.err;
    EXPECT_EQ(probe.out, json + "\n");
}

TEST(Accelerator, ReadsModifiersAndOneKey) {
    struct Case {
        const char* text;
        bool valid;
    };
    // Any number of modifiers, matched case-insensitively as ctrl+alt shows, then exactly one key:
    // a single character including plus or comma, a function key, or a named key like Space. F12
    // passes while F0 and F25 fail. An empty key, a leading plus, an unknown modifier, a
    // two-character key or a modifier alone is refused.
    const Case cases[] = {
        {"CmdOrCtrl+N", true},   {"CmdOrCtrl+Shift+N", true}, {"CmdOrCtrl+,", true},   {"ctrl+alt+F12", true},
        {"Super+Space", true},   {"Ctrl++", true},            {"N", true},             {"", false},
        {"CmdOrCtrl+", false},   {"+N", false},               {"Hyper+N", false},      {"CmdOrCtrl+F25", false},
        {"CmdOrCtrl+NN", false}, {"CmdOrCtrl++N", false},     {"CmdOrCtrl+F0", false}, {"Shift", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_valid_accelerator(c.text), c.valid);
    }
    // An invalid accelerator is dropped from the item rather than rejecting it, and the id gains
    // the menu: prefix.
    EXPECT_FALSE(app_menu_item("x", "X", "CmdOrCtrl+Nope").accelerator);
    EXPECT_EQ(app_menu_item("x", "X", "CmdOrCtrl+X").id, "menu:x");
}

TEST(AppMenuEvent, OwnItemsReachThePageOtherIdsDoNothing) {
    DesktopFixture desktop;
    desktop.start_web_ui();
    // Only new-agent and the bare prefix produce scripts, the bare prefix forwarding an empty
    // action; ids without the prefix are ignored.
    on_app_menu_event(desktop.shell(), "menu:new-agent");
    on_app_menu_event(desktop.shell(), "menu:");
    on_app_menu_event(desktop.shell(), "undo");
    on_app_menu_event(desktop.shell(), "menu");
    EXPECT_EQ(desktop.ui().log_of("script"),
              (std::vector<std::string>{"main: " + menu_action_script("new-agent"), "main: " + menu_action_script("")}));

    // While a reset is pending for the current context a click only brings
    // main forward.
    desktop.ui().clear_log();
    // A reset pending for the current context generation.
    desktop.shell()->system_reset.set({desktop.ownership().generation, true});
    on_app_menu_event(desktop.shell(), "menu:settings");
    on_app_menu_event(desktop.shell(), "menu:about");
    EXPECT_TRUE(desktop.ui().log_of("script").empty());
    EXPECT_EQ(desktop.ui().log_of("show"), (std::vector<std::string>{"main", "main"}));
    // About opens no information window while the reset is pending.
    EXPECT_TRUE(desktop.tray().information_windows().empty());
}

TEST(AppMenuEvent, QuitStopsTheServicesThenEndsTheApplication) {
    DesktopFixture desktop;
    desktop.start_web_ui();
    desktop.ui().clear_log();
    on_app_menu_event(desktop.shell(), "menu:quit");
    // Quit does its work on a worker thread, so the test joins before checking.
    desktop.threads().join_all();
    EXPECT_EQ(desktop.services().actions(),
              std::vector<bootstrap::DesktopServiceAction>{bootstrap::DesktopServiceAction::stop});
    // Exit code 0 is requested after the stop.
    EXPECT_EQ(desktop.ui().exit_requests(), std::vector<int>{0});
    EXPECT_TRUE(desktop.ui().log_of("script").empty());

    // A stop that fails still ends the application, as the tray's Quit does.
    DesktopFixture failing;
    // Even a failing stop still leads to the exit request.
    failing.services().set_action_outcome(bootstrap::DesktopServiceAction::stop, Error::message("no daemon"));
    on_app_menu_event(failing.shell(), "menu:quit");
    failing.threads().join_all();
    EXPECT_EQ(failing.ui().exit_requests(), std::vector<int>{0});
}

TEST(AppMenuEvent, QuitIsRefusedWhileAResetIsPending) {
    DesktopFixture desktop;
    desktop.start_web_ui();
    desktop.ui().clear_log();
    desktop.shell()->system_reset.set({desktop.ownership().generation, false});
    on_app_menu_event(desktop.shell(), "menu:quit");
    desktop.threads().join_all();
    // A refused quit starts no thread, stops nothing and requests no exit; it only shows main.
    EXPECT_EQ(desktop.threads().started(), 0);
    EXPECT_TRUE(desktop.services().actions().empty());
    EXPECT_TRUE(desktop.ui().exit_requests().empty());
    EXPECT_EQ(desktop.ui().log_of("show"), std::vector<std::string>{"main"});
}

}  // namespace
}  // namespace zorla::desktop::core
