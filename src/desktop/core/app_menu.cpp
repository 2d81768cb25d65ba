/*
 * Describes the application menu as a tree of MenuEntry values, writes it as compact JSON for the
 * toolkit, and routes clicks back to the shell. app_menu_model builds the tree from small
 * constructors; app_menu_item keeps an accelerator only when is_valid_accelerator accepts it,
 * which splits the text into modifiers and one key and checks each against fixed word lists.
 * app_menu_json walks the tree recursively through write_entry. on_app_menu_event strips the
 * "menu:" prefix from a clicked id and either starts the quit thread or passes the action on,
 * unless a reset is pending.
 */
#include "desktop/core/app_menu.hpp"

#include <array>

#include "desktop/core/context_guards.hpp"
#include "desktop/core/navigation.hpp"
#include "desktop/core/service_actions.hpp"
#include "json/writer.hpp"
#include "util/text.hpp"

namespace zorla::desktop::core {

namespace {

// Marks the shell's own items; clicks on ids without it are ignored, so standard items are left to
// the toolkit.
constexpr std::string_view k_own_item_prefix = "menu:";

bool is_modifier(std::string_view piece) {
    static constexpr std::array<std::string_view, 10> k_modifiers = {
        "cmdorctrl", "commandorcontrol", "cmd", "command", "ctrl", "control", "shift", "alt", "option", "super"};
    // Compared in ASCII lower case, so "CmdOrCtrl" and "CMDORCTRL" both match.
    const std::string lowered = util::ascii_lowercase(piece);
    for (std::string_view modifier : k_modifiers) {
        if (lowered == modifier) return true;
    }
    return false;
}

bool is_key(std::string_view piece) {
    if (piece.size() == 1) {
        const auto c = static_cast<unsigned char>(piece[0]);
        // One printable ASCII character other than space and "+"; "+" is a key only as the ending
        // of "Ctrl++" or as the name "plus".
        return c > 0x20 && c < 0x7F && c != '+';
    }
    static constexpr std::array<std::string_view, 16> k_named = {
        "space", "tab",      "enter", "escape", "backspace", "delete", "insert", "home",
        "end",   "pageup",   "pagedown", "up",  "down",      "left",   "right",  "plus"};
    const std::string lowered = util::ascii_lowercase(piece);
    for (std::string_view named : k_named) {
        if (lowered == named) return true;
    }
    // Function keys: "f1" to "f24"; "f0", "f01" and "f25" are refused, and a lone "f" was already
    // taken as a letter above.
    if (lowered.size() >= 2 && lowered.size() <= 3 && lowered[0] == 'f') {
        int number = 0;
        for (std::size_t i = 1; i < lowered.size(); ++i) {
            if (lowered[i] < '0' || lowered[i] > '9') return false;
            number = number * 10 + (lowered[i] - '0');
        }
        // Example: "F12" lowers to "f12", reads 12 and passes; the check on the second character
        // refuses a leading zero.
        return lowered[1] != '0' && number >= 1 && number <= 24;
    }
    return false;
}

MenuEntry submenu(std::string label, std::vector<MenuEntry> children) {
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::submenu;
    entry.label = std::move(label);
    entry.children = std::move(children);
    return entry;
}

MenuEntry separator() {
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::separator;
    return entry;
}

// Without a label the entry carries none, and the toolkit shows its own.
MenuEntry standard(StandardMenuItem item, std::optional<std::string> label = std::nullopt) {
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::standard;
    entry.standard = item;
    entry.label = std::move(label);
    return entry;
}

// Keys are written only when the entry has them; "children" is written for every submenu, even an
// empty one, and never for other kinds.
void write_entry(json::Writer& writer, const MenuEntry& entry) {
    writer.begin_object();
    writer.key("kind");
    switch (entry.kind) {
    case MenuEntry::Kind::submenu: writer.string("submenu"); break;
    case MenuEntry::Kind::item: writer.string("item"); break;
    case MenuEntry::Kind::standard: writer.string("standard"); break;
    case MenuEntry::Kind::separator: writer.string("separator"); break;
    }
    if (!entry.id.empty()) {
        writer.key("id");
        writer.string(entry.id);
    }
    if (entry.standard) {
        writer.key("item");
        writer.string(standard_menu_item_name(*entry.standard));
    }
    if (entry.label) {
        writer.key("label");
        writer.string(*entry.label);
    }
    if (entry.accelerator) {
        writer.key("accelerator");
        writer.string(*entry.accelerator);
    }
    if (entry.kind == MenuEntry::Kind::submenu) {
        writer.key("children");
        writer.begin_array();
        for (const MenuEntry& child : entry.children) {
            // element() is called before each array entry here, just as in app_menu_json.
            writer.element();
            write_entry(writer, child);
        }
        writer.end_array();
    }
    writer.end_object();
}

}  // namespace

std::string_view standard_menu_item_name(StandardMenuItem item) {
    switch (item) {
    case StandardMenuItem::close_window: return "close-window";
    case StandardMenuItem::undo: return "undo";
    case StandardMenuItem::redo: return "redo";
    case StandardMenuItem::cut: return "cut";
    case StandardMenuItem::copy: return "copy";
    case StandardMenuItem::paste: return "paste";
    case StandardMenuItem::select_all: return "select-all";
    case StandardMenuItem::fullscreen: return "fullscreen";
    case StandardMenuItem::minimize: return "minimize";
    case StandardMenuItem::maximize: return "maximize";
    }
    // Reached only for a value outside the listed enumerators.
    return "undo";
}

bool is_valid_accelerator(std::string_view text) {
    // The key follows the last "+" that joins; in "Ctrl++" the key is "+".
    std::string_view modifiers;
    bool has_modifiers = false;
    // "Ctrl++" takes "+" as the key with modifiers "Ctrl"; a bare "++" leaves empty modifiers,
    // which the loop below refuses.
    if (text.size() >= 2 && text.ends_with("++")) {
        modifiers = text.substr(0, text.size() - 2);
        has_modifiers = true;
    } else {
        // Example: "CmdOrCtrl+Shift+N" takes "N" as the key and checks "CmdOrCtrl" and "Shift" as
        // modifiers; "Ctrl+" fails on its empty key, and a bare "+" fails the same way.
        const std::size_t plus = text.rfind('+');
        if (plus != std::string_view::npos) {
            if (!is_key(text.substr(plus + 1))) return false;
            modifiers = text.substr(0, plus);
            has_modifiers = true;
        } else if (!is_key(text)) {
            return false;
        }
    }
    // A lone key such as "N" is accepted with no modifiers.
    if (!has_modifiers) return true;
    for (;;) {
        const std::size_t plus = modifiers.find('+');
        // Every piece between "+" signs must be a modifier, so an empty piece, as in "Ctrl++N", is
        // refused.
        if (!is_modifier(modifiers.substr(0, plus))) return false;
        if (plus == std::string_view::npos) return true;
        modifiers.remove_prefix(plus + 1);
    }
}

MenuEntry app_menu_item(std::string_view action, std::string_view label, std::optional<std::string_view> accelerator) {
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::item;
    entry.id = std::string(k_own_item_prefix) + std::string(action);
    entry.label = std::string(label);
    // A refused accelerator is dropped without notice; the item itself is still made.
    if (accelerator && is_valid_accelerator(*accelerator)) entry.accelerator = std::string(*accelerator);
    return entry;
}

// File, Edit, View, Window and Help in that order; labels ending in U+2026 open further UI.
std::vector<MenuEntry> app_menu_model() {
    std::vector<MenuEntry> menu;
    menu.push_back(submenu("File", {
                                       submenu("New",
                                               {
                                                   app_menu_item("new-agent", "Agent\u2026", "CmdOrCtrl+N"),
                                                   app_menu_item("new-channel", "Channel\u2026", "CmdOrCtrl+Shift+N"),
                                               }),
                                       separator(),
                                       standard(StandardMenuItem::close_window, "Close Window"),
                                       separator(),
                                       app_menu_item(k_quit_action, "Quit Varnholt Zorla", "CmdOrCtrl+Q"),
                                   }));
    menu.push_back(submenu("Edit", {
                                       standard(StandardMenuItem::undo),
                                       standard(StandardMenuItem::redo),
                                       separator(),
                                       standard(StandardMenuItem::cut),
                                       standard(StandardMenuItem::copy),
                                       standard(StandardMenuItem::paste),
                                       standard(StandardMenuItem::select_all),
                                   }));
    menu.push_back(submenu("View", {
                                       app_menu_item("inbox", "Inbox", "CmdOrCtrl+1"),
                                       app_menu_item("agents", "Agents", "CmdOrCtrl+2"),
                                       app_menu_item("channels", "Channels", "CmdOrCtrl+3"),
                                       separator(),
                                       app_menu_item("search", "Search Everything\u2026", std::nullopt),
                                       app_menu_item("toggle-sidebar", "Toggle Sidebar", std::nullopt),
                                       separator(),
                                       standard(StandardMenuItem::fullscreen),
                                   }));
    menu.push_back(submenu("Window", {
                                         standard(StandardMenuItem::minimize),
                                         standard(StandardMenuItem::maximize, "Zoom"),
                                         separator(),
                                         standard(StandardMenuItem::close_window),
                                     }));
    menu.push_back(submenu("Help", {
                                       app_menu_item("about", "About Varnholt Zorla", std::nullopt),
                                       app_menu_item("settings", "Settings\u2026", "CmdOrCtrl+,"),
                                       app_menu_item("check-upgrades", "Check for upgrades\u2026", std::nullopt),
                                   }));
    return menu;
}

// Entries are written in model order, each one recursively with its children.
std::string app_menu_json(const std::vector<MenuEntry>& model) {
    std::string out;
    json::Writer writer(out, json::Style::compact);
    writer.begin_array();
    for (const MenuEntry& entry : model) {
        writer.element();
        write_entry(writer, entry);
    }
    writer.end_array();
    return out;
}

void on_app_menu_event(const ShellRef& shell, std::string_view id) {
    // A pending reset for the current context takes precedence over every click, Quit included;
    // the click only brings main forward.
    if (reset_pending_for_current_context(*shell)) {
        show_main_window(*shell);
        return;
    }
    if (!id.starts_with(k_own_item_prefix)) return;
    // The action is the id after "menu:", for example "inbox" from "menu:inbox".
    const std::string_view action = id.substr(k_own_item_prefix.size());
    // Quitting is the tray's quit: the services stop, then the program
    // ends. Not every desktop shows the tray.
    if (action == k_quit_action) {
        // Quit takes the tray's path, on its own thread, with the shell and its layout.
        start_quit_thread(shell, shell->layout());
        return;
    }
    // Every other own action, known or not, is passed on unchanged.
    dispatch_menu_action(*shell, action);
}

}  // namespace zorla::desktop::core
