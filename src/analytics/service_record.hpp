#pragma once

// `analytics.json`, the analytics service's record of where it listens, and
// `analytics.log`, its start and stop lines.

#include <cstdint>
#include <string_view>

#include "records/analytics_record.hpp"
#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::analytics {

/// Creates the state folders, then replaces `analytics.json` whole with the
/// record's pretty JSON and a line feed, through a uniquely named temporary
/// sibling: a reader sees the old record or the new one. Errors:
/// "create <folder>", "write <temporary>", "replace <analytics.json>".
Result<void> write_analytics_record(const state::StateLayout& layout, const records::AnalyticsRecord& record);

/// Removes `analytics.json` only while it is the record of process
/// `owner_pid`: a missing file, one that does not parse and the record of
/// another instance (which replaced ours) are left alone, and that is
/// success. Error: "remove <path>" over the system error.
Result<void> remove_analytics_record(const state::StateLayout& layout, std::uint32_t owner_pid);

/// Appends "unix-ms:<ms> <message>" and a line feed to `analytics.log`,
/// creating the state folders and the file when missing. Never fails: a
/// line that cannot be written is dropped.
void append_analytics_log(const state::StateLayout& layout, std::string_view message);

}  // namespace zorla::analytics
