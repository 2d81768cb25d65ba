/*
 * Reports the system clock as whole seconds since the Unix epoch, dropping any fraction and giving
 * 0 for any time before the epoch.
 */
#include "util/unix_time.hpp"

#include <chrono>

namespace zorla::util {

std::uint64_t unix_time_secs() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace zorla::util
