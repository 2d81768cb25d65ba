/*
 * Turns menu accelerator text into a GTK key value and modifier mask. parse_accelerator takes each
 * word before a '+' as a modifier and ORs its mask in, then reads what is left as the key: one
 * printable ASCII character, F1 to F24, or a named key. Modifier and key names are matched without
 * regard to case.
 */
#include "desktop/gtk/accelerators.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace zorla::desktop::gtk {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // Casting to unsigned char keeps bytes above 0x7F valid arguments for tolower; only ASCII
    // letters change.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

std::optional<GdkModifierType> modifier(std::string_view word) {
    const std::string name = lower(word);
    if (name == "cmdorctrl" || name == "commandorcontrol" || name == "cmd" || name == "command" || name == "ctrl" ||
        name == "control") {
        return GDK_CONTROL_MASK;
    }
    if (name == "shift") return GDK_SHIFT_MASK;
    if (name == "alt" || name == "option" || name == "altgr") return GDK_MOD1_MASK;
    if (name == "super" || name == "meta") return GDK_SUPER_MASK;
    return std::nullopt;
}

std::optional<guint> key(std::string_view word) {
    if (word.size() == 1) {
        const unsigned char c = static_cast<unsigned char>(word[0]);
        // Only printable ASCII other than space (0x21 to 0x7E) is accepted. Letters are lowered,
        // so "N" and "n" give the same key value.
        if (c < 0x21 || c > 0x7e) return std::nullopt;
        const guint keyval = gdk_unicode_to_keyval(std::tolower(c));
        return keyval != 0 ? std::optional<guint>(keyval) : std::nullopt;
    }
    const std::string name = lower(word);
    // E.g. "f5" gives GDK_KEY_F1 + 4; "f0" and "f25" are refused, and "f05" is refused by the
    // name[1] != '0' test. A lone "f" falls through to the named keys and matches none.
    if (name.size() >= 2 && name[0] == 'f' && std::all_of(name.begin() + 1, name.end(), ::isdigit)) {
        const int number = std::stoi(name.substr(1));
        if (number >= 1 && number <= 24 && name[1] != '0') return GDK_KEY_F1 + guint(number - 1);
        return std::nullopt;
    }
    static constexpr std::array<std::pair<std::string_view, guint>, 16> named = {{
        {"space", GDK_KEY_space},       {"tab", GDK_KEY_Tab},         {"enter", GDK_KEY_Return},
        {"escape", GDK_KEY_Escape},     {"backspace", GDK_KEY_BackSpace}, {"delete", GDK_KEY_Delete},
        {"insert", GDK_KEY_Insert},     {"home", GDK_KEY_Home},       {"end", GDK_KEY_End},
        {"pageup", GDK_KEY_Page_Up},    {"pagedown", GDK_KEY_Page_Down}, {"up", GDK_KEY_Up},
        {"down", GDK_KEY_Down},         {"left", GDK_KEY_Left},       {"right", GDK_KEY_Right},
        {"plus", GDK_KEY_plus},
    }};
    for (const auto& [text, keyval] : named) {
        if (name == text) return keyval;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
    Accelerator accelerator;
    while (true) {
        // When the text is longer than one character the search starts at index 1, so a leading
        // '+' belongs to the first word. "+" alone is the key "+", and in "Ctrl++" the first '+'
        // found is at index 4.
        const std::size_t plus = text.find('+', text.size() > 1 ? 1 : 0);
        if (plus == std::string_view::npos || plus + 1 > text.size()) break;
        // "Ctrl++" ends in the key "+".
        const auto mask = modifier(text.substr(0, plus));
        // An unknown modifier word, e.g. in "Hyper+K", makes the whole text fail; the word is not
        // skipped.
        if (!mask) return std::nullopt;
        accelerator.modifiers = GdkModifierType(accelerator.modifiers | *mask);
        text.remove_prefix(plus + 1);
        // A trailing '+' with nothing after it, as in "Ctrl+", fails.
        if (text.empty()) return std::nullopt;
        if (text == "+") break;
    }
    const auto keyval = key(text);
    if (!keyval) return std::nullopt;
    accelerator.key = *keyval;
    return accelerator;
}

}  // namespace zorla::desktop::gtk
