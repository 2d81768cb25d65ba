/*
 * Admits, stores and reads back the daemon's runs. `start_run` makes its checks and takes an
 * active-work slot under the admission lock, writes the run "queued", records `queue.started` and
 * spawns `run_active_work` detached on the io executor. It answers 202 with the run shown running;
 * refusals answer 503 or 403 with a "rejected" run. Run files are JSON named by id under
 * `runs_dir`. Listings skip and log files that do not parse, and `read_run_records` sorts runs
 * newest first and reconciles the ones still queued or running.
 */
#include "daemon/runs/runs.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include <asio.hpp>

#include "daemon/context/daemon_events.hpp"
#include "daemon/runs/harness.hpp"
#include "daemon/runs/run_task.hpp"
#include "daemon/runs/work_queue.hpp"
#include "platform/atomic_file.hpp"
#include "platform/state_files.hpp"
#include "platform/text_file.hpp"
#include "records/events.hpp"
#include "state/config.hpp"
#include "state/daemon_log.hpp"
#include "state/drain.hpp"
#include "state/queue_records.hpp"
#include "state/record_cache.hpp"
#include "state/records.hpp"

namespace zorla::daemon::runs {

namespace fs = std::filesystem;

namespace {

// Bytes, not characters; with the character rules below it keeps a valid id a single plain file
// name inside `runs_dir`.
constexpr std::size_t k_max_run_id_bytes = 200;

// Plain byte ranges with no locale, so any byte outside ASCII, such as part of a UTF-8 sequence,
// fails.
bool is_ascii_alphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A refused request still comes back as a run, with status "rejected" and prepared against the
// service's own runs folder, not the request's.
StartedRun rejected_run(const ServiceContext& context, const records::RunRequest& request, std::uint16_t status) {
    return StartedRun{status, prepare_run(context.layout.runs_dir, request, std::string(k_run_rejected))};
}

}  // namespace

// Examples: "run-1.a" passes; ".x" and "-x" fail on the first character; "a/b" fails, so no
// separator reaches a path; "" fails, as does any id of 201 bytes.
bool is_valid_run_id(std::string_view id) {
    if (id.empty() || id.size() > k_max_run_id_bytes || !is_ascii_alphanumeric(id.front())) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == ':' || c == '_';
    });
}

// The refusals come in a fixed order: not accepting work gives 503, then a null, read-only or
// changed ownership gives 403, then a refused slot gives 503.
StartedRun start_run(ServiceContext& context, const records::RunRequest& request,
                     const state::OwnershipContext* ownership) {
    std::optional<state::NativeWorkAdmission> slot;
    {
        // Held for the checks and the active-work slot: run starts are
        // serialised with queue writes, restarts and changes of update
        // admission. From the slot on, a pause, a restart or a stop waits
        // for the run (or refuses) rather than for this lock.
        auto admission_lock = context.admission_owner.lock();
        // The stop flag is checked first, so a stopping daemon answers 503 even to a request that
        // has no write right.
        if (!context.accepting_work.load()) return rejected_run(context, request, 503);
        if (ownership == nullptr || !ownership->can_write ||
            !state::ownership_context_unchanged(context.layout, *ownership)) {
            return rejected_run(context, request, 403);
        }
        // An empty result means the drain refused the slot; nothing about the run has been written
        // yet.
        slot = state::begin_native_work(context.native_drain, context.layout, *ownership,
                                        state::while_accepting_work(context.accepting_work));
        if (!slot) return rejected_run(context, request, 503);
    }

    // Prepared under the request's runs folder. The instance id is stamped so that
    // `reconcile_stale_run` in a later daemon sees the run was not its own.
    records::RunRecord run = prepare_run(ownership->layout.runs_dir, request, std::string(k_run_queued));
    run.daemon_instance_id = context.instance_id;
    // Without a runtime the task could never run: nothing is written, so no
    // file is left "queued" for good.
    const Result<void> written = context.executors ? write_run_record(ownership->layout, run) : Result<void>{};
    if (!written.ok()) state::log_daemon_message(ownership->layout, "run write failed: " + written.error().to_string());
    // No task will exist to end the slot, so it is ended here before answering.
    if (!context.executors || !written.ok()) {
        state::end_native_work(*slot);
        run.status = std::string(k_run_failed);
        return StartedRun{503, std::move(run)};
    }

    record_context_event(context, *ownership, records::k_queue_started,
                         records::run_started_metadata(run.id, run.agent_id, run.workspace));

    // The task keeps copies of the ownership and the service layout, so it does not depend on the
    // request; `keep_alive` holds the context that `drain` refers to.
    RunTask task{
        .ownership = *ownership,
        .service_layout = state::clone_state_layout(context.layout),
        .run = run,
        .device_id = context.device_id,
        .instance_id = context.instance_id,
        .drain = context.native_drain,
        .slot = std::move(*slot),
        .telemetry_enabled = state::telemetry_enabled(context.config),
        .blocking = context.executors->blocking,
        .keep_alive = keep_context_alive(context),
    };
    // Detached: from here the run's result shows only in its record, its log and the slot being
    // ended.
    asio::co_spawn(context.executors->io, run_active_work(std::move(task)), asio::detached);

    // The answer says "running" before the task has made its own check; the stored file stays
    // "queued" until then and may still end "interrupted".
    run.status = std::string(k_run_running);
    return StartedRun{202, std::move(run)};
}

