#include "platform/state_files.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/wait_until.hpp"

namespace zorla::platform {

namespace fs = std::filesystem;

namespace {

/// Opens `path` as `open_regular_file` describes and checks it, leaving
/// O_NONBLOCK set; `info` gets the descriptor's metadata.
Result<UniqueFd> open_and_check(const fs::path& path, int flags, mode_t mode, struct stat& info, int folder = -1) {
    const int at = folder >= 0 ? folder : AT_FDCWD;
    const fs::path& name = folder >= 0 ? path.filename() : path;
    UniqueFd fd(::openat(at, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (!fd.valid()) {
        const int error = errno;
        // A socket cannot be opened at all (ENXIO), nor a FIFO for writing
        // alone while nobody reads it. O_NOFOLLOW reports a link at the last
        // component as ELOOP, which stays as it is, as does EISDIR.
        if (error == ENXIO) return Error::message(std::string(k_not_regular_file));
        return Error::os(error);
    }
    if (::fstat(fd.get(), &info) != 0) return Error::os(errno);
    if (S_ISDIR(info.st_mode)) return Error::os(EISDIR);
    if (!S_ISREG(info.st_mode)) return Error::message(std::string(k_not_regular_file));
    return fd;
}

}  // namespace

Result<UniqueFd> open_regular_file(const fs::path& path, int flags, mode_t mode, int folder) {
    struct stat info {};
    Result<UniqueFd> fd = open_and_check(path, flags, mode, info, folder);
    if (!fd.ok()) return fd;
    // O_NONBLOCK only kept a FIFO from blocking the open; a child that is
    // handed this descriptor gets it as an ordinary file.
    const int status = ::fcntl(fd->get(), F_GETFL);
    if (status < 0 || ::fcntl(fd->get(), F_SETFL, status & ~O_NONBLOCK) != 0) return Error::os(errno);
    return fd;
}

Result<OpenedForReading> open_regular_file_for_reading(const fs::path& path) {
    OpenedForReading opened;
    Result<UniqueFd> fd = open_and_check(path, O_RDONLY, 0, opened.info);
    if (!fd.ok()) return std::move(fd).error();
    opened.fd = std::move(fd).value();
    return opened;
}

Result<UniqueFd> lock_file_exclusively(const fs::path& path, LockWait wait, mode_t mode) {
    // Never truncated: the file stays empty, only its lock matters.
    Result<UniqueFd> opened = open_regular_file(path, O_RDWR | O_CREAT, mode);
    if (!opened) return opened;
    const int operation = wait == LockWait::wait ? LOCK_EX : LOCK_EX | LOCK_NB;
    while (::flock(opened->get(), operation) != 0) {
        if (errno != EINTR) return Error::os(errno);
    }
    // Made by an older version with more permissions: only the holder of
    // the lock changes that.
    struct stat info {};
    if (::fstat(opened->get(), &info) != 0) return Error::os(errno);
    if ((info.st_mode & 07777 & ~mode) != 0 && ::fchmod(opened->get(), mode) != 0) return Error::os(errno);
    return opened;
}

Result<UniqueFd> lock_file_exclusively_within(const fs::path& path, std::chrono::milliseconds limit, mode_t mode) {
    Result<UniqueFd> opened = open_regular_file(path, O_RDWR | O_CREAT, mode);
    if (!opened) return opened;
    // flock has no time limit of its own: the lock is asked for without
    // waiting until it is free or the limit has passed.
    int failure = 0;
    const bool taken = util::wait_until(limit, std::chrono::milliseconds(50), [&] {
        int result = 0;
        do {
            result = ::flock(opened->get(), LOCK_EX | LOCK_NB);
        } while (result != 0 && errno == EINTR);
        if (result != 0 && errno != EWOULDBLOCK) failure = errno;
        return result == 0 || failure != 0;
    });
    if (failure != 0) return Error::os(failure);
    if (!taken) return Error::os(EWOULDBLOCK);
    return opened;
}

Result<UniqueFd> open_state_folder(const fs::path& root, const fs::path& folder, FolderCreation creation) {
    const fs::path below = folder.lexically_relative(root);
    if (below.empty() || *below.begin() == "..") return Error::os(EINVAL);
    if (creation == FolderCreation::make) {
        if (Result<void> made = make_private_folders(root); !made.ok()) return std::move(made).error();
    }
    UniqueFd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) return Error::os(errno);
    fs::path reached = root;
    for (const fs::path& component : below) {
        if (component == ".") continue;
        reached /= component;
        if (creation == FolderCreation::make && ::mkdirat(current.get(), component.c_str(), 0700) != 0 &&
            errno != EEXIST) {
            return Error::os(errno);
        }
        UniqueFd next(::openat(current.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            const int error = errno;
            // O_NOFOLLOW turns a link into ELOOP, O_DIRECTORY a file into
            // ENOTDIR; only the link is named, as it is the one that would
            // lead elsewhere.
            struct stat info {};
            if (error == ELOOP || (error == ENOTDIR && ::fstatat(current.get(), component.c_str(), &info,
                                                                 AT_SYMLINK_NOFOLLOW) == 0 &&
                                   S_ISLNK(info.st_mode))) {
                return Error::message(reached.string() + std::string(k_linked_folder));
            }
            return Error::os(error);
        }
        current = std::move(next);
    }
    return current;
}

Result<UniqueFd> open_anonymous_file() {
    const char* folder = std::getenv("TMPDIR");
    const std::string where = folder != nullptr && *folder == '/' ? folder : "/tmp";
    UniqueFd fd(::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd.valid()) return Error::os(errno).context("create an unnamed file in " + where);
    return fd;
}

bool is_refused_file(const Error& error) {
    return error.os_code() == 0 || error.os_code() == ELOOP || error.os_code() == EISDIR;
}

Result<void> make_private_folders(const fs::path& folder) {
    if (folder.empty()) return {};
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return {};
        return Error::os(ENOTDIR);
    }
    if (errno != ENOENT) return Error::os(errno);
    const fs::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
        if (Result<void> made = make_private_folders(parent); !made.ok()) return made;
    }
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
    // Another process may have made it at the same moment: that is fine,
    // as long as it is a folder.
    if (errno != EEXIST) return Error::os(errno);
    if (::stat(folder.c_str(), &info) != 0) return Error::os(errno);
    if (!S_ISDIR(info.st_mode)) return Error::os(ENOTDIR);
    return {};
}

Result<void> remove_folder_if_empty(const fs::path& folder) {
    if (::rmdir(folder.c_str()) == 0 || errno == ENOTEMPTY || errno == EEXIST || errno == ENOENT) return {};
    return Error::os(errno);
}

Result<void> remove_file(const fs::path& path, MissingFile missing) {
    if (::unlink(path.c_str()) == 0 || (errno == ENOENT && missing == MissingFile::fine)) return {};
    return Error::os(errno);
}

Result<std::optional<mode_t>> make_folder_private(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return Error::os(errno);
    if (!S_ISDIR(info.st_mode)) return Error::os(ENOTDIR);
    const mode_t mode = info.st_mode & 07777;
    if ((mode & 077) == 0) return std::optional<mode_t>();
    if (::chmod(folder.c_str(), mode & ~mode_t{077}) != 0) return Error::os(errno);
    return std::optional<mode_t>(mode);
}

fs::path canonical_path(const fs::path& path, std::error_code& error) {
    error.clear();
    const UniqueFd place(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (place.valid()) {
        const std::string link = "/proc/self/fd/" + std::to_string(place.get());
        char buffer[PATH_MAX + 1];
        const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
        if (length > 0 && static_cast<std::size_t>(length) < sizeof buffer && buffer[0] == '/') {
            const std::string_view resolved(buffer, static_cast<std::size_t>(length));
            // The kernel marks a removed place by this suffix (and an
            // unreachable one by a leading "(unreachable)", which the '/'
            // check above already turns away).
            if (!resolved.ends_with(" (deleted)")) return fs::path(resolved);
        }
    }
    return fs::canonical(path, error);
}

fs::path path_through_links(const fs::path& path) {
    std::error_code error;
    fs::path resolved = canonical_path(path, error);
    return error ? path : resolved;
}

}  // namespace zorla::platform
