#pragma once

// The main window's web UI is a single-page application: the shell never
// reloads it to change the page, it runs short scripts in it. These are the
// operations every other piece uses for that, and the start of a tray
// refresh.

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/core/shell.hpp"

namespace zorla::desktop::core {

/// The script that pushes `route` onto the page's history and tells the
/// page with one popstate event. The route goes in as a JSON string; text
/// that is not UTF-8 is replaced by "/".
std::string route_script(std::string_view route);

/// The script that hands a menu action to the page as the CustomEvent
/// 'varnholt-zorla:menu'. Text that is not UTF-8 is replaced by "".
std::string menu_action_script(std::string_view action);

/// The tray program has no `main`: where the desktop shell brings `main`
/// forward, it opens the web UI in the browser, at `route` joined to the
/// web UI address (the address itself for an empty route), and says true.
/// A failure is written to standard error ("web UI open failed: ..."). In
/// the desktop shell, and whenever `main` exists, false and nothing done.
/// Main thread.
bool open_web_ui_in_browser(Shell& shell, std::string_view route);

/// Shows `main`, leaves the minimised state and focuses it, in that order;
/// failures are ignored, an absent window does nothing (the tray program
/// opens the web UI in the browser instead). Main thread.
void show_main_window(Shell& shell);

/// Moves the page in `main` to `route`; only brings `main` forward while a
/// system reset is pending for the current context or the web UI address
/// is not known yet. The tray program opens the route in the browser.
/// Main thread.
void navigate_main_window(Shell& shell, std::string_view route);

/// Hands a menu action to the page in `main`, or opens the information
/// window at "about" for the action `about` (exactly). Does nothing but
/// bring `main` forward while a system reset is pending for the current
/// context. The tray program, whose page in the browser cannot be handed an
/// action, opens the web UI there instead. Main thread.
void dispatch_menu_action(Shell& shell, std::string_view action);

/// `show_main_window`, then `dispatch_menu_action` with `action`; the tray
/// program opens the web UI in the browser once. Main thread.
void show_main_window_with_menu_action(Shell& shell, std::string_view action);

/// Opens `route` now when the web UI address is known; else keeps it as
/// the pending start route (replacing an older one) and shows `main`. Main
/// thread.
void open_route_in_main_window(Shell& shell, std::string route);

/// Whether a tray refresh also refreshes the usage.
enum class UsageRefresh : std::uint8_t { no, yes };

/// Starts one tray refresh thread (the tray status poll) unless one runs
/// already; with `UsageRefresh::yes` it also asks that refresh (or the
/// running one, if it has not passed that point) to refresh the usage.
/// `tray_refresh_running` is cleared when the poll ends, on every path.
/// Any thread. A thread that cannot be started ends the program.
void spawn_tray_refresh(const ShellRef& shell, UsageRefresh usage);

/// The same refresh on the calling thread (a background thread of the
/// shell's own, never the main thread), for a caller that refreshes on a
/// schedule and need not start a thread each time.
void refresh_tray_here(const ShellRef& shell, UsageRefresh usage);

}  // namespace zorla::desktop::core