// The state directories are made first, so a fresh dataset can take its first run; the folder
// handle is passed to the replacement.
Result<void> write_run_record(const state::StateLayout& layout, const records::RunRecord& run) {
    if (auto created = state::ensure_state_dirs(layout); !created.ok()) return created;
    const fs::path path = layout.runs_dir / (run.id + ".json");
    auto folder = state::open_layout_folder(layout, layout.runs_dir);
    if (!folder.ok()) return std::move(folder).error().context("create " + layout.runs_dir.string());
    std::string text;
    records::serialize_run_record(run, text, json::Style::pretty);
    text += '\n';
    platform::ReplaceOptions options;
    options.folder = folder->get();
    return platform::replace_file_atomically(path, text, options);
}

namespace {

/// A run file as its listing keeps it: the run, or why the file is not one
/// and which file it is.
struct StoredRun {
    Result<records::RunRecord> run;
    fs::path path;  // kept only when `run` failed
};

// A good parse keeps no path, so a cached entry holds either the run or the name of the bad file.
StoredRun stored_run(const fs::path& path, std::string_view text) {
    StoredRun stored{records::deserialize_run_record(text), {}};
    if (!stored.run.ok()) stored.path = path;
    return stored;
}

}  // namespace

Result<std::vector<std::shared_ptr<const records::RunRecord>>> list_stored_runs(const state::StateLayout& layout) {
    // What the counts and the correction of stale runs need: the texts of a
    // run are read again by the listings that answer with them.
    static state::RecordFolderCache<StoredRun> cache(state::k_state_record_limit,
                                              [](const fs::path& path, std::string_view text) {
                                                  // Fields the counts do not use are emptied before
                                                  // caching, so every caller of this listing sees
                                                  // prompt, command, workspace, log path, channel and
                                                  // thread empty.
                                                  StoredRun stored = stored_run(path, text);
                                                  if (stored.run.ok()) {
                                                      records::RunRecord& run = *stored.run;
                                                      run.prompt = std::string();
                                                      run.command = std::vector<std::string>();
                                                      run.workspace.reset();
                                                      run.log_path = std::string();
                                                      run.channel_id.reset();
                                                      run.thread_id.reset();
                                                  }
                                                  return stored;
                                              });
    // The cache is static and shared by every call, whatever layout is passed.
    auto listed = cache.list(layout.runs_dir);
    if (!listed.ok()) return std::move(listed).error();
    for (const state::UnreadableEntry& entry : listed->unreadable) {
        state::note_skipped_record(layout, entry.path, entry.error);
    }
    std::vector<std::shared_ptr<const records::RunRecord>> runs;
    runs.reserve(listed->records.size());
    for (std::shared_ptr<const StoredRun>& stored : listed->records) {
        // A file that is not a run (or one caught half written by another
        // program) is skipped, and said in the log like an unreadable one.
        if (!stored->run.ok()) {
            state::note_skipped_record(layout, stored->path, stored->run.error());
            continue;
        }
        const records::RunRecord* run = &*stored->run;
        // Aliasing constructor: the pointer shows the run inside the cached `StoredRun` and shares
        // its ownership, so the entry lives as long as any pointer handed out.
        runs.emplace_back(std::move(stored), run);
    }
    return runs;
}

