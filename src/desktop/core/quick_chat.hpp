#pragma once

// The quick-chat window (label `quick-chat`): the web UI creates and shows
// it; the shell only acts on it when it exists. It owns the window's
// material, the preference that turns quick chat off, and hiding the
// window a short time after it lost the focus.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/shell.hpp"
#include "state/ownership.hpp"

namespace zorla::desktop::core {

/// The application-menu item id that follows the quick-chat preference.
inline constexpr std::string_view k_quick_chat_menu_item = "menu:quick-chat";
/// How often the auto-hide watcher checks the window.
inline constexpr std::chrono::milliseconds k_auto_hide_check{250};
/// How long the window must stay visible and unfocused before it is hidden.
inline constexpr std::chrono::milliseconds k_auto_hide_after{2000};

/// The script that tells the quick-chat page its material.
std::string quick_chat_material_script(WindowMaterial material);

/// Sets `quick_chat_material` to solid and tells the quick-chat page;
/// failures are ignored. Main thread.
void set_quick_chat_material(Shell& shell);

/// Applies the quick-chat preferences to the window and the menu, when the
/// captured context is still current: the material, the menu item's
/// enabled state, and hiding the window when quick chat is off. Main
/// thread.
void apply_quick_chat_preferences(Shell& shell, const std::optional<state::OwnershipContext>& captured);

/// The auto-hide watcher, on its own thread, started at a loss of focus
/// with the blur count it made. Every 250 ms it checks the window; it ends
/// when a newer loss of focus moved the count on, the window is gone or not
/// visible, or the shell stops; it hides the window once it has been seen
/// visible and unfocused at every check for 2 s since the first such check.
void auto_hide_quick_chat(const ShellRef& shell, std::uint64_t blur_count);

}  // namespace zorla::desktop::core
