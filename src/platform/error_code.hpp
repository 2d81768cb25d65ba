#pragma once

// System errors reported as `std::error_code` (by the standard library or by
// the I/O runtime) turned into our error chain.

#include <system_error>

#include "util/error.hpp"

namespace zorla::platform {

/// An operating-system error (its errno, "<text> (os error N)") when `code`
/// belongs to the system or generic category of the standard library or to
/// the system category of the I/O runtime; otherwise the code's own message.
Error error_from_code(const std::error_code& code);

}  // namespace zorla::platform
