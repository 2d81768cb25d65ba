#pragma once

// The desktop settings the web UI keeps in `settings.json` of the current
// data set. The shell only reads them, afresh each time it needs one;
// reading never fails.

#include <optional>
#include <string>
#include <string_view>

#include "state/layout.hpp"

namespace zorla::desktop::core {

struct Preferences {
    std::string quick_chat_menu_bar_mode = "single";
    std::string quick_chat_appearance = "glass";
    std::string avatar_style = "flat";
    std::string startup_theme = "system";
    bool quick_chat_enabled = true;
    bool quick_chat_show_usage = true;
    bool menu_bar_attention_dot = true;
    bool sidebar_liquid_glass = true;

    friend bool operator==(const Preferences&, const Preferences&) = default;
};

/// The defaults of every setting.
Preferences default_preferences();

/// The preferences of the current data set. Without a verified context
/// that may write (or when the record cannot be read): the defaults with
/// quick chat and the usage section off. With one: the file's values, each
/// missing key at its default; the plain defaults when the file is
/// missing, larger than 1 MiB, not UTF-8, or not one JSON object of these keys and types (a
/// key twice, a null or trailing text included). Any thread.
Preferences read_desktop_preferences(const state::StateLayout& layout);

/// The preferences as `settings.json` holds them, or nothing when the text
/// is not usable. Pure.
std::optional<Preferences> parse_desktop_preferences(std::string_view text);

}  // namespace zorla::desktop::core
