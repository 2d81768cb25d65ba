/*
 * Handles the web UI's request to reapply the quick-chat settings. A chain of guards comes first,
 * each returning a user message, followed by one main-thread job and a tray refresh. The ownership
 * context captured at the first step travels into the posted job. The job checks the context again
 * before touching the window, because the main thread may run it after the context changed.
 */
#include "desktop/core/quick_chat_preferences.hpp"

#include "desktop/core/context_guards.hpp"
#include "desktop/core/messages.hpp"
#include "desktop/core/navigation.hpp"
#include "desktop/core/preferences.hpp"
#include "desktop/core/quick_chat.hpp"
#include "state/ownership.hpp"

namespace zorla::desktop::core {

CommandAnswer refresh_quick_chat(const ShellRef& shell, std::string_view window_label,
                                 const std::string& context_generation) {
    auto resolved = state::resolve_ownership_context(shell->layout());
    if (!resolved.ok()) return Error::message(resolved.error().outermost_text());
    if (!resolved->has_value()) return Error::message(messages::k_select_verified);
    // Held as an optional because the main-thread checks take the context in that form.
    std::optional<state::OwnershipContext> captured = std::move(*resolved);
    if (captured->generation != context_generation) return Error::message(messages::k_settings_context_changed);
    const auto bridge_text = shell->bridge_url.get();
    if (!bridge_text) return Error::message(messages::k_still_starting);
    auto address = calling_webview_url(*shell, window_label);
    if (!address.ok()) return std::move(address).error();
    auto bridge = util::parse_url(*bridge_text);
    if (!bridge.ok()) return Error::message(messages::k_invalid_bridge_url);
    // The window, reset and origin tests run inside one `with` call. The reset state therefore
    // cannot change between reading it and deciding.
    const bool from_main = shell->system_reset.with([&](const SystemResetState& reset) {
        return window_label == k_main_window &&
               !reset_targets_current_context(shell->layout(), reset.pending_generation) &&
               same_origin_as(*address, *bridge, Credentials::refused);
    });
    if (!from_main) return Error::message(messages::k_quick_chat_main_window_only);

    const Preferences preferences = read_desktop_preferences(shell->layout());
    // With quick chat on in active-agents mode, only the material is refreshed. In every other
    // case, including quick chat off, the full preferences are applied, which may hide the window.
    const bool material_only =
        preferences.quick_chat_enabled && preferences.quick_chat_menu_bar_mode == k_active_agents_mode;
    auto posted = shell->ui().post_to_main_thread([shell, captured, material_only] {
        if (!material_only) {
            apply_quick_chat_preferences(*shell, captured);
            return;
        }
        if (context_still_current(shell->layout(), captured) && shell->ui().has_window(k_quick_chat_window)) {
            set_quick_chat_material(*shell);
        }
    });
    // A failed post answers with its error text and requests no tray refresh.
    if (!posted.ok()) return Error::message(posted.error().to_string());
    spawn_tray_refresh(shell, UsageRefresh::yes);
    // Answers as soon as the job is queued, so a null answer does not mean the window has changed
    // yet.
    return json::Value(nullptr);
}

}  // namespace zorla::desktop::core
