#include "native_work_intents/journal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "owned_jobs/owned_job.hpp"
#include "platform/process.hpp"
#include "records/ownership.hpp"
#include "util/sha256.hpp"
#include "platform/atomic_file.hpp"
#include "platform/unique_fd.hpp"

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

bool is_journal_side_file(const fs::path& entry) {
    const auto extension = entry.extension();
    return extension == ".pending" || extension == ".drained" || extension == ".drain-pending";
}

enum class Verdict { keep, remove };

Result<Verdict> settle(const Record& record, const fs::path& intent_path) {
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
        std::error_code error;
        fs::create_directories(dir.parent_path(), error);
        if (error) return Error::os(error.value());
    }
    // Whatever already sits at the journal's own name is judged below,
    // without following a link.
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return Error::os(errno);
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) return Error::os(errno);
    if (!S_ISDIR(info.st_mode)) return Error::message(std::string(k_unsafe_journal));
    return dir;
}

std::string owned_job_name_for_run(std::string_view instance_id, std::string_view run_id) {
    std::string material;
    material.reserve(instance_id.size() + 1 + run_id.size());
    material.append(instance_id).append(":").append(run_id);
    return std::string(owned_jobs::k_owned_job_prefix) + sha256_hex(material);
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
    fs::path temporary = intent.path;
    temporary.replace_extension("pending");
    std::string bytes;
    serialize_native_work_intent(intent.record, bytes);
    auto written = platform::write_new_file(temporary, bytes);
    if (!written.ok()) return written;
    if (direct) {
        // The first write creates the record; the move need not reach the
        // disk before the run goes on: only a crash of the machine could
        // lose it, and that ends the run's processes too. The record itself
        // is flushed, so whatever name survives holds a whole record.
        if (::rename(temporary.c_str(), intent.path.c_str()) != 0) return Error::os(errno);
        return {};
    }
    return owned_jobs::replace_owned_metadata(temporary, intent.path);
}

StagedIntentRewrite::StagedIntentRewrite(StagedIntentRewrite&& other) noexcept
    : m_temporary(std::exchange(other.m_temporary, fs::path())), m_bytes(std::move(other.m_bytes)) {}

StagedIntentRewrite::~StagedIntentRewrite() {
    if (!m_temporary.empty()) (void)remove_file(m_temporary, true);
}

Result<StagedIntentRewrite> stage_work_intent_rewrite(const NativeWorkIntent& intent, std::uint32_t group) {
    Record record = intent.record;
    record.group = group;
    StagedIntentRewrite staged;
    serialize_native_work_intent(record, staged.m_bytes);
    fs::path temporary = intent.path;
    temporary.replace_extension("pending");
    auto written = platform::write_new_file(temporary, staged.m_bytes);
    if (!written.ok()) {
        // Ours only when we created it: a file that was there before (EEXIST)
        // belongs to the rewrite that left it.
        if (written.error().os_code() != EEXIST) (void)remove_file(temporary, true);
        return std::move(written).error();
    }
    staged.m_temporary = std::move(temporary);
    return staged;
}

Result<void> commit_work_intent_rewrite(const NativeWorkIntent& intent, StagedIntentRewrite& staged) {
    std::string bytes;
    serialize_native_work_intent(intent.record, bytes);
    if (staged.m_temporary.empty() || bytes != staged.m_bytes) {
        if (!staged.m_temporary.empty()) (void)remove_file(std::exchange(staged.m_temporary, fs::path()), true);
        return write_work_intent(intent, false);
    }
    const fs::path temporary = std::exchange(staged.m_temporary, fs::path());
    return owned_jobs::replace_owned_metadata(temporary, intent.path);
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
        auto record = records::read_bounded_record<Record>(entry, k_intent_limit);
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
