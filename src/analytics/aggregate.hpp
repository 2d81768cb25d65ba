#pragma once

// The computation of one analytics snapshot from the files of a state
// directory. It reads, counts and combines; it writes nothing, starts no
// process and keeps nothing between calls. The analytics service runs it
// for every `GET /metrics`; the command-line tool and the desktop shell run
// the same computation when the service does not answer.

#include <optional>
#include <string>
#include <string_view>

#include "analytics/snapshot.hpp"
#include "state/layout.hpp"
#include "state/ownership.hpp"
#include "version.hpp"

namespace zorla::analytics {

/// The program's own version, `versions.runtimeVersion`.
inline constexpr std::string_view k_runtime_version = k_product_version;
/// `source` of the snapshots the analytics service serves.
inline constexpr std::string_view k_service_source = "analytics-daemon";
/// `source` of the snapshots the command-line tool and the desktop shell
/// compute themselves.
inline constexpr std::string_view k_fallback_source = "zorla-cli-fallback";

/// The dataset a snapshot may read: the verified context's layout and
/// whether that context may write.
struct DatasetInput {
    state::StateLayout layout;
    bool can_write = false;
};

/// One snapshot with `success` true and no ownership block. Without
/// `dataset` no dataset file is read; the queue and the live status are
/// read only when `can_write`. Never fails: whatever is missing, unreadable
/// or malformed gives its absent, empty or zero value. The tolerant readers
/// of `daemon.json`, `analytics.json`, `web-server.json` and `install.json`
/// may print "ignoring unreadable state record …" on standard error.
/// Blocking (files, `/proc`); any thread.
AnalyticsSnapshot build_analytics_snapshot(const state::StateLayout& root, const std::optional<DatasetInput>& dataset,
                                           std::string_view source);

/// The snapshot for an ownership context: with `context`, computed over its
/// dataset and given its ownership block, unless the context changed while
/// the snapshot was computed: then computed again without a dataset and
/// without the block. Without `context`, as `build_analytics_snapshot`
/// without a dataset. Blocking; any thread.
AnalyticsSnapshot collect_analytics_snapshot(const state::StateLayout& root,
                                             const std::optional<state::OwnershipContext>& context,
                                             std::string_view source);

/// The context a request names: `context` when `generation` (the request's
/// `x-zorla-context`) equals its generation byte for byte; else none.
std::optional<state::OwnershipContext> context_matching_header(std::optional<state::OwnershipContext> context,
                                                               const std::optional<std::string>& generation);

}  // namespace zorla::analytics
