/*
 * Drives the quick-chat window from the shell's side: it tells the page its material through a
 * script, applies the preferences to the window and the menu, and runs the auto-hide loop. Window
 * calls are made only after `has_window` confirms the window, and failed scripts and hides are
 * dropped through `best_effort`. The auto-hide loop runs on its own thread and uses
 * `quick_chat_blurs` to learn that a newer watcher has replaced it.
 */
#include "desktop/core/quick_chat.hpp"

#include "desktop/core/context_guards.hpp"
#include "desktop/core/preferences.hpp"

namespace zorla::desktop::core {

// The name comes from a fixed set of plain words, so it needs no escaping inside the quotes. For
// example, solid gives "document.documentElement.dataset.quickChatMaterial = 'solid';".
std::string quick_chat_material_script(WindowMaterial material) {
    return "document.documentElement.dataset.quickChatMaterial = '" + std::string(window_material_name(material)) +
           "';";
}

void set_quick_chat_material(Shell& shell) {
    // The stored material is set before the script runs, so it reads solid even when the page
    // could not be told.
    shell.quick_chat_material.set(WindowMaterial::solid);
    best_effort(shell.ui().run_script(k_quick_chat_window, quick_chat_material_script(WindowMaterial::solid)));
}

void apply_quick_chat_preferences(Shell& shell, const std::optional<state::OwnershipContext>& captured) {
    // A context that changed since capture means these preferences belong to another data set, so
    // nothing is applied.
    if (!context_still_current(shell.layout(), captured)) return;
    const Preferences preferences = read_desktop_preferences(shell.layout());
    UiPort& ui = shell.ui();
    if (ui.has_window(k_quick_chat_window)) set_quick_chat_material(shell);
    // The application menu has no such item today; the page may bring one.
    ui.set_menu_item_enabled(k_quick_chat_menu_item, preferences.quick_chat_enabled);
    if (!preferences.quick_chat_enabled && ui.has_window(k_quick_chat_window)) {
        best_effort(ui.hide_window(k_quick_chat_window));
    }
}

void auto_hide_quick_chat(const ShellRef& shell, std::uint64_t blur_count) {
    UiPort& ui = shell->ui();
    Timer& timer = shell->timer();
    // A flag beside the time point rather than an optional: GCC's optimiser
    // mistakes the optional's value for one that may be read unset.
    bool unfocused = false;
    // Read only while `unfocused` is true, so its zero value is never used.
    std::chrono::steady_clock::time_point unfocused_since{};
    while (!shell->stop_requested()) {
        timer.sleep_for(k_auto_hide_check);
        if (shell->quick_chat_blurs.load() != blur_count) return;
        if (!ui.has_window(k_quick_chat_window)) return;
        auto visible = ui.is_window_visible(k_quick_chat_window);
        if (!visible.ok() || !*visible) return;
        auto focused = ui.is_window_focused(k_quick_chat_window);
        // A failed focus query counts like a focused window: it restarts the unfocused period, and
        // the 2 s run again from the next unfocused check.
        if (!focused.ok() || *focused) {
            unfocused = false;
            continue;
        }
        const auto now = timer.now();
        if (!unfocused) {
            unfocused = true;
            unfocused_since = now;
        } else if (now - unfocused_since >= k_auto_hide_after) {
            best_effort(ui.hide_window(k_quick_chat_window));
            return;
        }
    }
}

}  // namespace zorla::desktop::core
