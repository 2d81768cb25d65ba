#include "native_work_intents/journal.hpp"

#include <algorithm>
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

/// Removes `path`; a missing file is fine only when `missing_ok`.
Result<void> remove_file(const fs::path& path, bool missing_ok) {
    if (::unlink(path.c_str()) == 0) return {};
    if (errno == ENOENT && missing_ok) return {};
    return Error::os(errno);
}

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

enum class Verdict { keep, remove };

Result<Verdict> settle(const records::Record& record, const fs::path& intent_path) {
    if (record.version != 1) return Verdict::keep;
    if (platform::process_is_running(record.daemon_pid)) return Verdict::keep;
    // A job here is a process group: a worker group that still has members
    // means processes of the run may still be at work, whatever the receipt
    // or the supervisor says.
    if (record.group.has_value() && platform::process_group_has_live_members(*record.group)) return Verdict::keep;
    if (!record.job_name.has_value()) return record.group.has_value() ? Verdict::keep : Verdict::remove;

    fs::path receipt = intent_path;
    receipt.replace_extension("drained");
    auto drained = owned_jobs::read_drain_receipt(receipt, *record.job_name);
    if (!drained.ok()) return std::move(drained).error();
    if (*drained) return Verdict::remove;

    auto status = owned_jobs::query_owned_job(*record.job_name);
    if (!status.ok()) return std::move(status).error();
    if (*status == owned_jobs::OwnedJobStatus::empty) return Verdict::remove;

    // The boot clock starts again at 0 with the system: a current value below
    // the recorded one means the machine restarted and took the job with it.
    if (record.boot_uptime_ms.has_value() && owned_jobs::system_uptime_ms() < *record.boot_uptime_ms) {
        return Verdict::remove;
    }
    return Verdict::keep;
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
    auto written = write_work_intent(intent, true);
    // On failure the half-made intent settles itself as it goes out of scope.
    if (!written.ok()) return std::move(written).error();
    return intent;
}

Result<void> write_work_intent(const NativeWorkIntent& intent, bool direct) {
    // Even the first write goes through the temporary file: a crash while
    // writing must leave either no intent or a whole one, never a torn record
    // that would fail the next start's recovery.
    if (direct) {
        struct stat info {};
        if (::lstat(intent.path.c_str(), &info) == 0) return Error::os(EEXIST);
        if (errno != ENOENT) return Error::os(errno);
    }
    std::string bytes;
    records::serialize_native_work_intent(intent.record, bytes);
    // The first write creates the record; its move need not reach the disk
    // before the run goes on: only a crash of the machine could lose it,
    // and that ends the run's processes too. The record itself is flushed,
    // so whatever name survives holds a whole record.
    const platform::Durability durability =
        direct ? platform::Durability::file : platform::Durability::file_and_folder;
    return platform::replace_file_atomically(intent.path, bytes,
                                             intent_replacement(intent, durability, platform::FailedTemporary::keep));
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
        intent_replacement(intent, platform::Durability::file_and_folder, platform::FailedTemporary::remove));
    if (!replacement.ok()) return std::move(replacement).error();
    staged.m_replacement.emplace(std::move(replacement).value());
    return staged;
}

Result<void> commit_work_intent_rewrite(const NativeWorkIntent& intent, StagedIntentRewrite& staged) {
    std::string bytes;
    records::serialize_native_work_intent(intent.record, bytes);
    if (!staged.m_replacement || bytes != staged.m_bytes) {
        staged.m_replacement.reset();
        return write_work_intent(intent, false);
    }
    Result<void> committed = staged.m_replacement->commit();
    staged.m_replacement.reset();
    return committed;
}

Result<void> mark_work_intent_drained(NativeWorkIntent& intent) {
    auto removed = remove_file(intent.path, false);
    if (!removed.ok()) return removed;
    removed = remove_file(intent.receipt_path(), true);
    if (!removed.ok()) return removed;
    intent.finished = true;
    return {};
}

Result<bool> recover_native_work_intents(const state::StateLayout& layout) {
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

    bool kept = false;
    for (const auto& entry : entries) {
        if (is_journal_side_file(entry)) continue;
        auto record = state::read_bounded_record<records::Record>(entry, k_intent_limit);
        if (!record.ok()) return std::move(record).error();
        auto verdict = settle(*record, entry);
        if (!verdict.ok()) return std::move(verdict).error();
        if (*verdict == Verdict::keep) {
            kept = true;
            continue;
        }
        auto removed = remove_file(entry, false);
        if (!removed.ok()) return std::move(removed).error();
    }
    return kept;
}

}  // namespace zorla::native_work_intents
