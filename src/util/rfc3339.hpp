#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorla::util {

/// Reads an RFC 3339 date-time as whole seconds since 1970-01-01 00:00:00
/// UTC, or nullopt when the text is not one or lies before 1970.
///
/// Deliberately lenient where the broker's and the product API's writers
/// have been seen to differ, and strict where a misread would move the
/// instant:
/// - white space around the text is ignored;
/// - the separators (after year, month, day, hour, minute) are not examined,
///   so "2025-01-01 00:00:00" reads like "2025-01-01T00:00:00";
/// - fields are fixed-width: year 4 digits (or a sign and 3), the others 2
///   digits (or a sign and 1); month 1..12, day 1..31 (not checked against
///   the month: February 31 is March 3), hour < 24, minute < 60, second < 61;
/// - a fraction after the seconds is dropped;
/// - the zone is nothing or "Z"/"z" (UTC), or a sign, two-character hours,
///   one unexamined byte and two-character minutes; bytes after that are
///   ignored, and the offset has no range limit.
std::optional<std::int64_t> parse_rfc3339_timestamp(std::string_view text);

}  // namespace zorla::util
