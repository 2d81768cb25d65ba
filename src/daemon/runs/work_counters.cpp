/*
 * Counts a dataset's work by folding its queue items and run records together with the web
 * server's live status snapshot, and turns those counters into ping metrics.
 * `collect_work_counters` reads the queue and runs folders as shared records, corrects only the
 * runs stored as queued or running with `reconcile_stale_run`, and then picks the still-active
 * ones with `collect_queued_or_running`. A folder that fails to list counts as empty, and a
 * missing snapshot counts as a default one. A context that may not write keeps only its run count
 * and offline members.
 */
#include "daemon/runs/work_counters.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/runs/runs.hpp"
#include "daemon/runs/work_queue.hpp"
#include "state/queue_records.hpp"
#include "state/records.hpp"
#include "util/text.hpp"

namespace zorla::daemon::runs {

// The result holds pointers into `runs`, so the caller must keep that vector alive and unchanged
// while it uses them.
std::vector<const records::RunRecord*> collect_queued_or_running(const std::vector<records::RunRecord>& runs) {
    std::vector<const records::RunRecord*> active;
    active.reserve(4);
    for (const auto& run : runs) {
        if (run.status == "running" || run.status == "queued") active.push_back(&run);
    }
    return active;
}

WorkCounters collect_work_counters(const ServiceContext& context, const state::OwnershipContext& ownership) {
    // Unreadable folders count as empty. The records are the readers'
    // shared ones: nothing is copied or sorted to count them.
    auto queue_read = state::list_queue_records(ownership.layout);
    const std::vector<std::shared_ptr<const records::QueueRecord>> queue =
        queue_read.ok() ? std::move(*queue_read) : std::vector<std::shared_ptr<const records::QueueRecord>>{};
    auto runs_read = list_stored_runs(ownership.layout);
    const std::vector<std::shared_ptr<const records::RunRecord>> runs =
        runs_read.ok() ? std::move(*runs_read) : std::vector<std::shared_ptr<const records::RunRecord>>{};
    std::optional<records::LiveStatusSnapshot> live = state::read_live_status_snapshot(ownership.layout);

    // Active: the queued or running runs as the run reader gives them, runs
    // left by an earlier daemon corrected. Only a run stored as queued or
    // running can still be one after the correction, so only those are
    // copied to be corrected.
    std::vector<records::RunRecord> unsettled;
    // The corrected copies live in `unsettled` because `active` points into it; `unsettled` must
    // outlive every use of `active`.
    for (const auto& run : runs) {
        if (run->status == k_run_queued || run->status == k_run_running) {
            unsettled.push_back(reconcile_stale_run(*run, context.instance_id, context.cleanup_confirmed));
        }
    }
    const std::vector<const records::RunRecord*> active = collect_queued_or_running(unsettled);
    std::set<std::string> agents;
    // A run without an agent id, or with a blank one, adds to the active count but not to the
    // agent set.
    for (const auto* run : active) {
        if (run->agent_id && !util::is_blank(*run->agent_id)) agents.insert(*run->agent_id);
    }
    const std::uint64_t active_runs = active.size();
    // For example, three active runs shared by two distinct agents give m = 3; a snapshot saying 5
    // working agents still wins below.
    const std::uint64_t m = std::max<std::uint64_t>(active_runs, agents.size());

    std::uint64_t queued_items = 0;
    std::uint64_t scheduled_items = 0;
    std::uint64_t running_items = 0;
    // One item may count twice: a queued item with `scheduledFor` adds to both the queued and the
    // scheduled totals.
    for (const auto& item : queue) {
        if (item->status == "queued") ++queued_items;
        if (item->status == "running") ++running_items;
        if (item->scheduled_for) ++scheduled_items;
    }

    // Without a snapshot, a default-constructed one is folded in, so the sums below need no
    // separate branch.
    const records::LiveStatusSnapshot none;
    const records::LiveStatusSnapshot& snapshot = live ? *live : none;

    WorkCounters counters;
    counters.members = snapshot.members;
    counters.jobs = snapshot.jobs;
    counters.automations = snapshot.automations;
    // Unsigned arithmetic: the sums wrap rather than fail.
    counters.queue_depth = queue.size() + snapshot.queue_depth;
    counters.queued_jobs = queued_items + snapshot.queued_jobs;
    counters.scheduled_jobs = scheduled_items + snapshot.scheduled_jobs;
    // This differs from `active_trigger_work` only by the active runs.
    counters.active_work = running_items + snapshot.active_work + active_runs;
    counters.running_sessions = active_runs;
    counters.active_trigger_work = running_items + snapshot.active_work;
    counters.working_agents = std::max(snapshot.working_agents, m);
    counters.online_members = std::max(snapshot.online_members, m);
    counters.run_count = runs.size() + snapshot.total_runs;

    if (!ownership.can_write) {
        const std::uint64_t run_count = counters.run_count;
        // The members are moved out before the reset, which would otherwise drop them along with
        // every other counter.
        auto members = std::move(counters.members);
        for (auto& member : members) {
            member.status = "offline";
            member.working = false;
            member.queued_jobs = 0;
            member.scheduled_jobs = 0;
        }
        counters = WorkCounters{};
        counters.members = std::move(members);
        counters.run_count = run_count;
    }
    return counters;
}

// Only these seven counts are carried; `running_sessions`, `active_trigger_work` and the three
// lists are not.
records::PingMetrics ping_metrics_from_status(const WorkCounters& counters) {
    records::PingMetrics metrics;
    metrics.queue_depth = counters.queue_depth;
    metrics.queued_jobs = counters.queued_jobs;
    metrics.scheduled_jobs = counters.scheduled_jobs;
    metrics.active_work = counters.active_work;
    metrics.online_members = counters.online_members;
    metrics.working_agents = counters.working_agents;
    metrics.run_count = counters.run_count;
    return metrics;
}

}  // namespace zorla::daemon::runs
