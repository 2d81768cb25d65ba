#pragma once

// Waiting in tests for something another thread or process does: a
// condition polled against a deadline, never a sleep of a guessed length.

#include <chrono>
#include <functional>

namespace zorla::testing {

using namespace std::chrono_literals;

/// How long `eventually` waits unless told otherwise.
inline constexpr std::chrono::milliseconds k_patience = 15s;
/// How often `eventually` looks again.
inline constexpr std::chrono::milliseconds k_poll_interval = 10ms;

/// Checks `condition` at once and then every `k_poll_interval` until it
/// holds or `limit` has passed; checks it once more at the deadline.
/// Whether it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = k_patience);

}  // namespace zorla::testing
