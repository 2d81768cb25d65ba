#pragma once

// The `usage` block of the snapshot: one usage record per usage-bearing
// telemetry event and per run, summed, ranked and trimmed.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "analytics/ordering.hpp"
#include "analytics/snapshot.hpp"
#include "json/document.hpp"

namespace zorla::analytics {

/// A usage record while the snapshot is built; its texts point into the
/// input it was taken from.
struct UsageItem {
    std::optional<std::string_view> at;
    std::string_view source;
    std::string_view harness;
    std::optional<std::string_view> agent_id;
    std::optional<std::string_view> provider;
    std::optional<std::string_view> model;
    std::optional<std::string_view> status;
    std::uint64_t tokens = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t duration_ms = 0;
};

/// The record of one telemetry event, or nothing when the event carries no
/// usage (no numbers, provider or model, and a name that is not a usage,
/// chat or "launcher." event).
std::optional<UsageItem> usage_from_event(json::View event);
/// The record of one run, or nothing for a run without status, start and
/// finish.
std::optional<UsageItem> usage_from_run(json::View run);

/// The usage block summed up one record at a time, in any order: each
/// record comes with its place in the list of all records (event records
/// first, in file order, then run records, newest run first), which
/// settles the order of the recent ones. Holds the totals, one group per
/// label of the top lists and the 12 most recent records, whatever the
/// number of records.
class UsageTally {
public:
    UsageTally();
    void add(const UsageItem& item, const ListPosition& position);
    /// Every group and count of `other`, whose records lie after those of
    /// this tally in the list; `other` is left empty.
    void merge(UsageTally&& other);
    UsageMetrics finish() &&;

private:
    struct Group {
        std::uint64_t count = 0;
        std::uint64_t tokens = 0;
        std::uint64_t duration_ms = 0;
        std::optional<std::string> last_at;
    };
    using Groups = std::map<std::string, Group, std::less<>>;

    static void count_in(Groups& groups, const std::optional<std::string_view>& label, const UsageItem& item);
    static void merge_groups(Groups& into, Groups& from);
    static std::vector<UsageBreakdown> ranked(const Groups& groups);

    UsageMetrics m_totals;
    std::uint64_t m_timed = 0;
    Groups m_harnesses;
    Groups m_providers;
    Groups m_models;
    NewestFirst<UsageRecord> m_recent;
};

/// Totals, top lists and the 12 most recent of `items` (event records first,
/// in file order, then run records, newest run first).
UsageMetrics summarise_usage(const std::vector<UsageItem>& items);

/// `summarise_usage` over the records of `events` (file order) and `runs`
/// (newest first).
UsageMetrics build_usage_metrics(const std::vector<json::View>& runs, const std::vector<json::View>& events);

}  // namespace zorla::analytics
