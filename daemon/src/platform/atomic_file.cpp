#include "platform/atomic_file.hpp"
#include "platform/unique_fd.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace zorla::platform {

namespace fs = std::filesystem;

namespace {

/// Each call gives a name no other call of this process gives; the pid
/// keeps it apart from other processes. A name left by a killed process
/// whose pid came back is skipped by O_EXCL in the caller.
fs::path next_temporary_path(const fs::path& target) {
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    fs::path temporary = target;
    temporary += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(n);
    return temporary;
}

}  // namespace

namespace {

enum class Stage { open, write, rename };

/// Writes (and, when `flush`, flushes) and renames an open temporary; on
/// failure removes it and says at which stage it failed (errno set).
bool finish_temporary(int fd, const fs::path& temporary, const fs::path& target, std::string_view bytes,
                      bool flush, Stage& stage) {
    stage = Stage::write;
    const bool written = write_all(fd, bytes) && (!flush || ::fsync(fd) == 0);
    int error = written ? 0 : errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0) {
        stage = Stage::rename;
        if (::rename(temporary.c_str(), target.c_str()) == 0) return true;
        error = errno;
    }
    ::unlink(temporary.c_str());
    errno = error;
    return false;
}

}  // namespace

Result<UniqueFd> create_new_file(const fs::path& path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return Error::os(errno);
    return UniqueFd(fd);
}

Result<void> fill_new_file(UniqueFd file, std::string_view bytes) {
    int error = write_all(file.get(), bytes) && ::fsync(file.get()) == 0 ? 0 : errno;
    if (::close(file.release()) != 0 && error == 0) error = errno;
    if (error != 0) return Error::os(error);
    return {};
}

Result<void> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
    auto created = create_new_file(path, mode);
    if (!created.ok()) return std::move(created).error();
    return fill_new_file(std::move(*created), bytes);
}

Result<void> write_then_rename(const fs::path& temporary, const fs::path& target, std::string_view bytes,
                               mode_t mode) {
    const int fd = ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return Error::os(errno);
    Stage stage = Stage::open;
    // The data must be on the disk before the rename makes it the target:
    // otherwise a crash of the machine could leave the new name on an
    // empty file.
    if (!finish_temporary(fd, temporary, target, bytes, true, stage)) return Error::os(errno);
    return {};
}

Result<void> replace_file_atomically(const fs::path& target, std::string_view bytes, mode_t mode) {
    // Stale names are rare (a killed writer whose pid was reused); a bound
    // keeps a folder full of them from turning into an endless loop.
    constexpr int k_attempts = 64;
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < k_attempts && fd < 0; ++attempt) {
        temporary = next_temporary_path(target);
        fd = ::open(temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return Error::os(errno).context("write " + temporary.string());
    Stage stage = Stage::open;
    // Records are not flushed: a reader skips a file that does not parse,
    // which is all a crash of the machine can leave behind.
    if (!finish_temporary(fd, temporary, target, bytes, false, stage)) {
        const int error = errno;
        if (stage == Stage::rename) return Error::os(error).context("replace " + target.string());
        return Error::os(error).context("write " + temporary.string());
    }
    return {};
}

Result<void> write_file_in_place(const fs::path& path, std::string_view bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) return Error::os(errno).context("write " + path.string());
    int error = write_all(fd, bytes) ? 0 : errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return Error::os(error).context("write " + path.string());
    return {};
}

}  // namespace zorla::platform
