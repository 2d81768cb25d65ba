#include "native_work_intents/journal.hpp"

#include <algorithm>
#include <set>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "owned_jobs/owned_job.hpp"
#include "platform/atomic_file.hpp"
#include "platform/process.hpp"
#include "platform/state_files.hpp"
#include "state/records.hpp"
#include "util/sha256.hpp"

namespace zorla::native_work_intents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_unsafe_journal = "Unsafe native work journal";
constexpr std::size_t k_intent_limit = 4096;

/// How far a write of an intent's record reaches the disk before the run
/// goes on: the record itself is flushed before it is moved into place, so
/// whatever name survives a crash of the machine holds a whole record; the
/// move (of the first write and of the rewrite that names the worker) is
/// not. Only a crash of the machine could lose a move, and that ends the
/// run's processes too: the recovery after it finds the record begun
/// (worker not named) or the rewritten one, and settles either, since the
/// boot clock tells it that the machine restarted since. While the machine
/// runs, the moved record is what every later reader sees, flushed or not.
/// So the run never waits for a folder flush.
constexpr platform::Durability k_intent_durability = platform::Durability::file;

/// How the intent's record is replaced: through `<run id>.pending`,
/// created new and flushed before it is moved over the record.
platform::ReplaceOptions intent_replacement(const NativeWorkIntent& intent, platform::Durability durability,
                                            platform::FailedTemporary failed_temporary) {
    platform::ReplaceOptions options;
    options.durability = durability;
    options.temporary = intent.path;
    options.temporary.replace_extension("pending");
    options.failed_temporary = failed_temporary;
    return options;
}

bool is_journal_side_file(const fs::path& entry) {
    const auto extension = entry.extension();
    return extension == ".pending" || extension == ".drained" || extension == ".drain-pending";
}

/// What recovery makes of one intent: remove it, or keep it (with why).
struct Verdict {
    bool keep = false;
    std::string why;
};

Verdict keep_because(std::string why) { return Verdict{true, std::move(why)}; }

/// Removes the temporaries that failed writes of a settled run's intent
/// and receipt left; a missing one is fine.
Result<void> remove_run_temporaries(const fs::path& intent_path) {
    for (const char* extension : {"pending", "drain-pending"}) {
        fs::path side = intent_path;
        side.replace_extension(extension);
        if (Result<void> gone = platform::remove_file(side); !gone.ok()) {
            return std::move(gone).context("remove " + side.string());
        }
    }
    return {};
}

Result<Verdict> settle(const records::Record& record, const fs::path& intent_path) {
    if (record.version != 1) return keep_because("its version is not 1");
    if (platform::process_is_running(record.daemon_pid)) {
        return keep_because("the process of its daemon (" + std::to_string(record.daemon_pid) + ") still runs");
    }
    if (!record.job_name.has_value()) {
        if (record.group.has_value()) return keep_because("it names a worker but no job");
        return Verdict{};
    }

    fs::path receipt = intent_path;
    receipt.replace_extension("drained");
    auto drained = owned_jobs::read_drain_receipt(receipt, *record.job_name);
    if (!drained.ok()) return std::move(drained).error();
    if (*drained) return Verdict{};

    // The boot clock starts again at 0 with the system: a current value below
    // the recorded one means the machine restarted and took the job with it
    // (process ids of before mean nothing now).
    if (record.boot_uptime_ms.has_value() && owned_jobs::system_uptime_ms() < *record.boot_uptime_ms) {
        return Verdict{};
    }

    // The earlier daemon is gone (we hold its writer lock), and with it the
    // job's owner: what is left of the job is ended, as a closed job object
    // ends its processes, and the intent goes once nothing of it is left.
    const owned_jobs::OwnedJobPlace place = owned_job_place(record);
    auto status = owned_jobs::query_owned_job(*record.job_name, place);
    if (!status.ok()) return keep_because("its job cannot be inspected: " + status.error().to_string());
    if (*status == owned_jobs::OwnedJobStatus::missing) return Verdict{};
    if (auto ended = owned_jobs::end_owned_job(*record.job_name, place); !ended.ok()) {
        return keep_because("its job cannot be ended: " + ended.error().to_string());
    }
    return Verdict{};
}

}  // namespace

