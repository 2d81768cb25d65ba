#pragma once

// Waiting in the window tests: the main loop runs (so the toolkit and the
// web views do their work) until a condition holds or a deadline passes.

#include <glib.h>

#include <chrono>
#include <functional>

namespace zorla::testing {

/// Runs the main loop until `done` holds or `limit` has passed; whether it
/// held.
inline bool run_main_loop_until(const std::function<bool()>& done,
                                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) g_usleep(1000);
    }
    return true;
}

}  // namespace zorla::testing
