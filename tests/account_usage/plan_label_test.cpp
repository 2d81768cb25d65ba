/*
 * Checks plan_display_name across display names and tiers. A display name that is not blank is
 * returned as it is. Otherwise a tier that is not blank is trimmed, lower-cased, given a capital
 * first letter and put after a fixed prefix, and with no usable tier the prefix stands alone.
 */
#include "account_usage/plan_label.hpp"

#include <gtest/gtest.h>

namespace zorla::account_usage {
namespace {

TEST(PlanDisplayName, DisplayNameThenTier) {
    using O = std::optional<std::string>;
    struct Case {
        O display_name;
        O tier;
        std::string label;
    };
    const Case cases[] = {
        {"Team Plus", "pro", "Team Plus"},
        {"  ", " PRO ", "Brennic Pro"},
        {std::nullopt, "free", "Brennic Free"},
        {std::nullopt, "Max", "Brennic Max"},
        {std::nullopt, "team", "Brennic Team"},
        {std::nullopt, "enterprise", "Brennic Enterprise"},
        {std::nullopt, "business", "Brennic Business"},
        {std::nullopt, "BUSINESS plus", "Brennic Business plus"},
        {std::nullopt, "\u00E9lite", "Brennic \u00E9lite"},
        {std::nullopt, "\u00C9LITE", "Brennic \u00E9lite"},
        {std::nullopt, std::nullopt, "Brennic"},
        {std::nullopt, "   ", "Brennic"},
    };
    for (const Case& c : cases) EXPECT_EQ(plan_display_name(c.display_name, c.tier), c.label);
}

}  // namespace
}  // namespace zorla::account_usage
