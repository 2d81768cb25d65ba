#pragma once

// The work counters of one verified ownership context: the dataset's queue
// and runs folded together with the web server's live status snapshot.
// Shared by the status answer, the heartbeat and sync routes and the remote
// ping.

#include <cstdint>
#include <vector>

#include "daemon/context/service_context.hpp"
#include "records/live_status.hpp"
#include "records/remote_records.hpp"
#include "records/run_record.hpp"
#include "state/ownership.hpp"

namespace zorla::daemon::runs {

struct WorkCounters {
    /// Copies of the live snapshot's lists, in its order (empty without one).
    std::vector<records::LiveStatusMember> members;
    std::vector<records::LiveStatusJob> jobs;
    std::vector<records::LiveStatusAutomation> automations;
    /// Queue items + live `queueDepth`.
    std::uint64_t queue_depth = 0;
    /// Queue items with status "queued" + live `queuedJobs`.
    std::uint64_t queued_jobs = 0;
    /// Queue items with a `scheduledFor` + live `scheduledJobs`.
    std::uint64_t scheduled_jobs = 0;
    /// Running queue items + live `activeWork` + active runs.
    std::uint64_t active_work = 0;
    /// Active runs.
    std::uint64_t running_sessions = 0;
    /// Running queue items + live `activeWork`.
    std::uint64_t active_trigger_work = 0;
    /// max(live `workingAgents`, m), m being the larger of the active runs
    /// and their distinct non-blank agent ids.
    std::uint64_t working_agents = 0;
    /// max(live `onlineMembers`, m).
    std::uint64_t online_members = 0;
    /// Run records + live `totalRuns`; not part of the status answer.
    std::uint64_t run_count = 0;
};

/// Counts the work of `ownership`'s dataset. An active run is a run record
/// whose status, after the correction of runs left by an earlier daemon, is
/// exactly "queued" or "running"; a running queue item one whose status is
/// exactly "running". Sums wrap on overflow. When the context may not write,
/// every counter but `run_count` is 0, members show "offline", not working,
/// with no jobs, and the job and automation lists are empty.
///
/// Never fails: an unreadable queue or runs folder counts as empty, a
/// missing, stale or invalid `web-status.json` as no snapshot. Reads the
/// files afresh on each call, without locks; any thread.
WorkCounters collect_work_counters(const ServiceContext& context, const state::OwnershipContext& ownership);

/// The runs whose `status` is exactly "queued" or "running" (bytewise: no
/// case folding, no trimming), in input order. The pointers point into
/// `runs`, which must outlive the result.
std::vector<const records::RunRecord*> collect_queued_or_running(const std::vector<records::RunRecord>& runs);

/// The counters a ping reports: the seven counts of the same names.
records::PingMetrics ping_metrics_from_status(const WorkCounters& counters);

}  // namespace zorla::daemon::runs
