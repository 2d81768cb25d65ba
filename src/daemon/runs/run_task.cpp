#include "daemon/runs/run_task.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "daemon/context/daemon_events.hpp"
#include "daemon/runs/native_launch.hpp"
#include "daemon/runs/runs.hpp"
#include "platform/append_file.hpp"
#include "platform/task_runtime.hpp"
#include "records/events.hpp"
#include "state/daemon_log.hpp"
#include "state/records.hpp"

namespace zorla::daemon::runs {

namespace {

/// Appends one of the run's events to its dataset, when the policy taken at
/// admission allowed events; a failure is logged, never the run's.
void record_run_event(const RunTask& task, std::string_view name, json::Value metadata) {
    if (!task.telemetry_enabled) return;
    state::log_daemon_failure(task.ownership.layout, "run " + task.run.id + " event " + std::string(name) + " write",
                       state::append_telemetry_event(task.ownership.layout,
                                                     new_daemon_telemetry_event(name, task.device_id,
                                                                                std::move(metadata))));
}

/// Stores the run's record; a failure is logged and the run goes on.
void store_run(const state::StateLayout& layout, const records::RunRecord& run) {
    state::log_daemon_failure(layout, "run " + run.id + " record write", write_run_record(layout, run));
}

}  // namespace

asio::awaitable<void> run_active_work(RunTask task) {
    records::RunRecord& run = task.run;
    const state::StateLayout& layout = task.ownership.layout;

    // The check and the start are file work on the way to the harness: they
    // run first in the launch's own first trip to the pool.
    auto begin = [&] {
        const bool may_start = !state::native_drain_blocks_work(task.drain) && task.ownership.can_write &&
                               state::ownership_context_unchanged(task.service_layout, task.ownership);
        if (!may_start) {
            run.status = std::string(k_run_interrupted);
            run.completed_at = state::now_unix_ms_text();
            store_run(layout, run);
            return false;
        }
        run.status = std::string(k_run_running);
        run.started_at = state::now_unix_ms_text();
        store_run(layout, run);
        state::log_daemon_message(layout, "run " + run.id + " started");
        record_run_event(task, records::k_active_work_started,
                         records::run_started_metadata(run.id, run.agent_id, run.workspace));
        return true;
    };
    // A named local: the launch borrows it for its whole length.
    const NativeLaunch launch{
        task.service_layout, task.ownership, run.id,      run.workspace, run.harness, run.command,
        run.log_path,        task.instance_id, task.drain, task.blocking, begin,
    };
    Result<NativeRunOutcome> outcome = co_await launch_native_run(launch);
    if (outcome.ok() && !outcome->began) {
        state::end_native_work(task.slot);
        co_return;
    }

    auto settle = [&] {
        if (outcome.ok()) {
            run.status = outcome->status;
            run.exit_code = outcome->exit_code;
        } else {
            // Appended, not written over: what the harness printed before
            // the failure stays readable above the message.
            state::log_daemon_failure(layout, "run " + run.id + " log write",
                               platform::append_to_file(std::filesystem::path(run.log_path),
                                                        outcome.error().outermost_text() + "\n",
                                                        platform::AppendPlacement::own_line));
            const bool unchanged = state::ownership_context_unchanged(task.service_layout, task.ownership);
            run.status = std::string(unchanged ? k_run_failed : k_run_interrupted);
            run.exit_code.reset();
        }
        run.completed_at = state::now_unix_ms_text();
        store_run(layout, run);
        state::log_daemon_message(layout, "run " + run.id + " " + run.status);
        record_run_event(task, records::run_finished_event_name(run.status),
                         records::run_finished_metadata(run.id, run.status, run.agent_id, run.exit_code));
        if (records::run_status_records_error(run.status)) {
            record_run_event(task, records::k_error, records::error_metadata(run.id, run.exit_code));
        }
    };
    co_await platform::run_blocking(task.blocking, settle);
    state::end_native_work(task.slot);
}

}  // namespace zorla::daemon::runs
