#pragma once

// The task that carries out one admitted run: it checks once more that the
// run may start, marks it running, has the native launch run the harness
// under an owned job, stores the outcome, and gives the run's active-work
// slot back when it ends.

#include <string>

#include <asio.hpp>

#include "records/run_record.hpp"
#include "state/drain.hpp"
#include "state/layout.hpp"
#include "state/ownership.hpp"

namespace zorla::daemon::runs {

/// Everything the task owns, handed over by `start_run`.
struct RunTask {
    /// The request's context; the run's files live in its state directory.
    state::OwnershipContext ownership;
    /// The service's own layout, to check that the context is still current.
    state::StateLayout service_layout;
    /// The run as written with status "queued".
    records::RunRecord run;
    std::string device_id;
    std::string instance_id;
    /// The drain state behind `slot`; must outlive the task (the service's
    /// stop sequence waits for every slot before it lets the context go).
    state::NativeDrainState& drain;
    /// The run's active-work slot, ended exactly once when the task ends.
    state::NativeWorkAdmission slot;
    /// The telemetry policy as it was when the run was admitted: the run's
    /// events follow it, not the policy at the time of the event.
    bool telemetry_enabled = false;
    /// The pool for blocking work: every file write of the task goes there.
    asio::thread_pool::executor_type blocking;
    /// Keeps the service context, and `drain` in it, alive until the task
    /// has ended.
    std::shared_ptr<const void> keep_alive;
};

/// The task body; spawned detached on the scheduler by `start_run` only.
///  1. When the drain blocks work, the context may not write or it changed:
///     the run is stored "interrupted" with `completedAt` (no `startedAt`),
///     nothing else is logged or recorded, and the harness never starts.
///  2. Otherwise the run is stored "running" with `startedAt`, "run <id>
///     started" is logged and `active_work.started` recorded.
///  3. The launch runs. Its outcome gives the status and exit code; an error
///     is appended (its outermost message, on a line of its own) to the
///     run's log after whatever the harness wrote, and the run ends
///     "failed" (context unchanged) or "interrupted" (changed).
///  4. The run is stored with `completedAt`, "run <id> <status>" logged,
///     `queue.completed` or `queue.failed` (then `error` for "failed")
///     recorded, and the slot ended.
/// No failure of a record write, a log append or an event stops the task:
/// each is logged in the dataset's daemon log as "run <id> record write
/// failed: ", "run <id> log write failed: " or "run <id> event <name>
/// write failed: " and the error (`state::log_daemon_failure`).
asio::awaitable<void> run_active_work(RunTask task);

}  // namespace zorla::daemon::runs
