#pragma once

// The native work-intent journal (a native run is one the daemon starts
// itself, with processes of its own): before the processes of a native run
// start, an intent naming the run's owned job is written to
// `native-work-intents` in the daemon's own state root; it is removed only
// once the job was proven empty. The next daemon settles what a crashed
// one left there before it admits any work.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "native_work_intents/leftovers.hpp"
#include "owned_jobs/owned_job.hpp"
#include "platform/atomic_file.hpp"
#include "records/native_work_intent.hpp"
#include "state/drain.hpp"
#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::native_work_intents {

/// `<root>/native-work-intents`, created with its parents. Errors: system
/// errors, and "Unsafe native work journal" when it is not a real folder (a
/// file, a link).
Result<std::filesystem::path> open_work_intent_dir(const std::filesystem::path& state_root);

/// The owned job name of a run: the owned-job prefix and the lowercase hex
/// SHA-256 of "<instance id>:<run id>".
std::string owned_job_name_for_run(std::string_view instance_id, std::string_view run_id);

/// The intent of one native run, owned by its launch. Dropping it before it
/// is `finished` settles it: without `retain` its files are removed (the
/// drain state is marked cleanup-unconfirmed when that fails); with
/// `retain` they stay for a later recovery and the drain state is marked
/// cleanup-unconfirmed. Movable, not copyable; a moved-from intent settles
/// nothing.
class NativeWorkIntent {
public:
    NativeWorkIntent(NativeWorkIntent&& other) noexcept;
    NativeWorkIntent& operator=(NativeWorkIntent&&) = delete;
    NativeWorkIntent(const NativeWorkIntent&) = delete;
    NativeWorkIntent& operator=(const NativeWorkIntent&) = delete;
    ~NativeWorkIntent();

    records::Record record;
    /// `<journal>/<run id>.json`.
    std::filesystem::path path;
    /// Set once the run's worker was admitted into its job.
    bool retain = false;
    /// Set when the intent's files were removed.
    bool finished = false;

    /// `<journal>/<run id>.drained`: where the supervisor writes its receipt.
    std::filesystem::path receipt_path() const;

private:
    friend Result<NativeWorkIntent> begin_work_intent(const state::StateLayout&, std::string_view, std::string_view,
                                                      state::NativeDrainState&);
    NativeWorkIntent(std::filesystem::path intent_path, state::NativeDrainState& drain);
    state::NativeDrainState* m_drain;
};

/// Writes a new intent for `run_id` (`write_work_intent`, `IntentWrite::first`) and
/// returns it. On failure the half-made intent is dropped unsettled first
/// (see `NativeWorkIntent`), then the error is returned: "Unsafe native work
/// journal", or the system error.
Result<NativeWorkIntent> begin_work_intent(const state::StateLayout& layout, std::string_view run_id,
                                           std::string_view instance_id, state::NativeDrainState& drain);

/// Whether an intent's write is its first (no record may exist yet) or a
/// rewrite of its record.
enum class IntentWrite : std::uint8_t { first, rewrite };

/// Writes the intent's record through `<run id>.pending` (created new,
/// flushed) moved over `<run id>.json`, so a crash leaves the old record or
/// the new one, never a torn one (the move itself is not flushed: a crash
/// of the machine that loses it ends the run's processes too, and the
/// recovery settles the record that survived). The first write fails with
/// EEXIST on an existing `<run id>.json` before anything is created.
/// Errors are the system errors (a leftover `.pending` gives EEXIST); a
/// temporary left by a failure stays.
Result<void> write_work_intent(const NativeWorkIntent& intent, IntentWrite write);

/// The rewrite that records the admitted worker, in two halves, so that
/// the slow half (creating and flushing `<run id>.pending`) can run while
/// the worker is still being admitted and only the move is left for after.
/// A staged file that is never committed is removed when this goes.
class StagedIntentRewrite {
private:
    friend Result<StagedIntentRewrite> stage_work_intent_rewrite(const NativeWorkIntent&, std::uint32_t);
    friend Result<void> commit_work_intent_rewrite(const NativeWorkIntent&, StagedIntentRewrite&);
    std::optional<platform::StagedReplacement> m_replacement;
    std::string m_bytes;
};

/// Writes and flushes `<run id>.pending` (created new) with the intent's
/// record as it will read once its `group` is `group`. Errors are the
/// system errors (an existing `.pending` gives EEXIST, and is left alone; a
/// `.pending` this call created is removed again on failure).
Result<StagedIntentRewrite> stage_work_intent_rewrite(const NativeWorkIntent& intent, std::uint32_t group);

/// Finishes `write_work_intent(intent, false)` with a staged rewrite: when
/// the staged bytes are the intent's record as it now stands, moves them
/// over `<run id>.json`; otherwise the staged file is removed and the
/// whole rewrite is done. Errors as
/// `write_work_intent`; a staged file whose move failed is removed.
Result<void> commit_work_intent_rewrite(const NativeWorkIntent& intent, StagedIntentRewrite& staged);

/// Removes `<run id>.json` (a missing file is an error) and
/// `<run id>.drained` (a missing one is fine), then sets `finished`.
Result<void> mark_work_intent_drained(NativeWorkIntent& intent);

/// Where the job of an intent can be found again without its supervisor:
/// the recorded worker group and cgroup folder.
owned_jobs::OwnedJobPlace owned_job_place(const records::Record& record);

/// For a run whose supervisor could not settle its job (it died, or could
/// not write its receipt): ends what is left of the job from the daemon
/// (`end_owned_job` at the intent's place), then removes the intent's files
/// (`mark_work_intent_drained`) and the temporaries of its rewrites and
/// receipt. Errors: "Native job cleanup was not confirmed" for an intent
/// without a job name, those of ending the job (the intent then stays),
/// and system errors. Blocking.
Result<void> settle_abandoned_work_intent(NativeWorkIntent& intent);

/// Settles the intents left in the journal by earlier daemons. Answers
/// whether any had to stay (their cleanup is unconfirmed); an error fails
/// the service start. Runs under the writer lock, so the daemon that began
/// each intent is gone; in name order, for each intent:
/// - kept: a version other than 1; a running process with its daemon's
///   pid; no job name but a worker group;
/// - removed: no job name and no group; a drain receipt for its job; a
///   restart of the system since it was begun;
/// - otherwise its job (`query_owned_job` with the recorded cgroup and
///   group): missing, it is removed; empty or still active, what is left
///   of it is ended and confirmed empty (`end_owned_job`) and the intent
///   removed; a job that cannot be inspected or ended keeps its intent.
/// Then every `.pending`, `.drain-pending` and `.drained` file that belongs
/// to no intent that stays is removed: those of removed intents, and lone
/// ones that a crash left. Every kept intent is told to `note` with why
/// ("its job cannot be ended: ..."), as is a leftover that cannot be
/// removed. Then `remove_settled_leftovers` with the runs still unsettled.
/// `.pending`, `.drained` and `.drain-pending` files are never read; any
/// other entry must be an intent of at most 4096 bytes (else the recovery
/// fails).
/// Blocking; run once before work is admitted.
Result<bool> recover_native_work_intents(const state::StateLayout& layout, const RecoveryNote& note = {});

}  // namespace zorla::native_work_intents
