#pragma once

#include <string_view>

#include "state/layout.hpp"

namespace zorla::daemon::runs {

/// Whether a dataset still has daemon work that an update must not cut off:
/// a run `queued` or `running`, or a queue item `pending`, `queued` or
/// `running`. Runs are read as `GET /runs` reads them, reconciled with the
/// service's `instance_id` and `cleanup_confirmed`, so the runs an earlier
/// daemon left behind count as ended; a runs folder that cannot be listed is
/// skipped. A queue folder that cannot be read counts as pending work.
/// Reads files; call it where blocking is allowed.
bool has_pending_work(const state::StateLayout& dataset, std::string_view instance_id, bool cleanup_confirmed);

}  // namespace zorla::daemon::runs
