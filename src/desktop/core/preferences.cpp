/*
 * Maps the JSON keys of the settings record onto `Preferences` and reads that record for the
 * shell, falling back to defaults instead of failing. The record description below drives
 * `json::read_document`. `read_desktop_preferences` resolves the ownership context first, then
 * reads the file under the settings size limit, then parses it.
 */
#include "desktop/core/preferences.hpp"

#include <tuple>

#include "json/record.hpp"
#include "platform/text_file.hpp"
#include "state/ownership.hpp"

namespace zorla::json {

// Each default lambda repeats the struct's own initializer. A change to one default must be made
// in both places, or a record with the key absent will differ from `default_preferences()`.
template <>
struct RecordInfo<desktop::core::Preferences> {
    using R = desktop::core::Preferences;
    static constexpr std::string_view name = "Preferences";
    static constexpr auto fields = std::tuple{
        defaulted("quickChatMenuBarMode", &R::quick_chat_menu_bar_mode, +[] { return std::string("single"); }),
        defaulted("quickChatAppearance", &R::quick_chat_appearance, +[] { return std::string("glass"); }),
        defaulted("avatarStyle", &R::avatar_style, +[] { return std::string("flat"); }),
        defaulted("startupTheme", &R::startup_theme, +[] { return std::string("system"); }),
        defaulted("quickChatEnabled", &R::quick_chat_enabled, +[] { return true; }),
        defaulted("quickChatShowUsage", &R::quick_chat_show_usage, +[] { return true; }),
        defaulted("menuBarAttentionDot", &R::menu_bar_attention_dot, +[] { return true; }),
        defaulted("sidebarLiquidGlass", &R::sidebar_liquid_glass, +[] { return true; }),
    };
};

}  // namespace zorla::json

namespace zorla::desktop::core {

Preferences default_preferences() { return Preferences{}; }

std::optional<Preferences> parse_desktop_preferences(std::string_view text) {
    auto parsed = json::read_document<Preferences>(text);
    if (!parsed.ok()) return std::nullopt;
    return std::move(*parsed);
}

Preferences read_desktop_preferences(const state::StateLayout& layout) {
    auto resolved = state::resolve_ownership_context(layout);
    // The closed case covers three inputs: resolution failed, no context is selected, or the
    // context is read-only. Unlike the unreadable-file case below, these turn quick chat and its
    // usage section off.
    if (!resolved.ok() || !resolved->has_value() || !(*resolved)->can_write) {
        Preferences closed = default_preferences();
        closed.quick_chat_enabled = false;
        closed.quick_chat_show_usage = false;
        return closed;
    }
    auto text = platform::read_text_file((*resolved)->layout.settings_file, state::k_settings_file_limit);
    // A missing or oversized file reaches here and keeps quick chat on, because the context itself
    // may write.
    if (!text.ok()) return default_preferences();
    return parse_desktop_preferences(*text).value_or(default_preferences());
}

}  // namespace zorla::desktop::core
