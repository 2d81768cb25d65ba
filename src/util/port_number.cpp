/*
 * Checks port-number text in stages so that each failure gets the parser's own message, and stores
 * the value only on success.
 */
#include "util/port_number.hpp"

#include <charconv>

namespace zorla::util {

std::optional<std::string> port_number_problem(std::string_view text, std::uint16_t& out) {
    if (text.empty()) return "cannot parse integer from empty string";
    std::string_view digits = text;
    // At most one '+' is stripped, and only after the empty check, so "" and "+" give different
    // messages, and "++1" fails the digit scan below.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return "invalid digit found in string";
    for (const char c : digits) {
        if (c < '0' || c > '9') return "invalid digit found in string";
    }
    std::uint64_t value = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Too many digits for 64 bits (an out-of-range from_chars) and values such as "70000" both
    // give the too-large message.
    if (result.ec != std::errc() || value > 65535) return "number too large to fit in target type";
    out = static_cast<std::uint16_t>(value);
    return std::nullopt;
}

}  // namespace zorla::util
