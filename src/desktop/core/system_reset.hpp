#pragma once

// The stage of a system reset, as the web UI reports it. While a reset is
// pending for the current data set the shell does not act for it on its
// own (the guards read this state); the reset itself is the web server's.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/command_support.hpp"
#include "desktop/core/shell.hpp"

namespace zorla::desktop::core {

/// The transition of `state` for `stage` and the request's generation:
/// "idle" (pending absent or equal: empties the state), "confirm" (pending
/// absent, or equal and not working: pending = generation, not working),
/// "working" (pending equal and not working: working). False, and the state
/// unchanged, for a refused transition or any other stage. Pure.
bool apply_system_reset_stage(SystemResetState& state, std::string_view stage, std::string_view generation);

/// `zorla_set_system_reset_stage`, inline on the main thread: the web UI
/// address must be known ("Zorla is still starting.") and a URL (the
/// parser's text); the window `main` and the page on the web UI's origin
/// ("Reset is only available from Zorla's main window."), the web view's
/// address readable (the framework's error); the context current with
/// write permission (the guard's text); then the transition ("Finish the
/// current reset confirmation first." when refused). Answers null.
CommandAnswer set_system_reset_stage(Shell& shell, std::string_view window_label, const std::string& stage,
                                     const std::string& context_generation);

}  // namespace zorla::desktop::core
