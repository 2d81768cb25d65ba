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
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace zorla::platform {

/// The cause of a refused open of a FIFO, socket or device.
inline constexpr std::string_view k_not_regular_file = "not a regular file";

/// The error of a link found where a folder of the state directory
/// belongs: "<path>" and this.
inline constexpr std::string_view k_linked_folder = " is a link, not a folder of the state directory";

/// Whether `open_state_folder` makes the folders that are missing.
enum class FolderCreation { make, existing };

/// Opens the folder `folder`, which lies at or below `root`, so that files
/// can be opened, made, renamed and removed in it by name (see the
/// `folder` parameters below) with nothing on the way followed: `root` is
/// opened as it is found (the state root may be a link to a folder
/// elsewhere), every component of `folder` below it with O_DIRECTORY |
/// O_NOFOLLOW relative to the one before (openat), each one that is missing
/// made first (0700) when `creation` says so. Errors, without context: a
/// link among the components "<that component's path> is a link, not a
/// folder of the state directory"; ENOTDIR for anything else that is not a
/// folder, ENOENT for a missing one (with `existing`), EINVAL for a
/// `folder` that does not lie below `root`; else the system error.
Result<UniqueFd> open_state_folder(const std::filesystem::path& root, const std::filesystem::path& folder,
                                   FolderCreation creation);

/// Opens `path` with `flags` (access and creation flags: O_RDONLY,
/// O_RDWR | O_APPEND | O_CREAT, ...) plus O_NOFOLLOW, O_NONBLOCK, O_NOCTTY
/// and O_CLOEXEC, creating it with `mode` (the umask applies), and checks
/// the descriptor with fstat: only a regular file is kept, whatever else is
/// there is refused at once. Errors, without context (callers name the
/// path): a link at the last component ELOOP ("Too many levels of symbolic
/// links"), a folder EISDIR, a FIFO, socket or device "not a regular file";
/// else the system error of the open (a missing file: ENOENT).
///
/// With `folder` (a descriptor of `path`'s own folder from
/// `open_state_folder`, borrowed), the file is opened by its name in that
/// folder; `path` then only names it.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0600,
                                   int folder = -1);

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
/// (never truncating it; an existing file is given `mode` when it allows
/// more), and takes an exclusive advisory lock on it. The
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

/// Removes the folder at `folder` (not a link to one) when it is empty. A
/// folder that still holds something, or that is gone, is no error;
/// anything else is the system error.
Result<void> remove_folder_if_empty(const std::filesystem::path& folder);

/// Whether `remove_file` takes a file that is not there as done.
enum class MissingFile { fine, error };

/// Removes the name `path` (a link itself, never what it points to). A
/// missing file is success unless `missing` says otherwise; every other
/// failure is the bare system error (callers name the path).
Result<void> remove_file(const std::filesystem::path& path, MissingFile missing = MissingFile::fine);

/// Takes the permissions of the group and of others off the folder at
/// `folder` (following a link to it: the state root may be one), so that
/// only its owner may enter it. The mode it had before when it changed
/// anything, nothing when it was private already. Errors: the system error
/// of the stat or the chmod (ENOTDIR when it is not a folder).
Result<std::optional<mode_t>> make_folder_private(const std::filesystem::path& folder);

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
