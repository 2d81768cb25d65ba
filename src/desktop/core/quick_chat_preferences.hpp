#pragma once

// `zorla_refresh_quick_chat`: the web UI changed the quick-chat settings;
// the shell applies them to the quick-chat window on the main thread and
// refreshes the tray.

#include <string>
#include <string_view>

#include "desktop/core/command_support.hpp"
#include "desktop/core/shell.hpp"

namespace zorla::desktop::core {

/// The quick-chat menu-bar mode that keeps only the material in step.
inline constexpr std::string_view k_active_agents_mode = "active-agents";

/// The record must name the context of `context_generation` (the
/// resolver's outermost error, "Select a verified Zorla first.", "The
/// selected Zorla changed. Reopen Settings."); the web UI address known
/// ("Zorla is still starting."); the web view's address readable; the web
/// UI address a URL ("Invalid bridge URL"); then, under the system reset
/// lock, the window `main`, no reset pending for the current context, and
/// the page on the web UI's origin without user name or password ("Quick
/// Chat settings must be changed from Zorla’s main window."). Posts the
/// main-thread work (with the context of the first step, which it checks
/// again), requests a tray refresh with a usage refresh, and answers null
/// without waiting for the main thread.
CommandAnswer refresh_quick_chat(const ShellRef& shell, std::string_view window_label,
                                 const std::string& context_generation);

}  // namespace zorla::desktop::core
