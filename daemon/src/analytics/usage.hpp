#pragma once

// The `usage` block of the snapshot: one usage record per usage-bearing
// telemetry event and per run, summed, ranked and trimmed.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "analytics/kept_text.hpp"
#include "analytics/ordering.hpp"
#include "analytics/snapshot.hpp"
#include "json/document.hpp"

namespace zorla::analytics {

/// A usage record while the snapshot is built; its texts point into the
/// inputs (see `KeptText`).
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
/// Every text of `item` through `kept`.
UsageItem keep_usage_item(UsageItem item, KeptText& kept);

/// Totals, top lists and the 12 most recent of `items` (event records first,
/// in file order, then run records, newest run first).
UsageMetrics summarise_usage(const std::vector<UsageItem>& items);

/// `summarise_usage` over the records of `events` (file order) and `runs`
/// (newest first).
UsageMetrics build_usage_metrics(const std::vector<json::View>& runs, const std::vector<json::View>& events);

}  // namespace zorla::analytics
