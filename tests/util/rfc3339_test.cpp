#include "util/rfc3339.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zorla::util {
namespace {

constexpr std::int64_t k_2025 = 1735689600;  // 2025-01-01T00:00:00Z

struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
};

TEST(ParseRfc3339Timestamp, AcceptedForms) {
    const Case cases[] = {
        {"2025-01-01T00:00:00Z", k_2025},
        {"2025-01-01T00:00:00z", k_2025},
        {"2025-01-01 00:00:00", k_2025},
        {"2025-01-01T02:00:00+02:00", k_2025},
        {"2024-12-31T19:00:00-05:00", k_2025},
        {"2025-01-01T00:00:00.999Z", k_2025},
        {"2025-01-01T00:00:00.", k_2025},
        {"2025-01-01T00:00:00.5+00:00", k_2025},
        {" \t2025-01-01T00:00:00Z\n", k_2025},
        {"1970-01-01T00:00:00Z", 0},
        {"2000-02-29T12:34:56Z", 951827696},
        // A day past the month's end rolls over: February 31 is March 3.
        {"2025-02-31T00:00:00Z", 1740960000},
        {"2025-03-03T00:00:00Z", 1740960000},
        // Second 60 (a leap second) counts as the next minute.
        {"2025-01-01T00:00:60Z", k_2025 + 60},
        // Separators are not examined.
        {"2025/01/01x00.00.00", k_2025},
        // Two-character fields may be a sign and one digit; hour, minute and
        // second have no lower bound.
        {"2025-+1-01T00:00:00Z", k_2025},
        {"2025-01-01T-1:00:00Z", k_2025 - 3600},
        // The offset: the byte between hours and minutes is not examined,
        // bytes after the minutes are ignored, and there is no range limit.
        {"2025-01-01T00:00:00+02x30", k_2025 - 9000},
        {"2025-01-01T00:00:00+02:00 and more", k_2025 - 7200},
        {"2025-01-01T00:00:00-99:99", k_2025 + 99 * 3600 + 99 * 60},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_rfc3339_timestamp(c.text), c.seconds) << c.text;
    }
}

TEST(ParseRfc3339Timestamp, RefusedForms) {
    const char* const cases[] = {
        "",
        "   ",
        "2025-01-01T00:00:0",  // 18 bytes
        "2025-1-01T00:00:00Z",
        "20a5-01-01T00:00:00Z",
        "2025-13-01T00:00:00Z",
        "2025-00-01T00:00:00Z",
        "2025-01-32T00:00:00Z",
        "2025-01-00T00:00:00Z",
        "2025-01-01T24:00:00Z",
        "2025-01-01T00:60:00Z",
        "2025-01-01T00:00:61Z",
        "2025--1-01T00:00:00Z",
        "2025-01-01T00:00:00+0200",
        "2025-01-01T00:00:00+02",
        "2025-01-01T00:00:00ZZ",
        "2025-01-01T00:00:00 Z",
        "2025-01-01T00:00:00,5Z",
        "2025-01-01T00:00:00.12a",
        "2025-01-01T00:00:00+a2:00",
        "2025-01-01T00:00:00+02:0b",
        // A multi-byte character where a separator belongs.
        "2025\xC3\xA9" "01-01T00:00:00Z",
        "2025-01-01\xC3\xA9" "00:00:00",
        // Before 1970, also when only the offset moves it there.
        "1969-12-31T23:59:59Z",
        "1970-01-01T00:00:00+00:01",
        "-025-01-01T00:00:00Z",
        "+970-01-01T00:00:00Z",
    };
    for (const char* text : cases) {
        EXPECT_EQ(parse_rfc3339_timestamp(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace zorla::util
