/*
 * Parses a whole unsigned decimal number into 64 bits, accepting only digits after at most one
 * leading '+'.
 */
#include "util/decimal.hpp"

namespace zorla::util {

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit fits only while value <= (UINT64_MAX - digit) / 10, so this test runs
        // before the multiply and the sum can never wrap.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace zorla::util