Result<std::vector<records::RunRecord>> read_run_records(const state::StateLayout& layout,
                                                          std::string_view instance_id, bool cleanup_confirmed) {
    std::vector<records::RunRecord> runs;
    // Unlike the listing, this reads full records with no cache. Both files that fail to parse and
    // files that cannot be read are noted in the log and skipped.
    auto read = state::read_record_folder(
        layout.runs_dir, state::k_state_record_limit,
        [&](const fs::path& path, std::string_view text) {
            StoredRun stored = stored_run(path, text);
            if (stored.run.ok()) {
                runs.push_back(std::move(*stored.run));
            } else {
                state::note_skipped_record(layout, path, stored.run.error());
            }
        },
        [&layout](const fs::path& path, const Error& error) { state::note_skipped_record(layout, path, error); });
    if (!read.ok()) return std::move(read).error();
    // Newest first. The sort is stable, so runs with equal `created_at` keep the order they were
    // read in.
    std::stable_sort(runs.begin(), runs.end(), [](const records::RunRecord& a, const records::RunRecord& b) {
        return a.created_at > b.created_at;
    });
    for (auto& run : runs) run = reconcile_stale_run(std::move(run), instance_id, cleanup_confirmed);
    return runs;
}

Result<std::optional<records::RunRecord>> read_run_record_by_id(const state::StateLayout& layout,
                                                                std::string_view id) {
    // An invalid id answers "not found", never an error, and no path is built from it.
    if (!is_valid_run_id(id)) return std::optional<records::RunRecord>{};
    const fs::path path = layout.runs_dir / (std::string(id) + ".json");
    std::error_code error;
    const fs::file_status metadata = fs::status(path, error);
    // A failure of the status check counts as absent as well.
    if (error || !fs::exists(metadata)) return std::optional<records::RunRecord>{};
    auto text = platform::read_text_file(path, state::k_state_record_limit);
    if (!text.ok()) return std::move(text).error().context("read " + path.string());
    auto run = records::deserialize_run_record(*text);
    if (!run.ok()) return std::move(run).error().context("parse " + path.string());
    return std::optional<records::RunRecord>(std::move(*run));
}

records::RunRecord reconcile_stale_run(records::RunRecord run, std::string_view instance_id,
                                       bool cleanup_confirmed) {
    // Any stored recovery status is dropped on every call. For example, a "running" run stamped
    // with this instance comes back unchanged. Stamped by another instance with cleanup confirmed,
    // it becomes "interrupted" with previous-daemon recovery. Without confirmation it becomes
    // "unknown" with cleanup unconfirmed, and a run with no stamp becomes "unknown" and legacy
    // whatever the cleanup state.
    run.recovery_status.reset();
    if (run.status != k_run_queued && run.status != k_run_running) return run;
    if (run.daemon_instance_id && *run.daemon_instance_id == instance_id) return run;
    if (run.daemon_instance_id && cleanup_confirmed) {
        run.status = std::string(k_run_interrupted);
        run.recovery_status = std::string(k_recovery_previous_daemon);
        return run;
    }
    run.status = std::string(k_run_unknown);
    run.recovery_status =
        std::string(run.daemon_instance_id ? k_recovery_cleanup_unconfirmed : k_recovery_legacy);
    return run;
}

RunLogOutcome read_run_log(const state::StateLayout& layout, std::string_view id) {
    // An invalid id is swapped for `k_invalid_run_id`, so the path stays inside `runs_dir`; the
    // answer still reports the path it tried.
    const std::string name = is_valid_run_id(id) ? std::string(id) : std::string(k_invalid_run_id);
    const fs::path path = layout.runs_dir / (name + ".log");
    RunLogOutcome outcome;
    outcome.response.path = path.string();
    // Only the last `k_log_answer_limit` of the log is returned; any read failure answers 404.
    if (auto text = platform::read_text_tail(path, state::k_log_answer_limit); text.ok()) {
        outcome.status = 200;
        outcome.response.success = true;
        outcome.response.content = std::move(*text);
    } else {
        outcome.status = 404;
        outcome.response.success = false;
    }
    return outcome;
}

records::RunsResponse list_runs_response(const ServiceContext& context, const state::StateLayout& layout) {
    records::RunsResponse response;
    response.success = true;
    // A folder that cannot be read still answers success, with an empty list.
    if (auto runs = read_run_records(layout, context.instance_id, context.cleanup_confirmed); runs.ok()) {
        response.runs = std::move(*runs);
    }
    return response;
}

}  // namespace zorla::daemon::runs
