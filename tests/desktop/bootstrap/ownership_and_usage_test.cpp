/*
 * Tests for ownership-key comparison, for choosing the tightest usage window, and for the Unix
 * clock. same_ownership_key matches a three-text key against an OwnershipContext.
 * first_known_usage_window finds a starting window, which tightest_usage_window then checks
 * against every group.
 */
#include "desktop/bootstrap/ownership_and_usage.hpp"

#include <gtest/gtest.h>

namespace zorla::desktop::bootstrap {
namespace {

TEST(SameOwnershipKey, ComparesTheThreeTextsExactly) {
    state::OwnershipContext context;
    context.generation = "gen-a";
    context.owner_key = "owner";
    context.dataset_id = "data";
    // can_write is false and the key still matches, so only the three texts are compared.
    context.can_write = false;
    EXPECT_TRUE(same_ownership_key({"gen-a", "owner", "data"}, context));
    // A change in case, an extra character or a trailing space each break the match.
    EXPECT_FALSE(same_ownership_key({"GEN-A", "owner", "data"}, context));
    EXPECT_FALSE(same_ownership_key({"gen-a", "owner2", "data"}, context));
    EXPECT_FALSE(same_ownership_key({"gen-a", "owner", "data "}, context));
}

TEST(TightestUsageWindow, PercentThenResetThenOrder) {
    using M = UsageWindowMeasure;
    const std::vector<UsageWindowGroup> groups = {
        {M{std::nullopt, 5}, M{40, 300}, M{40, 200}},
        {M{10, std::nullopt}},
    };
    const auto start = first_known_usage_window(groups);
    ASSERT_TRUE(start);
    // The first measure has no percent, so the start is group 0, index 1.
    EXPECT_EQ(*start, (KeptUsageWindow{0, 1, 40, 300}));
    // The lowest percent wins across groups, so 10 beats every 40; a missing reset is reported as
    // UINT64_MAX.
    EXPECT_EQ(tightest_usage_window(groups, *start), (KeptUsageWindow{1, 0, 10, UINT64_MAX}));

    // On equal percents the smaller reset wins; the missing reset counts as UINT64_MAX, so 200
    // wins.
    const std::vector<UsageWindowGroup> resets = {{M{40, std::nullopt}, M{40, 200}}};
    EXPECT_EQ(tightest_usage_window(resets, *first_known_usage_window(resets)), (KeptUsageWindow{0, 1, 40, 200}));

    const std::vector<UsageWindowGroup> ties = {{M{40, 200}}, {M{40, 200}}};
    // On a full tie the earlier window, group 0, is kept.
    EXPECT_EQ(tightest_usage_window(ties, *first_known_usage_window(ties)), (KeptUsageWindow{0, 0, 40, 200}));

    const std::vector<UsageWindowGroup> alone = {{M{std::nullopt, 1}, M{70, 9}, M{std::nullopt, 1}}};
    // Measures without a percent are skipped even though their reset is smaller.
    EXPECT_EQ(tightest_usage_window(alone, *first_known_usage_window(alone)), (KeptUsageWindow{0, 1, 70, 9}));
    // A group whose only measure has no values yields no start.
    EXPECT_FALSE(first_known_usage_window(std::vector<UsageWindowGroup>{{M{}}}));
}

TEST(UnixTimeSecs, NowIsAfter2020) { EXPECT_GT(unix_time_secs(), 1'577'836'800u); }

}  // namespace
}  // namespace zorla::desktop::bootstrap
