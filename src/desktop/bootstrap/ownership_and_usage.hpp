#pragma once

// The comparisons that the service actions and the tray share: whether a
// daemon's answer belongs to the current ownership context, the clock in
// whole seconds, and the tightest of the tray's usage windows. None of them
// fails, allocates or keeps state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cli/status_replies.hpp"
#include "state/ownership.hpp"

namespace zorla::desktop::bootstrap {

/// True when the block's generation, owner key and dataset id are each
/// byte-equal to the context's.
bool same_ownership_key(const cli::StatusOwnership& block, const state::OwnershipContext& context);

/// The current time in whole seconds since 1970; 0 for a clock before 1970.
std::uint64_t unix_time_secs();

/// One usage window as the fold sees it.
struct UsageWindowMeasure {
    /// 0 to 100; absent when the window is not known.
    std::optional<std::uint8_t> percent_left;
    /// A smaller value resets sooner.
    std::optional<std::uint64_t> reset;
};

/// The windows of one usage group, in the order the tray shows them.
using UsageWindowGroup = std::vector<UsageWindowMeasure>;

/// The window kept so far: its place and what decides between windows (a
/// missing reset held as the largest value).
struct KeptUsageWindow {
    std::size_t group = 0;
    std::size_t window = 0;
    std::uint8_t percent_left = 0;
    std::uint64_t reset = UINT64_MAX;

    friend bool operator==(const KeptUsageWindow&, const KeptUsageWindow&) = default;
};

/// The candidate when its percent left is lower, or equal with an earlier
/// reset; otherwise `kept`.
KeptUsageWindow keep_tighter_usage_window(const KeptUsageWindow& kept, const KeptUsageWindow& candidate);

/// The first window with a percent left, in walking order (groups in order,
/// windows in order); nothing when there is none.
std::optional<KeptUsageWindow> first_known_usage_window(std::span<const UsageWindowGroup> groups);

/// Folds every window after `start` that has a percent left through
/// `keep_tighter_usage_window`, starting from `start`: the lowest percent
/// left, then the earliest reset, then the first found.
KeptUsageWindow tightest_usage_window(std::span<const UsageWindowGroup> groups, const KeptUsageWindow& start);

}  // namespace zorla::desktop::bootstrap
