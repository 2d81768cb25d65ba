/*
 * Checks parse_unsigned_decimal against a table of texts and expected results. One leading plus
 * and leading zeros are accepted, up to UINT64_MAX. An empty text, a sign alone, a doubled plus, a
 * minus, surrounding spaces, fractions, exponents or one past the maximum all give nullopt.
 */
#include "util/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorla::util {
namespace {

TEST(ParseUnsignedDecimal, DigitsWithAnOptionalPlusWithin64Bits) {
    const struct {
        std::string_view text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"+42", 42},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
    };
    // Streaming the text names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(parse_unsigned_decimal(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace zorla::util
