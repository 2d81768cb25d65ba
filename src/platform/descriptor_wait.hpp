#pragma once

// Waiting for a non-blocking descriptor to become ready, so the callers of
// a read or write that would block need not poll on their own.

#include <chrono>
#include <optional>

#include "util/error.hpp"

namespace zorla::platform {

enum class Readiness { readable, writable };

/// Waits until `fd` is ready for `readiness` (an error or a hang-up on it
/// counts as ready: the next read or write reports it), at most until
/// `until`; none waits as long as it takes. Gives true when ready, false
/// when `until` passed first. Interrupted waits are resumed. Errors: the
/// system's. Blocks the calling thread.
Result<bool> wait_until_ready(int fd, Readiness readiness,
                              std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

}  // namespace zorla::platform
