#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace zorla::util {
namespace {

TEST(Split, PiecesBetweenSeparatorsWithoutAnEmptyOneAfterTheLast) {
    using Pieces = std::vector<std::string_view>;
    const struct {
        std::string_view text;
        Pieces pieces;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"\na", {"", "a"}},
        {"\n", {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.text, '\n'), c.pieces) << c.text;
}

}  // namespace
}  // namespace zorla::util
