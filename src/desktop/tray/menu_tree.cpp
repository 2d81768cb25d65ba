/*
 * Turns menu model entries into the toolkit-neutral node tree. build_tray_menu_items and
 * build_tray_submenu_items call each other, so a submenu's children are converted at any depth.
 * Each label has every "&" doubled. An accelerator is copied only when is_valid_accelerator
 * accepts it. That check splits the text at "+": every token before the last must be a modifier
 * and the last must be a key.
 */
#include "desktop/tray/menu_tree.hpp"

#include <algorithm>
#include <cctype>

#include "util/text.hpp"

namespace zorla::desktop::tray {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) { return util::ascii_lowercase(a) == util::ascii_lowercase(b); }

bool is_modifier(std::string_view token) {
    for (std::string_view name : {"CmdOrCtrl", "CommandOrControl", "Ctrl", "Control", "Cmd", "Command", "Super", "Meta",
                                  "Shift", "Alt", "Option", "AltGr"}) {
        if (equal_ignoring_case(token, name)) return true;
    }
    return false;
}

bool is_key(std::string_view token) {
    // Callers never pass an empty token, because is_valid_accelerator returns early on one. That
    // is why reading token[0] here is fine.
    if (token.size() == 1) {
        const auto c = static_cast<unsigned char>(token[0]);
        // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
        return std::isalnum(c) || std::string_view("`-=[]\\;',./").find(token[0]) != std::string_view::npos;
    }
    // F-keys are "F" or "f" followed by one or two digits. A leading zero is rejected, so "F12"
    // passes while "F05", "F0" and "F25" fail. std::stoi cannot throw here because only digits
    // reach it.
    if ((token[0] == 'F' || token[0] == 'f') && token.size() <= 3 &&
        std::all_of(token.begin() + 1, token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const int number = std::stoi(std::string(token.substr(1)));
        return token[1] != '0' && number >= 1 && number <= 24;
    }
    for (std::string_view name : {"Space", "Tab", "Enter", "Escape", "Backspace", "Delete", "Insert", "Home", "End",
                                  "PageUp", "PageDown", "Up", "Down", "Left", "Right", "Plus"}) {
        if (equal_ignoring_case(token, name)) return true;
    }
    return false;
}

// Example: "Q&A" becomes "Q&&A", which the menu shows as a literal ampersand.
std::string doubled_ampersands(std::string_view label) {
    std::string out;
    out.reserve(label.size());
    for (char c : label) {
        out += c;
        if (c == '&') out += '&';
    }
    return out;
}

}  // namespace

bool is_valid_accelerator(std::string_view text) {
    if (text.empty()) return false;
    // The key may itself be "+" only as "Plus"; a trailing "+" is no key.
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = text.find('+', start);
        // With no further "+", npos makes substr take the rest of the text. Examples:
        // "Ctrl+Shift+K" passes, and a bare "K" passes since no modifier is required. "Ctrl+" and
        // "Ctrl++" fail on their empty last token.
        const std::string_view token = text.substr(start, plus == std::string_view::npos ? plus : plus - start);
        if (token.empty()) return false;
        if (plus == std::string_view::npos) return is_key(token);
        if (!is_modifier(token)) return false;
        start = plus + 1;
    }
}

TrayMenuNode build_tray_menu_items(const TrayMenuEntry& entry) {
    TrayMenuNode node;
    node.kind = entry.kind;
    // A separator carries only its kind, and its id and text stay empty.
    if (entry.kind == EntryKind::separator) return node;
    node.id = entry.id;
    node.text = doubled_ampersands(entry.label);
    node.enabled = entry.enabled;
    // The checked flag survives only on a check item, so a checked plain item shows unchecked.
    node.checked = entry.kind == EntryKind::check_item && entry.checked;
    if (entry.accelerator && is_valid_accelerator(*entry.accelerator)) node.accelerator = entry.accelerator;
    if (entry.kind == EntryKind::submenu) node.children = build_tray_submenu_items(entry.children);
    return node;
}

std::vector<TrayMenuNode> build_tray_submenu_items(const std::vector<TrayMenuEntry>& entries) {
    std::vector<TrayMenuNode> nodes;
    nodes.reserve(entries.size());
    for (const TrayMenuEntry& entry : entries) nodes.push_back(build_tray_menu_items(entry));
    return nodes;
}

}  // namespace zorla::desktop::tray
