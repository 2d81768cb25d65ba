#include "platform/atomic_file.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>

#include "platform/standard_error.hpp"
#include "platform/state_files.hpp"
#include "platform/temporary_names.hpp"
#include "platform/unique_fd.hpp"

namespace zorla::platform {

namespace fs = std::filesystem;

namespace {

/// Where `path` is found: by its name in `folder` when one is given.
int at(int folder) { return folder >= 0 ? folder : AT_FDCWD; }
fs::path name_in(const fs::path& path, int folder) { return folder >= 0 ? path.filename() : path; }

/// A new file only this call can have made: never an existing one, never
/// through a link. -1 with errno set on failure.
int open_exclusive(const fs::path& path, mode_t mode, int folder) {
    return ::openat(at(folder), name_in(path, folder).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW,
                    mode);
}

/// Flushes `folder` when given, else the folder of `path`.
Result<void> sync_folder_of(const fs::path& path, int folder) {
    if (folder < 0) return sync_folder(path.parent_path());
    if (::fsync(folder) != 0) return Error::os(errno);
    return {};
}

/// Writes all of `bytes`, flushes them when `flush`, and closes `fd`,
/// whose close may be the first to report a failed write. 0 or the error
/// number.
int fill(UniqueFd& fd, std::string_view bytes, bool flush) {
    if (!write_all(fd.get(), bytes) || (flush && ::fsync(fd.get()) != 0)) {
        const int error = errno;
        fd.reset();
        return error;
    }
    return fd.close() ? 0 : errno;
}

}  // namespace

StagedReplacement::StagedReplacement(fs::path target, fs::path temporary, const ReplaceOptions& options,
                                     bool worded)
    : m_target(std::move(target)),
      m_temporary(std::move(temporary)),
      m_folder(options.folder),
      m_durability(options.durability),
      m_failed_temporary(options.failed_temporary),
      m_worded(worded) {}

StagedReplacement::StagedReplacement(StagedReplacement&& other) noexcept
    : m_target(std::move(other.m_target)),
      m_temporary(std::move(other.m_temporary)),
      m_folder(other.m_folder),
      m_durability(other.m_durability),
      m_failed_temporary(other.m_failed_temporary),
      m_worded(other.m_worded),
      m_pending(std::exchange(other.m_pending, false)) {}

StagedReplacement::~StagedReplacement() {
    if (!m_pending) return;
    m_pending = false;
    if (m_failed_temporary == FailedTemporary::keep) return;
    // Nothing returns from here: a temporary that stays behind is at least
    // named where someone will look.
    if (::unlinkat(at(m_folder), name_in(m_temporary, m_folder).c_str(), 0) != 0 && errno != ENOENT) {
        write_error_line("remove " + m_temporary.string() + ": " + Error::os(errno).cause_text());
    }
}

void StagedReplacement::discard() {
    m_pending = false;
    // The failure that got us here is what the caller hears of; a
    // temporary that cannot be removed either is never the target.
    if (m_failed_temporary == FailedTemporary::remove) ::unlinkat(at(m_folder), name_in(m_temporary, m_folder).c_str(), 0);
}

Result<StagedReplacement> StagedReplacement::stage(const fs::path& target, std::string_view bytes,
                                                   const ReplaceOptions& options) {
    const bool worded = options.temporary.empty();
    fs::path temporary = options.temporary;
    int raw = -1;
    if (worded) {
        // Stale names are rare (a killed writer whose pid was reused); a
        // bound keeps a folder full of them from turning into an endless
        // loop.
        constexpr int k_attempts = 64;
        for (int attempt = 0; attempt < k_attempts; ++attempt) {
            // A counted name never fails to be made.
            temporary = temporary_sibling(target, TemporaryForm::counted).value();
            raw = open_exclusive(temporary, options.mode, options.folder);
            if (raw >= 0 || errno != EEXIST) break;
        }
    } else {
        raw = open_exclusive(temporary, options.mode, options.folder);
    }
    const auto failure = [&](int error) {
        Error failed = Error::os(error);
        if (worded) failed.context("write " + temporary.string());
        return failed;
    };
    if (raw < 0) return failure(errno);
    UniqueFd fd(raw);
    StagedReplacement staged(target, temporary, options, worded);
    if (const int error = fill(fd, bytes, options.durability != Durability::none); error != 0) {
        staged.discard();
        return failure(error);
    }
    return staged;
}

Result<void> StagedReplacement::commit() {
    if (!m_pending) return Error::os(EINVAL);
    if (::renameat(at(m_folder), name_in(m_temporary, m_folder).c_str(), at(m_folder),
                   name_in(m_target, m_folder).c_str()) != 0) {
        const int error = errno;
        discard();
        Error failed = Error::os(error);
        if (m_worded) failed.context("replace " + m_target.string());
        return failed;
    }
    m_pending = false;
    if (m_durability == Durability::file_and_folder) {
        Result<void> synced = sync_folder_of(m_target, m_folder);
        if (!synced.ok() && m_worded) return std::move(synced).context("replace " + m_target.string());
        return synced;
    }
    return {};
}

Result<void> replace_file_atomically(const fs::path& target, std::string_view bytes, const ReplaceOptions& options) {
    Result<StagedReplacement> staged = StagedReplacement::stage(target, bytes, options);
    if (!staged.ok()) return std::move(staged).error();
    return staged->commit();
}

Result<UniqueFd> create_new_file(const fs::path& path, mode_t mode, int folder) {
    UniqueFd fd(open_exclusive(path, mode, folder));
    if (!fd.valid()) return Error::os(errno);
    return fd;
}

Result<void> fill_new_file(UniqueFd file, const fs::path& path, std::string_view bytes, Durability durability) {
    if (const int error = fill(file, bytes, durability != Durability::none); error != 0) return Error::os(error);
    if (durability == Durability::file_and_folder) return sync_folder(path.parent_path());
    return {};
}

Result<void> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode, Durability durability,
                            int folder) {
    auto created = create_new_file(path, mode, folder);
    if (!created.ok()) return std::move(created).error();
    return fill_new_file(std::move(*created), path, bytes, durability);
}

Result<void> write_file_in_place(const fs::path& path, std::string_view bytes, mode_t mode) {
    // Truncated only once it is known to be a regular file of ours.
    Result<UniqueFd> opened = open_regular_file(path, O_CREAT | O_WRONLY, mode);
    if (!opened.ok()) return std::move(opened).error().context("write " + path.string());
    UniqueFd fd = std::move(opened).value();
    if (::ftruncate(fd.get(), 0) != 0) return Error::os(errno).context("write " + path.string());
    if (const int error = fill(fd, bytes, false); error != 0) return Error::os(error).context("write " + path.string());
    return {};
}

Result<void> sync_folder(const fs::path& folder) {
    const fs::path target = folder.empty() ? fs::path(".") : folder;
    const UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return Error::os(errno);
    if (::fsync(fd.get()) != 0) return Error::os(errno);
    return {};
}

}  // namespace zorla::platform
