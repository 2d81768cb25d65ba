#pragma once

// The application menu (File, Edit, View, Window, Help) as data, which the
// program turns into the toolkit's menu, and the handling of its clicks.
// The shell's own items carry the id "menu:" + action; a click passes the
// action to the web UI of `main`, except File ▸ Quit, which quits as the
// tray's Quit does (a desktop without a tray host shows no tray).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/shell.hpp"

namespace zorla::desktop::core {

/// The toolkit's predefined items, which carry out their command
/// themselves.
enum class StandardMenuItem { close_window, undo, redo, cut, copy, paste, select_all, fullscreen, minimize, maximize };

/// "close-window", "undo", …, "fullscreen", "minimize", "maximize".
std::string_view standard_menu_item_name(StandardMenuItem item);

struct MenuEntry {
    enum class Kind { submenu, item, standard, separator };
    Kind kind = Kind::item;
    /// "menu:" + action for the shell's own items; empty otherwise.
    std::string id;
    /// Absent for a standard item that shows the toolkit's own label.
    std::optional<std::string> label;
    /// Own items only: the accelerator text ("CmdOrCtrl+N").
    std::optional<std::string> accelerator;
    /// Standard items only.
    std::optional<StandardMenuItem> standard;
    /// Submenus only, in order.
    std::vector<MenuEntry> children;
};

/// Whether `text` reads as an accelerator: modifiers (CmdOrCtrl,
/// CommandOrControl, Cmd, Command, Ctrl, Control, Shift, Alt, Option,
/// Super; any letter case) joined to one key by "+". A key is a letter, a
/// digit, one punctuation character, F1 to F24, or a named key (Space,
/// Tab, Enter, Escape, Backspace, Delete, Insert, Home, End, PageUp,
/// PageDown, Up, Down, Left, Right, Plus).
bool is_valid_accelerator(std::string_view text);

/// One own item: id "menu:" + `action`, always enabled; an accelerator that
/// does not read is dropped.
MenuEntry app_menu_item(std::string_view action, std::string_view label, std::optional<std::string_view> accelerator);

/// The five submenus, in order.
std::vector<MenuEntry> app_menu_model();

/// The model as compact JSON: an array of entries, each with its `kind`
/// ("submenu", "item", "standard", "separator") and, where it has them,
/// `id`, `label`, `accelerator`, `item` (the standard item's name) and
/// `children`.
std::string app_menu_json(const std::vector<MenuEntry>& model);

/// The action of File ▸ Quit Varnholt Zorla ("menu:quit").
inline constexpr std::string_view k_quit_action = "quit";

/// A click on an item of the application menu, with the item's id. While a
/// system reset is pending for the current context it only shows `main`;
/// else an own item's action goes to `dispatch_menu_action`, except Quit,
/// which runs the tray's quit path (the services stop, then the
/// application ends with status 0). Main thread.
void on_app_menu_event(const ShellRef& shell, std::string_view id);

}  // namespace zorla::desktop::core
