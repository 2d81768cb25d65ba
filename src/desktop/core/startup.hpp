#pragma once

// The start-up thread: brings the local services up through the service
// bootstrap, then either ends the application (the bootstrap failed or the
// user gave up) or publishes the web UI address, loads the web UI (or a
// pending marketplace route) into `main`, starts the tray refresh and the
// ownership watcher. One per process, never joined. The tray program has
// no start-up thread: it starts with the web UI address it was given.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/shell.hpp"

namespace zorla::desktop::core {

/// Where `main` goes once the web UI address `address` is known. A pending
/// route is used only when the address has no "?" or "#", the route begins
/// with "/marketplace/agents/" or "/marketplace/teams/" (exact bytes), and
/// the address is "http://" or "https://" followed by a non-empty authority
/// and at most one trailing "/"; the start address is then scheme, "://",
/// authority and the route. Otherwise the address itself. Pure.
std::string startup_address(std::string_view address, const std::optional<std::string>& pending_route);

/// How long the start-up thread waits, once the web UI answers, for the
/// loading page to have been on screen before it loads the web UI over it.
inline constexpr std::chrono::milliseconds k_loading_page_wait{10000};

/// The script that tells the loading page how far the start has come: the
/// event 'zorla:startup' with `detail.stage` "starting" or "blocked".
std::string startup_stage_script(bootstrap::StartupStage stage);

/// The body of the start-up thread. While the bootstrap runs, the loading
/// page in `main` is told each stage; once the web UI answers, the thread
/// waits (at most `k_loading_page_wait`, and only while `main` is shown)
/// until the loading page has been on screen, so that it is seen from the
/// window's first paint until the web UI replaces it.
void run_startup_thread(const ShellRef& shell);

/// The toolkit saw the loading page of `main` painted: the start-up thread
/// may load the web UI over it, and a page that missed a failed start is
/// told about it now. Main thread.
void on_loading_page_shown(Shell& shell);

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
/// the web UI address, requests the first tray refresh (with a usage
/// refresh) and starts `refresh_tray_program` on a thread of its own. The
/// last step of its setup.
void start_tray_program(const ShellRef& shell, std::string web_ui_address);

/// The tray program's refreshes in place of the ownership watcher: it has
/// no window to keep in step with the ownership record, and its status
/// poll notices a change of context by itself (emptying the old context's
/// caches, resetting the tray and asking for the new context's usage, as
/// the watcher would), so it only refreshes the tray every 5 s (with a
/// usage refresh every 300 s), on its own thread, and sleeps in between.
/// Runs until the shell is asked to stop.
void refresh_tray_program(const ShellRef& shell);

}  // namespace zorla::desktop::core
