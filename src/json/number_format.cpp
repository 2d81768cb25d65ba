/*
 * Formats numbers as decimal text for the writer and for error messages. Integers go straight
 * through std::to_chars. A double first handles NaN and infinity, emits the sign, and
 * special-cases zero. Otherwise it takes the shortest round-trip digits from to_chars in
 * scientific form and splits them into a digit string and the power of ten of its last digit. It
 * then picks fixed or exponent notation from the number's decimal magnitude.
 */
#include "json/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace zorla::json {

void append_unsigned(std::string& out, std::uint64_t value) {
    char buffer[24];
    // A 24-byte buffer holds any 64-bit value; the largest unsigned one, 18446744073709551615, has
    // 20 digits.
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

void append_signed(std::string& out, std::int64_t value) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

void append_double(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // The sign is written from signbit, so -0.0 gives "-0.0" and the rest works on the magnitude
    // only.
    if (std::signbit(value)) out += '-';
    value = std::fabs(value);
    if (value == 0.0) {
        out += "0.0";
        return;
    }

    // Shortest round-trip digits in scientific form: d[.ddd]e±x.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const char* end = result.ptr;
    // Scientific output always contains an 'e', so e is never null; digits before it, minus the
    // point, become `digits`.
    const char* e = static_cast<const char*>(std::memchr(buffer, 'e', static_cast<std::size_t>(end - buffer)));
    char digits[32];
    int length = 0;
    for (const char* p = buffer; p < e; ++p) {
        if (*p != '.') digits[length++] = *p;
    }
    int exponent10 = 0;
    std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exponent10);

    // digits × 10^k where k is the exponent of the last digit.
    const int k = exponent10 - (length - 1);
    // For 123.0, to_chars gives "1.23e+02": length 3, k = 0, kk = 3, so the first branch writes
    // "123.0". For 1.5, k = -1 and kk = 1, so the second branch writes "1.5".
    const int kk = length + k;  // 10^(kk-1) <= value < 10^kk

    if (k >= 0 && kk <= 16) {
        out.append(digits, static_cast<std::size_t>(length));
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits + kk, static_cast<std::size_t>(length - kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits, static_cast<std::size_t>(length));
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits + 1, static_cast<std::size_t>(length - 1));
        }
        out += 'e';
        append_signed(out, kk - 1);
    }
}

}  // namespace zorla::json
