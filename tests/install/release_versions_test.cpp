/*
 * These tests cover the version text used by the updater. They strip tags down to versions, parse
 * them into numeric parts and a prerelease, and order two versions. They also match GitHub
 * releases to an update channel and read the update repository from VARNHOLT_ZORLA_UPDATE_REPO.
 * Parsing builds on collecting the leading digits of each dot-separated piece, which the last test
 * checks directly.
 */
#include "install/release_versions.hpp"

#include <gtest/gtest.h>

#include <compare>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace zorla::install {
namespace {

TEST(ReleaseVersionFromTag, TrimsAndDropsLowerCaseVs) {
    // All leading lower-case v's are dropped, an upper-case V is kept, and Unicode spaces such as
    // no-break and em space are trimmed too.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  v1.4.0 \n", "1.4.0"}, {"vv1.2.0", "1.2.0"},   {"V1.2.0", "V1.2.0"},
        {"nightly", "nightly"},   {"\u00a0v2.0\u2003", "2.0"}, {"", ""},
    };
    for (const auto& [tag, version] : cases) EXPECT_EQ(release_version_from_tag(tag), version) << tag;
}

TEST(ParseReleaseVersion, ReadsNumbersAndPrerelease) {
    // A leading v and anything after + are dropped. A piece without leading digits becomes 0, and
    // text glued to digits, as in "2rc1", is neither a part nor a prerelease. A prerelease keeps
    // its inner dashes but an empty one stays empty. A dash after + belongs to the build. A piece
    // over 64 bits becomes 0.
    const std::vector<std::pair<std::string, ParsedVersion>> cases = {
        {"v1.2.3-beta.1+build.5", {{1, 2, 3}, "beta.1"}},
        {"  1.2  ", {{1, 2}, ""}},
        {"1.x.3", {{1, 0, 3}, ""}},
        {"2rc1", {{2}, ""}},
        {"1..2", {{1, 0, 2}, ""}},
        {"", {{0}, ""}},
        {"1.0.0-", {{1, 0, 0}, ""}},
        {"1.0.0-a-b", {{1, 0, 0}, "a-b"}},
        {"1.0+x-y", {{1, 0}, ""}},
        {"18446744073709551615.18446744073709551616", {{18446744073709551615ULL, 0}, ""}},
        {"nightly", {{0}, ""}},
    };
    for (const auto& [text, parsed] : cases) EXPECT_EQ(parse_release_version(text), parsed) << text;
}

TEST(CompareVersions, OrdersReleasesAndPrereleases) {
    const auto less = std::strong_ordering::less;
    const auto equal = std::strong_ordering::equal;
    const auto greater = std::strong_ordering::greater;
    struct Case {
        std::string a;
        std::string b;
        std::strong_ordering expected;
    };
    // Missing parts count as zero and build metadata is ignored. A prerelease sorts below its
    // release, and a shorter prerelease below a longer one it starts. Numeric identifiers compare
    // as numbers, so rc.10 > rc.9. "01" is not taken as a number, so it sorts above 2. An empty
    // identifier sorts below "1". Letters compare case-sensitively, so "Beta" < "beta". Text like
    // "nightly" parses as 0.
    const std::vector<Case> cases = {
        {"1.2.10", "1.2.9", greater},
        {"1.2", "1.2.0", equal},
        {"v2.0.0", "2.0.0", equal},
        {"1.0.0-beta", "1.0.0", less},
        {"1.0.0", "1.0.0-beta", greater},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", less},
        {"1.0.0-rc.10", "1.0.0-rc.9", greater},
        {"1.0.0-alpha", "1.0.0-alpha.1", less},
        {"1.0.0+a", "1.0.0+b", equal},
        {"1.0.0-01", "1.0.0-2", greater},
        {"1.0.0-rc.1", "1.0.0-rc.1", equal},
        {"1.0.0-a..b", "1.0.0-a.1.b", less},
        {"1.0.0-Beta", "1.0.0-beta", less},
        {"0.4.16", "0.4.16", equal},
        {"0.4.16", "0.4.17", less},
        {"0.4.16", "0.5", less},
        {"0.4.16", "0.4.16-rc.1", greater},
        {"0.4.17-rc.1", "0.4.16", greater},
        {"nightly", "0.4.16", less},
    };
    for (const auto& c : cases) EXPECT_TRUE(compare_versions(c.a, c.b) == c.expected) << c.a << " vs " << c.b;
}

