#pragma once

// Opening and creating the files and folders of the state directory. Other
// programs of the user (or a mistake) may put anything at one of its names:
// a link to a file elsewhere, a FIFO that never answers, a device that never
// ends. So a file is never opened through a link at its last component,
// never in a way that can block, and kept only when the open descriptor is
// a regular file; folders are made private to the user. The state root
// itself may be a link (only the last component is checked).

#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace zorla::platform {

/// The cause of a refused open of a FIFO, socket or device.
inline constexpr std::string_view k_not_regular_file = "not a regular file";

/// Opens `path` with `flags` (access and creation flags: O_RDONLY,
/// O_RDWR | O_APPEND | O_CREAT, ...) plus O_NOFOLLOW, O_NONBLOCK, O_NOCTTY
/// and O_CLOEXEC, creating it with `mode` (the umask applies), and checks
/// the descriptor with fstat: only a regular file is kept, whatever else is
/// there is refused at once. Errors, without context (callers name the
/// path): a link at the last component ELOOP ("Too many levels of symbolic
/// links"), a folder EISDIR, a FIFO, socket or device "not a regular file";
/// else the system error of the open (a missing file: ENOENT).
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0600);

/// A regular file opened for reading, with the metadata that its check saw.
struct OpenedForReading {
    UniqueFd fd;
    struct stat info {};
};

/// Opens `path` read-only as `open_regular_file` does, with the same
/// checks and errors, for a descriptor that is read in this process and
/// closed, never handed on: it keeps O_NONBLOCK (which changes nothing for
/// a regular file), and the caller gets the fstat of the check rather than
/// asking again. The readers of whole folders of records open thousands of
/// files per request; the calls saved show there.
Result<OpenedForReading> open_regular_file_for_reading(const std::filesystem::path& path);

/// Whether `lock_file_exclusively` waits for a lock another descriptor holds
/// or fails at once (EWOULDBLOCK).
enum class LockWait { wait, fail_if_held };

/// Opens `path` as `open_regular_file` does, creating it empty with `mode`
/// (never truncating it), and takes an exclusive advisory lock on it. The
/// lock lasts as long as the descriptor: the kernel drops it when the
/// descriptor is closed, however the process ends.
Result<UniqueFd> lock_file_exclusively(const std::filesystem::path& path, LockWait wait, mode_t mode = 0600);

/// `lock_file_exclusively` that waits for a lock held elsewhere at most
/// `limit`, trying again every 50 ms; a lock still held then fails with
/// EWOULDBLOCK. Other errors as `lock_file_exclusively`'s.
Result<UniqueFd> lock_file_exclusively_within(const std::filesystem::path& path, std::chrono::milliseconds limit,
                                              mode_t mode = 0600);

/// A file with no name in the temporary folder (TMPDIR, else /tmp), for
/// output nobody has to read while it is written; it goes with its last
/// descriptor.
Result<UniqueFd> open_anonymous_file();

/// Whether an error of `open_regular_file` is a refusal of what sits at the
/// path (a link, a folder, a FIFO, socket or device) rather than a failure
/// to open a file.
bool is_refused_file(const Error& error);

/// Creates `folder` and its missing parents, each new one with mode 0700,
/// so that only the user can enter what the daemon keeps there. Folders
/// that exist are left as they are, links to folders included; anything
/// else at a name on the way fails with the system error (ENOTDIR).
Result<void> make_private_folders(const std::filesystem::path& folder);

/// What `std::filesystem::canonical` answers for `path` (links, "." and
/// ".." resolved; the path must exist), found by one look-up in the kernel
/// where the system can say the path of an open descriptor, instead of one
/// look-up per component of the path. Where that cannot be told apart from
/// the canonical path (an unreachable or removed place, no /proc), the
/// answer, or the error, is `std::filesystem::canonical`'s own.
std::filesystem::path canonical_path(const std::filesystem::path& path, std::error_code& error);

/// A file outside the state directory as it is to be read: through the
/// links that lead to it (a user's or administrator's configuration is
/// often a link into managed files), so that `open_regular_file` refuses
/// links only where they do not belong. The path itself when it cannot be
/// resolved (a missing file, among others).
std::filesystem::path path_through_links(const std::filesystem::path& path);

}  // namespace zorla::platform
