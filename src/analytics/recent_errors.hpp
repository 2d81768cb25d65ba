#pragma once

// The `recentErrors` list of the snapshot: at most 8 entries, newest first,
// from failed runs, error events, error records of the daemon's OTLP log
// and, when those give nothing, error lines at the end of `server.log`.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "analytics/ordering.hpp"
#include "analytics/snapshot.hpp"
#include "json/document.hpp"
#include "state/layout.hpp"

namespace zorla::analytics {

/// A candidate entry while the snapshot is built; its texts point into the
/// input it was taken from.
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

/// The ranks of the sources in the list the order is defined on (see
/// `ListPosition`): failed runs (newest `createdAt` first), error events
/// (last line first), then the logs (file order).
inline constexpr std::uint8_t k_run_errors = 0;
inline constexpr std::uint8_t k_event_errors = 1;
inline constexpr std::uint8_t k_log_errors = 2;

/// The list gathered one candidate at a time, in any order, each with its
/// place: holds the 8 newest and a count, whatever the number offered.
class RecentErrorList {
public:
    RecentErrorList();
    void offer(const ErrorItem& item, const ListPosition& position);
    /// Every candidate `other` kept, and its count; `other` is left empty.
    void merge(RecentErrorList&& other);
    /// Whether no candidate was offered yet.
    bool empty() const { return m_offered == 0; }
    /// At most 8 entries, newest first.
    std::vector<RecentError> finish() &&;

private:
    std::uint64_t m_offered = 0;
    NewestFirst<RecentError> m_newest;
};

/// Offers the entries of the last 80 OTLP records of `dataset` at ERROR or
/// above, in file order; and, only when the list is still empty afterwards,
/// those of the error lines among the last 40 of `server.log`. Both logs
/// are read backwards from their end, only as far as these need.
void append_log_errors(RecentErrorList& list, const state::StateLayout& dataset);

/// Sorts newest first (stable) and keeps the first 8.
std::vector<RecentError> finish_recent_errors(const std::vector<ErrorItem>& items);

/// The whole list from the runs (newest first), the events (file order) and
/// the dataset's logs.
std::vector<RecentError> build_recent_errors(const std::vector<json::View>& runs,
                                             const std::vector<json::View>& events,
                                             const state::StateLayout& dataset);

}  // namespace zorla::analytics
