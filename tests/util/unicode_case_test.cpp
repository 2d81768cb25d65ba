#include "util/unicode_case.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorla::util {
namespace {

struct CaseCase {
    std::string input;
    std::string lower;
    std::string upper_first;
    std::string lower_first;
};

TEST(UnicodeCase, FullMappingsWithoutContext) {
    const CaseCase cases[] = {
        {"", "", "", ""},
        {"Working", "working", "Working", "working"},
        // Kelvin sign lowers to an ASCII k.
        {"WOR\u212AING", "working", "WOR\u212AING", "wOR\u212AING"},
        // Sharp s uppers to two letters; its lower form is itself.
        {"\u00DFtrasse", "\u00DFtrasse", "SStrasse", "\u00DFtrasse"},
        // Dotted capital I lowers to two characters.
        {"\u0130x", "i\u0307x", "\u0130x", "i\u0307x"},
        // Capital sigma always lowers to the medial form.
        {"\u039F\u03A3", "\u03BF\u03C3", "\u039F\u03A3", "\u03BF\u03A3"},
        {"\u00E9lite", "\u00E9lite", "\u00C9lite", "\u00E9lite"},
        // The n preceded by an apostrophe uppers to two characters.
        {"\u0149", "\u0149", "\u02BCN", "\u0149"},
        // A byte that is not UTF-8 stays as it is.
        {"A\xFF" "B", "a\xFF" "b", "A\xFF" "B", "a\xFF" "B"},
    };
    for (const CaseCase& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(lowercase(c.input), c.lower);
        EXPECT_EQ(uppercase_first(c.input), c.upper_first);
        EXPECT_EQ(lowercase_first(c.input), c.lower_first);
    }
}

TEST(UnicodeCase, TablesAreSortedForTheirSearch) {
    for (std::size_t i = 1; i < unicode::k_lower_single_count; ++i)
        EXPECT_LT(unicode::k_lower_single[i - 1].from, unicode::k_lower_single[i].from);
    for (std::size_t i = 1; i < unicode::k_upper_single_count; ++i)
        EXPECT_LT(unicode::k_upper_single[i - 1].from, unicode::k_upper_single[i].from);
    for (std::size_t i = 1; i < unicode::k_upper_multi_count; ++i)
        EXPECT_LT(unicode::k_upper_multi[i - 1].from, unicode::k_upper_multi[i].from);
}

}  // namespace
}  // namespace zorla::util
