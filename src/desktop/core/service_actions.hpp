#pragma once

// The threads around the service actions of the tray: one thread per
// click, so that an action that waits for a service, a request or a child
// never blocks the main thread, and the quit path, which stops the local
// services and then ends the application.

#include <string>

#include "desktop/core/shell.hpp"
#include "desktop/bootstrap/service_action.hpp"
#include "state/layout.hpp"

namespace zorla::desktop::core {

/// The script that reloads the web UI after a sign-in or sign-out.
inline constexpr std::string_view k_reload_script = "window.location.reload()";

/// Runs `action` to its end, reports it (the message on standard output,
/// or "<action name> failed: <error chain>" on standard error), reloads the
/// page in `main` after "login" or "logout" (whatever the outcome), and asks
/// for a tray refresh, with a usage refresh after those two.
void run_service_action_thread(const ShellRef& shell, const state::StateLayout& layout, const std::string& action_name,
                               bootstrap::DesktopServiceAction action);

/// The quit path: runs `stop`, says on standard error (the shell's log)
/// when it failed and so left the services running, and asks the
/// application to exit with status 0 whatever the stop achieved (ending the
/// process with status 0 when the request cannot be delivered).
void run_blocking_service_action(const ShellRef& shell, const state::StateLayout& layout);

/// Starts `run_service_action_thread` on a new thread; a thread that cannot
/// be started ends the program.
void start_service_action_thread(const ShellRef& shell, state::StateLayout layout, std::string action_name,
                                 bootstrap::DesktopServiceAction action);

/// Starts `run_blocking_service_action` on a new thread; likewise.
void start_quit_thread(const ShellRef& shell, state::StateLayout layout);

}  // namespace zorla::desktop::core
