#pragma once

// The start-up thread: brings the local services up through the service
// bootstrap, then either ends the application (the bootstrap failed or the
// user gave up) or publishes the web UI address, loads the web UI (or a
// pending marketplace route) into `main`, starts the tray refresh and the
// ownership watcher. One per process, never joined. The tray program has
// no start-up thread: it starts with the web UI address it was given.

#include <optional>
#include <string>
#include <string_view>

#include "core/shell.hpp"

namespace zorla::desktop::core {

/// Where `main` goes once the web UI address `address` is known. A pending
/// route is used only when the address has no "?" or "#", the route begins
/// with "/marketplace/agents/" or "/marketplace/teams/" (exact bytes), and
/// the address is "http://" or "https://" followed by a non-empty authority
/// and at most one trailing "/"; the start address is then scheme, "://",
/// authority and the route. Otherwise the address itself. Pure.
std::string startup_address(std::string_view address, const std::optional<std::string>& pending_route);

/// The body of the start-up thread.
void run_startup_thread(const ShellRef& shell);

/// Starts the start-up thread; a thread that cannot be started ends the
/// program ("failed to spawn thread"). The last step of setup.
void start_startup_thread(const ShellRef& shell);

/// What runs once the web UI address is known: the first tray refresh
/// (with a usage refresh) and the ownership watcher, whose checks keep the
/// tray refreshed. A watcher that cannot be started is reported and the
/// shell goes on without it.
void start_tray_refreshes(const ShellRef& shell);

/// The start of the tray program, which brings no service up (`zorla
/// start` did, and gave it the web UI address): stores `web_ui_address` as
/// the web UI address and starts the tray refreshes. The last step of its
/// setup.
void start_tray_program(const ShellRef& shell, std::string web_ui_address);

}  // namespace zorla::desktop::core
