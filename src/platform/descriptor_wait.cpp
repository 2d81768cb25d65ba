/*
 * Blocks the calling thread in poll until one descriptor is ready or a deadline passes. The
 * remaining time is recomputed on each pass, so an interrupted wait resumes without extending the
 * deadline.
 */
#include "platform/descriptor_wait.hpp"

#include <poll.h>

#include <cerrno>

namespace zorla::platform {

Result<bool> wait_until_ready(int fd, Readiness readiness, std::optional<std::chrono::steady_clock::time_point> until) {
    const short events = readiness == Readiness::readable ? POLLIN : POLLOUT;
    for (;;) {
        int wait_ms = -1;
        if (until) {
            // Rounding up keeps 0.4 ms left as a 1 ms wait instead of 0, which would return at
            // once.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            wait_ms = static_cast<int>(left.count());
        }
        pollfd entry{fd, events, 0};
        const int rc = ::poll(&entry, 1, wait_ms);
        // poll counts the entry as ready for POLLERR and POLLHUP too, even though they were not
        // requested.
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return Error::os(errno);
    }
}

}  // namespace zorla::platform
