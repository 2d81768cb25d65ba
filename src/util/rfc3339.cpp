#include "util/rfc3339.hpp"

#include "util/text.hpp"

namespace zorla::util {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// A signed decimal field of exactly `field.size()` bytes: all digits, or a
/// sign followed by digits.
std::optional<std::int64_t> signed_field(std::string_view field) {
    if (field.empty()) return std::nullopt;
    std::int64_t sign = 1;
    std::size_t start = 0;
    if (field[0] == '+' || field[0] == '-') {
        if (field.size() < 2) return std::nullopt;
        sign = field[0] == '-' ? -1 : 1;
        start = 1;
    }
    std::int64_t value = 0;
    for (std::size_t i = start; i < field.size(); ++i) {
        if (!is_digit(field[i])) return std::nullopt;
        value = value * 10 + (field[i] - '0');
    }
    return sign * value;
}

/// Floor division, so dates before year 0 fall into the right era.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

/// Days from 1970-01-01 in the proleptic Gregorian calendar (day may exceed
/// the month's length and then rolls into the next month).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_timestamp(std::string_view text) {
    const std::string_view s = trim(text);
    if (s.size() < 19) return std::nullopt;

    // Separators are skipped unread, but a byte that starts or continues a
    // multi-byte character there would shift every following field.
    for (const std::size_t separator : {4, 7, 10, 13, 16}) {
        if (static_cast<unsigned char>(s[separator]) >= 0x80) return std::nullopt;
    }
    const auto year = signed_field(s.substr(0, 4));
    const auto month = signed_field(s.substr(5, 2));
    const auto day = signed_field(s.substr(8, 2));
    const auto hour = signed_field(s.substr(11, 2));
    const auto minute = signed_field(s.substr(14, 2));
    const auto second = signed_field(s.substr(17, 2));
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
    if (*hour >= 24 || *minute >= 60 || *second >= 61) return std::nullopt;

    std::string_view rest = s.substr(19);
    if (!rest.empty() && rest[0] == '.') {
        rest.remove_prefix(1);
        while (!rest.empty() && is_digit(rest[0])) rest.remove_prefix(1);
    }

    std::int64_t offset = 0;
    if (rest.empty() || rest == "Z" || rest == "z") {
        offset = 0;
    } else {
        if (rest[0] != '+' && rest[0] != '-') return std::nullopt;
        if (rest.size() < 6) return std::nullopt;
        const auto offset_hours = signed_field(rest.substr(1, 2));
        const auto offset_minutes = signed_field(rest.substr(4, 2));
        if (!offset_hours || !offset_minutes) return std::nullopt;
        const std::int64_t sign = rest[0] == '-' ? -1 : 1;
        offset = sign * (*offset_hours * 3600 + *offset_minutes * 60);
    }

    const std::int64_t seconds =
        days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
    if (seconds < 0) return std::nullopt;
    return seconds;
}

}  // namespace zorla::util
