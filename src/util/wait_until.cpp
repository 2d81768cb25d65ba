/*
 * Polls `condition` against the steady clock, which changes to the wall clock do not move, and
 * sleeps `interval` between polls.
 */
#include "util/wait_until.hpp"

#include <thread>

namespace zorla::util {

bool wait_until(std::chrono::milliseconds window, std::chrono::milliseconds interval,
                const std::function<bool()>& condition) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (condition()) return true;
        const auto waited = std::chrono::steady_clock::now() - start;
        // The time is checked only after a poll, so a true answer at the deadline still wins.
        if (std::chrono::duration_cast<std::chrono::milliseconds>(waited) >= window) return false;
        std::this_thread::sleep_for(interval);
    }
}

}  // namespace zorla::util
