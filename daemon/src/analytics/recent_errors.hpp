#pragma once

// The `recentErrors` list of the snapshot: at most 8 entries, newest first,
// from failed runs, error events, error records of the daemon's OTLP log
// and, when those give nothing, error lines at the end of `server.log`.

#include <optional>
#include <string_view>
#include <vector>

#include "analytics/kept_text.hpp"
#include "analytics/snapshot.hpp"
#include "json/document.hpp"
#include "state/layout.hpp"

namespace zorla::analytics {

/// A candidate entry while the snapshot is built (see `KeptText`).
struct ErrorItem {
    std::optional<std::string_view> at;
    std::string_view source;
    std::string_view message;
    std::optional<std::string_view> run_id;
};

/// The entry of a run whose status is exactly "failed"; nothing otherwise.
std::optional<ErrorItem> error_from_run(json::View run);
/// The entry of an event whose name contains "error" or whose metadata
/// holds an error text; nothing otherwise.
std::optional<ErrorItem> error_from_event(json::View event);
ErrorItem keep_error_item(ErrorItem item, KeptText& kept);

/// Appends the entries of the last 80 OTLP records of `dataset` at ERROR or
/// above, in file order; and, only when `items` is still empty afterwards,
/// those of the error lines among the last 40 of `server.log`.
void append_log_errors(std::vector<ErrorItem>& items, const state::StateLayout& dataset, KeptText& kept);

/// Sorts newest first (stable) and keeps the first 8.
std::vector<RecentError> finish_recent_errors(const std::vector<ErrorItem>& items);

/// The whole list from the runs (newest first), the events (file order) and
/// the dataset's logs.
std::vector<RecentError> build_recent_errors(const std::vector<json::View>& runs,
                                             const std::vector<json::View>& events,
                                             const state::StateLayout& dataset);

}  // namespace zorla::analytics
