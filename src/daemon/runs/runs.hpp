#pragma once

// Run records: `runs/<id>.json` of the state directory a run was admitted
// under, its log `runs/<id>.log` beside it, POST /runs and the readers
// behind GET /runs, GET /runs/<id> and GET /runs/<id>/logs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/context/service_context.hpp"
#include "records/local_api_replies.hpp"
#include "records/run_record.hpp"
#include "records/work_requests.hpp"
#include "state/layout.hpp"
#include "state/ownership.hpp"
#include "util/error.hpp"

namespace zorla::daemon::runs {

/// Stored run statuses and the ones that only appear in answers.
inline constexpr std::string_view k_run_queued = "queued";
inline constexpr std::string_view k_run_running = "running";
inline constexpr std::string_view k_run_completed = "completed";
inline constexpr std::string_view k_run_failed = "failed";
inline constexpr std::string_view k_run_interrupted = "interrupted";
inline constexpr std::string_view k_run_rejected = "rejected";
inline constexpr std::string_view k_run_unknown = "unknown";

/// `recoveryStatus` of runs that an earlier daemon left queued or running.
inline constexpr std::string_view k_recovery_previous_daemon = "previous-daemon";
inline constexpr std::string_view k_recovery_cleanup_unconfirmed = "process-cleanup-unconfirmed";
inline constexpr std::string_view k_recovery_legacy = "legacy-execution-unverified";

/// The id `read_run_log` reads in place of an id that fails the check.
inline constexpr std::string_view k_invalid_run_id = "invalid-record";

/// What POST /runs answers: the status code and the run.
struct StartedRun {
    std::uint16_t status = 0;
    records::RunRecord run;
};

/// What GET /runs/<id>/logs answers.
struct RunLogOutcome {
    std::uint16_t status = 0;
    records::RunLogResponse response;
};

/// Whether `id` may name a run file: 1 to 200 bytes, the first an ASCII
/// letter or digit, every byte an ASCII letter, digit, '-', '.', ':' or '_'.
bool is_valid_run_id(std::string_view id);

/// POST /runs, after the body was parsed. Under the update admission lock
/// for the checks and the active-work slot:
/// - work not accepted, or no active-work slot (a drain held, a stop
///   requested, cleanup unconfirmed, the context changed): 503 with a
///   "rejected" run prepared on the service's own `runs` folder;
/// - no context, one that may not write, or one that changed: 403, the same;
/// - otherwise the run (status "queued", `daemonInstanceId` this daemon's)
///   is written to the context's state directory, `queue.started` recorded
///   for the dataset, and its task spawned on the service's scheduler with
///   the slot; the answer is 202 with the run marked "running" (the file
///   says "queued" until the task starts it);
/// - the first write failing, or a context without a runtime to carry the
///   task (`executors` empty): 503 with the run marked "failed", the slot
///   given back at once and nothing started.
/// Blocks on files; called on the blocking pool.
StartedRun start_run(ServiceContext& context, const records::RunRequest& request,
                     const state::OwnershipContext* ownership);

/// Replaces `runs/<id>.json` of `layout` whole (pretty, one line feed
/// after it) through a temporary sibling, after `ensure_state_dirs`: a
/// reader sees the previous record or the new one, never a part. Errors:
/// those of `ensure_state_dirs`, "create <folder>", and the atomic writer's
/// "write <temporary>" / "replace <path>". Any thread.
Result<void> write_run_record(const state::StateLayout& layout, const records::RunRecord& run);

/// Every run of the `runs` folder of `layout`, newest `createdAt` first
/// (texts compared byte by byte; equal ones keep the listing order), each
/// passed through `reconcile_stale_run`. Listing as `read_queue_records`
/// (a folder that cannot be stat'ed is empty; an unreadable folder or entry
/// fails with "read <path>"; an unreadable ".json" file is left out); a
/// file that is not a run record is left out too, and both are said once
/// in the daemon log. Every file is read afresh, nothing kept. Any thread,
/// no lock.
Result<std::vector<records::RunRecord>> read_run_records(const state::StateLayout& layout,
                                                          std::string_view instance_id, bool cleanup_confirmed);

/// The run records of `read_run_records` as stored (not reconciled), in
/// listing order, unsorted and shared with the run reader's cache, as far
/// as the counts and the correction of stale runs need them: `prompt`,
/// `command`, `workspace`, `logPath`, `channelId` and `threadId` are left
/// empty. Only run files that are new or changed since the last listing of
/// the folder are read (see record_cache.hpp). The same files are left out
/// and said in the log; same errors. Any thread.
Result<std::vector<std::shared_ptr<const records::RunRecord>>> list_stored_runs(const state::StateLayout& layout);

/// The run `id` of `layout`, as stored (not reconciled): nothing for an id
/// that fails `is_valid_run_id` or a file that cannot be stat'ed (missing);
/// errors "read <path>" and "parse <path>" for a file that cannot be read
/// or is not a run record.
Result<std::optional<records::RunRecord>> read_run_record_by_id(const state::StateLayout& layout,
                                                                std::string_view id);

/// The run as answers and counters show it: `recoveryStatus` cleared; a
/// run left "queued" or "running" by another daemon becomes "interrupted"
/// ("previous-daemon") when cleanup was confirmed, else "unknown"
/// ("process-cleanup-unconfirmed"); one without `daemonInstanceId`
/// becomes "unknown" ("legacy-execution-unverified"). Pure.
records::RunRecord reconcile_stale_run(records::RunRecord run, std::string_view instance_id,
                                       bool cleanup_confirmed);

/// GET /runs/<id>/logs: `runs/<id>.log` (an id failing the check reads
/// `invalid-record.log`), whole up to `state::k_log_answer_limit` bytes and its
/// end beyond that (`platform::read_text_tail`): 200 {true, path, text},
/// or 404 {false, path, ""} when it cannot be read (a link or a FIFO in its
/// place among others). Any thread.
RunLogOutcome read_run_log(const state::StateLayout& layout, std::string_view id);

/// GET /runs: `success` true and the runs of `layout` reconciled with this
/// daemon's instance id and cleanup flag; an empty list when they cannot
/// be read.
records::RunsResponse list_runs_response(const ServiceContext& context, const state::StateLayout& layout);

}  // namespace zorla::daemon::runs
