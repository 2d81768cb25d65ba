/*
 * Checks how tray menu entries become the node tree given to the native menu: kind, id, state and
 * children carry over, ampersands are doubled, and a malformed accelerator is dropped while the
 * rest of the entry is kept.
 */
#include "desktop/tray/menu_tree.hpp"

#include <gtest/gtest.h>

namespace zorla::desktop::tray {
namespace {

TEST(TrayMenuTree, CarriesWhatTheNativeMenuShows) {
    TrayMenuEntry check = menu_item("launch-at-login", "Launch at login");
    check.kind = EntryKind::check_item;
    check.checked = true;
    check.enabled = false;
    TrayMenuEntry bad = menu_item("x", "Tom & Jerry && co");
    bad.accelerator = "CmdOrCtrl+Shift+";
    bad.detail = "not rendered";
    TrayMenuEntry good = menu_item("y", "Quick chat");
    good.accelerator = "CmdOrCtrl+Shift+K";
    const TrayMenuNode tree = build_tray_menu_items(menu_submenu("s", "A&B", {check, menu_separator(), bad, good}));
    EXPECT_EQ(tree.kind, EntryKind::submenu);
    // Every '&' is doubled, so 'A&B' shows as 'A&&B' and an existing '&&' becomes four.
    EXPECT_EQ(tree.text, "A&&B");
    ASSERT_EQ(tree.children.size(), 4u);
    // The node fields run kind, id, text, enabled, checked, accelerator, children; the check
    // item's enabled=false and checked=true show that order.
    EXPECT_EQ(tree.children[0], (TrayMenuNode{EntryKind::check_item, "launch-at-login", "Launch at login", false, true,
                                              std::nullopt, {}}));
    EXPECT_EQ(tree.children[1], (TrayMenuNode{EntryKind::separator, "", "", true, false, std::nullopt, {}}));
    EXPECT_EQ(tree.children[2].text, "Tom && Jerry &&&& co");
    EXPECT_EQ(tree.children[2].accelerator, std::nullopt);
    EXPECT_EQ(tree.children[3].accelerator, "CmdOrCtrl+Shift+K");
}

TEST(TrayMenuTree, Accelerators) {
    for (const char* valid : {"CmdOrCtrl+O", "CmdOrCtrl+,", "CmdOrCtrl+1", "ctrl+alt+F12", "Shift+Space", "Q"})
        EXPECT_TRUE(is_valid_accelerator(valid)) << valid;
    // The key must come last, appear once and stand alone; function keys run F1 to F24; lowercase
    // modifiers pass; bytes above 0x7F fail.
    for (const char* invalid : {"", "+", "CmdOrCtrl+", "CmdOrCtrl++K", "Hyper+K", "CmdOrCtrl+F25", "CmdOrCtrl+F0",
                                "K+CmdOrCtrl", "CmdOrCtrl+KK", "Ctrl+\xC3\xA9"})
        EXPECT_FALSE(is_valid_accelerator(invalid)) << invalid;
}

}  // namespace
}  // namespace zorla::desktop::tray
