#pragma once

// What the shell does when the toolkit reports on its windows and web
// views: close and focus requests, page loads, exit requests, new-window
// requests and navigations. Together they are the shell's link policy: the
// web UI moves freely inside its own pages, information pages open in the
// information window, web and mail links open in the system's handler, and
// nothing opens while a system reset is pending for the current data set.
// Every handler runs on the main thread.

#include <optional>
#include <string_view>

#include "desktop/core/ports.hpp"
#include "desktop/core/shell.hpp"

namespace zorla::desktop::core {

enum class WindowEvent { close_requested, focus_gained, focus_lost, other };
enum class PageLoadEvent { started, finished };
enum class RunEvent { exit_requested, other };

/// Whether the toolkit goes on with what it reported (a close, an exit).
enum class EventDecision { proceed, prevent };
/// Whether a web view may navigate.
enum class NavigationDecision { allow, deny };

/// The script sent to `main` when it is asked to close.
inline constexpr std::string_view k_sign_in_reset_script = "window.dispatchEvent(new Event('zorla:sign-in-reset'))";

/// The information section of an exact path ("/app-info/about",
/// "/app-info/policies", "/app-info/changelog", "/app-info/licenses").
std::optional<InformationSection> information_section_for_path(std::string_view path);

/// The script that tells a loaded page the window material.
std::string window_material_script(WindowMaterial material);

/// The window-event handler of every window. `quick-chat`: a close request
/// is refused and the window hidden; a loss of focus counts one blur and
/// starts an auto-hide watcher for it. `main`: a close request is refused;
/// unless a system reset is pending for the current context, the page is
/// sent the sign-in reset event and the window hidden, and where no tray
/// host runs the log says (once) how to bring it back and how to quit.
EventDecision on_desktop_window_event(const ShellRef& shell, std::string_view label, WindowEvent event);

/// The page-load handler of `main`: on a finished load, tells the page the
/// window material when one is set.
void on_page_load(Shell& shell, std::string_view label, PageLoadEvent event);

/// The application's run events: an exit request is refused (and `main`
/// brought forward) while a system reset is pending for the current
/// context.
EventDecision on_run_event(Shell& shell, RunEvent event);

/// The new-window handler of `main`; the web view never opens a window of
/// its own (the answer is always deny). An http, https or mailto link
/// without user name or password, and not an artifact's content, is opened
/// with the system's handler, unless a system reset is pending for the
/// current context.
void on_new_window_link(Shell& shell, std::string_view link);

/// What a navigation handler knows of its web view.
struct NavigationContext {
    ShellRef shell;
    /// True for the information window, false for `main`.
    bool in_information_window = false;
};

/// The navigation handler of `main`: denies every navigation while a
/// system reset is pending for the current context, else answers
/// `open_information_link`.
NavigationDecision on_information_link_request(const NavigationContext& context, std::string_view link);

/// The navigation handler of the information window, and the body of
/// `on_information_link_request`. A link that is not a URL is denied.
NavigationDecision open_information_link(const NavigationContext& context, std::string_view link);

/// The new-window handler of the information window: `open_information_link`,
/// whose answer it drops (it always denies).
void on_information_window_new_window(const NavigationContext& context, std::string_view link);

}  // namespace zorla::desktop::core