records::GithubRelease release(std::string tag, bool prerelease, bool draft = false) {
    records::GithubRelease r;
    r.tag_name = std::move(tag);
    r.prerelease = prerelease;
    r.draft = draft;
    return r;
}

TEST(ReleaseMatchesChannel, SelectsByPrereleaseAndTag) {
    struct Case {
        records::GithubRelease release;
        std::string channel;
        bool expected;
    };
    // Drafts never match. "stable" and any unknown name, including "Beta", take only
    // non-prereleases. "beta" takes a prerelease tagged with the lower-case word beta but not a
    // Canary one. "canary" takes any prerelease.
    const std::vector<Case> cases = {
        {release("v2.0.0", false), "stable", true},
        {release("v2.0.0-beta.1", true), "stable", false},
        {release("v2.0.0", false), "nightly", true},
        {release("v2.0.0", false), "Beta", true},
        {release("v2.0.0-beta.1", true), "Beta", false},
        {release("v2.0.0-beta.1", true), "beta", true},
        {release("v2.0.0-Canary.1", true), "beta", false},
        {release("v2.0.0", false), "beta", false},
        {release("v2.0.0-Canary.1", true), "canary", true},
        {release("v2.0.0-beta.1", true), "canary", true},
        {release("v2.0.0", false), "canary", false},
        {release("v2.0.0", false, true), "stable", false},
        {release("v2.0.0-beta.1", true, true), "beta", false},
        {release("v2.0.0-canary.1", true, true), "canary", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(release_matches_channel(c.release, c.channel), c.expected)
            << c.release.tag_name << " draft=" << c.release.draft << " on " << c.channel;
    }
}

TEST(UpdateRepository, UsesANonBlankVariableAsGiven) {
    // An unset, empty, blank or non-UTF-8 value falls back to the built-in repository. Any other
    // value is returned untrimmed, leading space included.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "varnholtai/zorla"},
        {"", "varnholtai/zorla"},
        {"   ", "varnholtai/zorla"},
        {"\xff/zorla", "varnholtai/zorla"},
        {" me/fork", " me/fork"},
        {"me/fork", "me/fork"},
    };
    for (const auto& [value, expected] : cases) {
        testing::ScopedEnv env("VARNHOLT_ZORLA_UPDATE_REPO", value);
        EXPECT_EQ(update_repository(), expected) << value.value_or("(unset)");
    }
}

TEST(CollectVersionParts, LeadingDigitsOfEachPiece) {
    using Parts = std::vector<std::uint64_t>;
    // Each dot-separated piece gives its leading digits, or 0 when it has none. "3rc1.4" gives 3
    // and 4, an empty text gives one 0, and a piece past 64 bits gives 0.
    EXPECT_EQ(collect_version_parts("10.0.3"), (Parts{10, 0, 3}));
    EXPECT_EQ(collect_version_parts("x.1"), (Parts{0, 1}));
    EXPECT_EQ(collect_version_parts("1..2"), (Parts{1, 0, 2}));
    EXPECT_EQ(collect_version_parts("3rc1.4"), (Parts{3, 4}));
    EXPECT_EQ(collect_version_parts(""), (Parts{0}));
    EXPECT_EQ(collect_version_parts("18446744073709551615.18446744073709551616"),
              (Parts{18446744073709551615u, 0}));
}

}  // namespace
}  // namespace zorla::install
