#pragma once

// `zorla_quit_for_update`: the running shell gets out of the way of an
// update being installed, but only when the web server's own progress says
// that an install in restart mode is running for exactly this process; the
// last check of the ownership context and the exit request happen on the
// main thread, in order with the window work queued there.

#include <string>
#include <string_view>

#include "desktop/core/command_support.hpp"
#include "desktop/core/one_shot.hpp"
#include "desktop/core/shell.hpp"

namespace zorla::desktop::core {

/// Whether the progress answer names an install in restart mode of the
/// process `process_id`: `data.phase` exactly "installing",
/// `data.installMode` exactly "restart", `data.nativePid` a non-negative
/// JSON integer equal to it.
bool progress_names_this_restart(const json::Value& progress, std::uint32_t process_id);

/// The verdict the main thread sent: null after success, its text after a
/// refusal, "The update restart was cancelled." when the main-thread job
/// went away without one. Blocks until then (no time-out).
CommandAnswer wait_for_update_restart(OneShotReceiver<Result<void>> verdict);

/// The command body; blocking (ownership files, one request of at most
/// 5 s, and the wait for the main thread), for the pool of the command
/// tasks.
CommandAnswer quit_for_update(const ShellRef& shell, std::string_view window_label,
                              const std::string& context_generation);

}  // namespace zorla::desktop::core
