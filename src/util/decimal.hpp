#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorla::util {

/// A whole unsigned decimal number: digits with one optional leading '+',
/// nothing else, within 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace zorla::util
