#pragma once

#include <chrono>
#include <functional>

namespace zorla::util {

/// Asks `condition` at once and then every `interval` until it gives true
/// (true), or until a call that gave false ended `window` or more after the
/// first began (false): a zero window asks once. The time is compared in
/// milliseconds, so any window is safe, however large. Blocks the calling
/// thread between the calls.
bool wait_until(std::chrono::milliseconds window, std::chrono::milliseconds interval,
                const std::function<bool()>& condition);

}  // namespace zorla::util