Result<fs::path> open_work_intent_dir(const fs::path& state_root) {
    const fs::path dir = state::native_work_intents_dir(state::state_layout_for_root(state_root));
    if (dir.has_parent_path()) {
        if (Result<void> made = platform::make_private_folders(dir.parent_path()); !made.ok()) return made.error();
    }
    // Whatever already sits at the journal's own name is judged below,
    // without following a link.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::os(errno);
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) return Error::os(errno);
    if (!S_ISDIR(info.st_mode)) return Error::message(std::string(k_unsafe_journal));
    return dir;
}

std::string owned_job_name_for_run(std::string_view instance_id, std::string_view run_id) {
    std::string material;
    material.reserve(instance_id.size() + 1 + run_id.size());
    material.append(instance_id).append(":").append(run_id);
    return std::string(owned_jobs::k_owned_job_prefix) + util::sha256_hex(material);
}

NativeWorkIntent::NativeWorkIntent(fs::path intent_path, state::NativeDrainState& drain)
    : path(std::move(intent_path)), m_drain(&drain) {}

NativeWorkIntent::NativeWorkIntent(NativeWorkIntent&& other) noexcept
    : record(std::move(other.record)),
      path(std::move(other.path)),
      retain(other.retain),
      finished(other.finished),
      m_drain(std::exchange(other.m_drain, nullptr)) {}

NativeWorkIntent::~NativeWorkIntent() {
    if (m_drain == nullptr || finished) return;
    if (retain) {
        // The run's worker may still hold processes: only a later recovery
        // may decide that they are gone.
        state::mark_native_cleanup_unconfirmed(*m_drain);
        return;
    }
    if (!mark_work_intent_drained(*this).ok()) state::mark_native_cleanup_unconfirmed(*m_drain);
}

fs::path NativeWorkIntent::receipt_path() const {
    fs::path receipt = path;
    receipt.replace_extension("drained");
    return receipt;
}

Result<NativeWorkIntent> begin_work_intent(const state::StateLayout& layout, std::string_view run_id,
                                           std::string_view instance_id, state::NativeDrainState& drain) {
    auto dir = open_work_intent_dir(layout.root);
    if (!dir.ok()) return std::move(dir).error();
    NativeWorkIntent intent(*dir / (std::string(run_id) + ".json"), drain);
    intent.record.version = 1;
    intent.record.daemon_pid = static_cast<std::uint32_t>(::getpid());
    intent.record.daemon_instance = std::string(instance_id);
    intent.record.job_name = owned_job_name_for_run(instance_id, run_id);
    intent.record.boot_uptime_ms = owned_jobs::system_uptime_ms();
    // Where the supervisor will make the job's cgroup, if it makes one: a
    // later daemon finds what is left of the job there.
    if (auto cgroup = owned_jobs::owned_job_cgroup(*intent.record.job_name)) intent.record.cgroup = cgroup->string();
    auto written = write_work_intent(intent, IntentWrite::first);
    // On failure the half-made intent settles itself as it goes out of scope.
    if (!written.ok()) return std::move(written).error();
    return intent;
}

Result<void> write_work_intent(const NativeWorkIntent& intent, IntentWrite write) {
    // Even the first write goes through the temporary file: a crash while
    // writing must leave either no intent or a whole one, never a torn record
    // that would fail the next start's recovery.
    if (write == IntentWrite::first) {
        struct stat info {};
        if (::lstat(intent.path.c_str(), &info) == 0) return Error::os(EEXIST);
        if (errno != ENOENT) return Error::os(errno);
    }
    std::string bytes;
    records::serialize_native_work_intent(intent.record, bytes);
    return platform::replace_file_atomically(
        intent.path, bytes, intent_replacement(intent, k_intent_durability, platform::FailedTemporary::keep));
}

