#pragma once

// The tray menu as the program's toolkit builds it: a toolkit-neutral tree
// of plain items, check items, separators and submenus, made from the menu
// model's entries. Only what the native menu shows is carried: the id, the
// label (every "&" doubled, so that no letter becomes a keyboard
// mnemonic), the enabled and checked states, a valid accelerator and the
// children. Pure functions, any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/tray/menu_model.hpp"

namespace zorla::desktop::tray {

struct TrayMenuNode {
    EntryKind kind = EntryKind::item;
    /// The entry's id (unused for a separator).
    std::string id;
    /// The label with "&" doubled.
    std::string text;
    bool enabled = true;
    /// For a check item.
    bool checked = false;
    /// Only an accelerator that parses; an invalid one is left out.
    std::optional<std::string> accelerator;
    std::vector<TrayMenuNode> children;

    friend bool operator==(const TrayMenuNode&, const TrayMenuNode&) = default;
};

/// One node per entry, recursively for submenus.
TrayMenuNode build_tray_menu_items(const TrayMenuEntry& entry);

/// The nodes of `entries`, in order.
std::vector<TrayMenuNode> build_tray_submenu_items(const std::vector<TrayMenuEntry>& entries);

/// Whether `text` is an accelerator: modifiers ("CmdOrCtrl",
/// "CommandOrControl", "Ctrl", "Control", "Cmd", "Command", "Super",
/// "Meta", "Shift", "Alt", "Option", "AltGr"; any letter case) joined with
/// "+" before one key: a letter, digit or punctuation character, "F1" to
/// "F24", or a named key ("Space", "Tab", "Enter", "Escape", "Backspace",
/// "Delete", "Insert", "Home", "End", "PageUp", "PageDown", "Up", "Down",
/// "Left", "Right", "Plus").
bool is_valid_accelerator(std::string_view text);

}  // namespace zorla::desktop::tray
