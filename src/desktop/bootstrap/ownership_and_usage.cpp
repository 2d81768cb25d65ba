/*
 * Decides whether a daemon's status belongs to the current ownership context by comparing three
 * fields. It also picks the tightest usage window in two steps: first_known_usage_window finds the
 * first window with a known percent left, and tightest_usage_window folds every later known window
 * into it through keep_tighter_usage_window.
 */
#include "desktop/bootstrap/ownership_and_usage.hpp"

#include "util/unix_time.hpp"

namespace zorla::desktop::bootstrap {

bool same_ownership_key(const cli::StatusOwnership& block, const state::OwnershipContext& context) {
    return block.generation == context.generation && block.owner_key == context.owner_key &&
           block.dataset_id == context.dataset_id;
}

std::uint64_t unix_time_secs() { return util::unix_time_secs(); }

KeptUsageWindow keep_tighter_usage_window(const KeptUsageWindow& kept, const KeptUsageWindow& candidate) {
    if (candidate.percent_left < kept.percent_left) return candidate;
    // Ties on percent left go to the earlier reset: kept {40, 900} and candidate {40, 600} give
    // the candidate. With equal resets too, kept stays, so the first window found wins.
    if (candidate.percent_left == kept.percent_left && candidate.reset < kept.reset) return candidate;
    return kept;
}

namespace {

KeptUsageWindow kept_at(std::size_t group, std::size_t window, const UsageWindowMeasure& measure) {
    // Only called for windows whose percent_left is set. A missing reset becomes UINT64_MAX, so
    // any known reset beats it.
    return {group, window, *measure.percent_left, measure.reset.value_or(UINT64_MAX)};
}

}  // namespace

std::optional<KeptUsageWindow> first_known_usage_window(std::span<const UsageWindowGroup> groups) {
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (std::size_t w = 0; w < groups[g].size(); ++w) {
            if (groups[g][w].percent_left) return kept_at(g, w, groups[g][w]);
        }
    }
    return std::nullopt;
}

KeptUsageWindow tightest_usage_window(std::span<const UsageWindowGroup> groups, const KeptUsageWindow& start) {
    KeptUsageWindow kept = start;
    for (std::size_t g = start.group; g < groups.size(); ++g) {
        // Inside the start's own group the walk resumes after the start window, so the start is
        // not weighed against itself; later groups begin at 0.
        const std::size_t first = g == start.group ? start.window + 1 : 0;
        for (std::size_t w = first; w < groups[g].size(); ++w) {
            if (groups[g][w].percent_left) kept = keep_tighter_usage_window(kept, kept_at(g, w, groups[g][w]));
        }
    }
    return kept;
}

}  // namespace zorla::desktop::bootstrap