Result<StagedIntentRewrite> stage_work_intent_rewrite(const NativeWorkIntent& intent, std::uint32_t group) {
    records::Record record = intent.record;
    record.group = group;
    StagedIntentRewrite staged;
    records::serialize_native_work_intent(record, staged.m_bytes);
    // Removed on failure when this call created it: a file that was there
    // before (EEXIST) belongs to the rewrite that left it.
    auto replacement = platform::StagedReplacement::stage(
        intent.path, staged.m_bytes,
        intent_replacement(intent, k_intent_durability, platform::FailedTemporary::remove));
    if (!replacement.ok()) return std::move(replacement).error();
    staged.m_replacement.emplace(std::move(replacement).value());
    return staged;
}

Result<void> commit_work_intent_rewrite(const NativeWorkIntent& intent, StagedIntentRewrite& staged) {
    std::string bytes;
    records::serialize_native_work_intent(intent.record, bytes);
    if (!staged.m_replacement || bytes != staged.m_bytes) {
        staged.m_replacement.reset();
        return write_work_intent(intent, IntentWrite::rewrite);
    }
    Result<void> committed = staged.m_replacement->commit();
    staged.m_replacement.reset();
    return committed;
}

Result<void> mark_work_intent_drained(NativeWorkIntent& intent) {
    auto removed = platform::remove_file(intent.path, platform::MissingFile::error);
    if (!removed.ok()) return removed;
    removed = platform::remove_file(intent.receipt_path());
    if (!removed.ok()) return removed;
    intent.finished = true;
    return {};
}

owned_jobs::OwnedJobPlace owned_job_place(const records::Record& record) {
    owned_jobs::OwnedJobPlace place;
    place.group = record.group;
    if (record.cgroup) place.cgroup = fs::path(*record.cgroup);
    return place;
}

Result<void> settle_abandoned_work_intent(NativeWorkIntent& intent) {
    if (!intent.record.job_name) return Error::message("Native job cleanup was not confirmed");
    if (Result<void> ended = owned_jobs::end_owned_job(*intent.record.job_name, owned_job_place(intent.record));
        !ended.ok()) {
        return ended;
    }
    if (Result<void> drained = mark_work_intent_drained(intent); !drained.ok()) return drained;
    return remove_run_temporaries(intent.path);
}

Result<bool> recover_native_work_intents(const state::StateLayout& layout, const RecoveryNote& note) {
    auto dir = open_work_intent_dir(layout.root);
    if (!dir.ok()) return std::move(dir).error();

    std::vector<fs::path> entries;
    std::error_code error;
    fs::directory_iterator it(*dir, error);
    if (error) return Error::os(error.value());
    for (; it != fs::directory_iterator(); it.increment(error)) {
        entries.push_back(it->path());
    }
    if (error) return Error::os(error.value());
    // Settled in name order, so a failure part way leaves a predictable set.
    std::sort(entries.begin(), entries.end());

    std::set<std::string> unsettled_runs;
    for (const auto& entry : entries) {
        if (is_journal_side_file(entry)) continue;
        auto record = state::read_bounded_record<records::Record>(entry, k_intent_limit);
        if (!record.ok()) return std::move(record).error();
        auto verdict = settle(*record, entry);
        if (!verdict.ok()) return std::move(verdict).error();
        if (verdict->keep) {
            unsettled_runs.insert(entry.stem().string());
            if (note) note(entry, verdict->why);
            continue;
        }
        auto removed = platform::remove_file(entry, platform::MissingFile::error);
        if (!removed.ok()) return std::move(removed).error();
    }
    // What belongs to no intent that stays: the temporaries of failed
    // writes (a full disk leaves an empty `.drain-pending`, a crash a lone
    // `.pending`) and the receipts of settled runs. Nothing reads them now,
    // and a run id is never used again.
    for (const auto& entry : entries) {
        if (!is_journal_side_file(entry) || unsettled_runs.contains(entry.stem().string())) continue;
        if (Result<void> gone = platform::remove_file(entry); !gone.ok() && note) {
            note(entry, "it cannot be removed: " + gone.error().to_string());
        }
    }
    remove_settled_leftovers(layout, unsettled_runs, note);
    return !unsettled_runs.empty();
}

}  // namespace zorla::native_work_intents
