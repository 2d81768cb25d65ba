/*
 * Polls a test condition against a deadline.
 */
#include "support/eventually.hpp"

#include "util/wait_until.hpp"

namespace zorla::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    // One more check catches a condition met right at the deadline.
    return util::wait_until(limit, k_poll_interval, condition) || condition();
}

}  // namespace zorla::testing
