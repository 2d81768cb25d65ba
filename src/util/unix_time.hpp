#pragma once

#include <cstdint>

namespace zorla::util {

/// The system clock in whole seconds since 1970; 0 for a clock before 1970.
std::uint64_t unix_time_secs();

}  // namespace zorla::util
