#pragma once

// Writing whole files: replacing one so that a reader never sees a mix,
// creating one that must not exist yet, writing one in place, and flushing
// a folder. The one place in this program that writes a file whole.

#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace zorla::platform {

/// What must be on the disk when a write returns, against a crash of the
/// machine (a crash of this process alone loses nothing that was written).
enum class Durability {
    /// Nothing is flushed: after a crash of the machine a replaced file may
    /// be empty, which every record reader takes as absent.
    none,
    /// The new content is flushed before it takes the target's name, so
    /// whatever name survives a crash holds whole content; the replacement
    /// itself may be lost.
    file,
    /// As `file`, and the folder is flushed after the rename, so the
    /// replacement survives a crash too.
    file_and_folder,
};

/// What a failed replacement does with the temporary it created. A
/// temporary that was already there (creating it failed with EEXIST) is
/// never touched.
enum class FailedTemporary {
    /// Removed: the folder is left as it was.
    remove,
    /// Left where it is. Formats with a fixed temporary name use this: the
    /// next replacement then fails with EEXIST instead of writing over
    /// whatever the failed one left.
    keep,
};

/// How `replace_file_atomically` and `StagedReplacement` write.
struct ReplaceOptions {
    /// The new file's mode (the umask applies): the user's own by default.
    mode_t mode = 0600;
    Durability durability = Durability::none;
    /// The temporary sibling, for formats that fix its name; it must be in
    /// the target's folder. Empty: "<target>.tmp.<pid>.<n>", n counting per
    /// process, so no two writers (in this process or another) ever share
    /// one, and a name left by a killed writer is skipped.
    std::filesystem::path temporary;
    FailedTemporary failed_temporary = FailedTemporary::remove;
    /// The target's own folder, open (`open_state_folder`), borrowed until
    /// the replacement is committed or dropped: the temporary is then made,
    /// renamed and removed by name in it, and the paths only name them.
    int folder = -1;
};

/// A replacement in two halves: `stage` writes the temporary (and flushes
/// it, as the durability asks), `commit` renames it over the target (and
/// flushes the folder, as asked). The slow half may so run ahead of the
/// moment the replacement has to happen.
///
/// Errors, with a generated temporary: creating, writing, flushing or
/// closing it fails with "write <temporary>", the rename or the folder
/// flush with "replace <target>", each over the operating system's error.
/// With the caller's own temporary (a format that fixes the name also
/// words its own errors) they are the bare operating-system errors.
///
/// Dropping a staged replacement that was not committed removes its
/// temporary under `FailedTemporary::remove` (a failure to remove it is
/// reported on standard error) and leaves it under `keep`. Movable, not
/// copyable; one thread at a time.
class StagedReplacement {
public:
    /// Creates the temporary exclusively (O_EXCL, no link followed) with
    /// the options' mode, writes `bytes` and, for `file` and
    /// `file_and_folder`, flushes them. The target's folder must exist. A
    /// failure handles the temporary as `failed_temporary` says.
    static Result<StagedReplacement> stage(const std::filesystem::path& target, std::string_view bytes,
                                           const ReplaceOptions& options = {});

    StagedReplacement(StagedReplacement&& other) noexcept;
    StagedReplacement& operator=(StagedReplacement&&) = delete;
    StagedReplacement(const StagedReplacement&) = delete;
    StagedReplacement& operator=(const StagedReplacement&) = delete;
    ~StagedReplacement();

    /// Renames the temporary over the target and, for `file_and_folder`,
    /// flushes the folder. A failed rename leaves the target untouched and
    /// handles the temporary as `failed_temporary` says; a failed folder
    /// flush comes after the target was replaced. Once only: a second call
    /// fails with EINVAL.
    Result<void> commit();

    const std::filesystem::path& temporary() const { return m_temporary; }

private:
    StagedReplacement(std::filesystem::path target, std::filesystem::path temporary, const ReplaceOptions& options,
                      bool worded);
    /// Removes the temporary when the options say so.
    void discard();

    std::filesystem::path m_target;
    std::filesystem::path m_temporary;
    int m_folder;
    Durability m_durability;
    FailedTemporary m_failed_temporary;
    /// Whether errors carry "write <temporary>" and "replace <target>".
    bool m_worded;
    bool m_pending = true;
};

/// Replaces `target` whole, so that a reader (in any process) sees either
/// the previous file or the new one, never a mix or a prefix, even when
/// this process is killed at any moment: `StagedReplacement::stage`, then
/// `commit` (see there for the errors). On failure the target is untouched.
/// With the default options nothing is flushed and a failure removes the
/// temporary; a process killed mid-way may leave one behind, never under
/// the target's name.
///
/// Any thread; concurrent calls for the same target are safe with a
/// generated temporary (the last rename wins).
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                     const ReplaceOptions& options = {});

/// Creates `path` exclusively (O_EXCL, no link followed) with `mode`,
/// writes `bytes`, flushes them as `durability` asks and closes it. A file
/// it created is left behind on failure (the caller knows whether it is
/// its own: a file that was there already fails with EEXIST). Errors are
/// the bare operating-system errors.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                            Durability durability, int folder = -1);

/// The two halves of `write_new_file` for a caller that must tell them
/// apart: `create_new_file` creates `path` exclusively (O_EXCL, no link
/// followed) with `mode` and gives it open for writing; `fill_new_file`
/// writes `bytes` to it, flushes them as `durability` asks (the folder with
/// `path`'s parent) and closes it. After a failed fill the file is the
/// caller's to keep or remove. Errors are the bare operating-system errors.
/// With `folder` (`path`'s own folder, open: see `open_state_folder`) the
/// file is made by its name in that folder.
Result<UniqueFd> create_new_file(const std::filesystem::path& path, mode_t mode, int folder = -1);
Result<void> fill_new_file(UniqueFd file, const std::filesystem::path& path, std::string_view bytes,
                           Durability durability);

/// Writes `bytes` as the whole content of `path`, creating the file (with
/// `mode`, the umask applies) or truncating it first. Not atomic: a reader
/// may meet the file empty or half written. Opened as `open_regular_file`
/// opens it (a link, FIFO, socket, device or folder in its place is refused
/// and left alone). The parent folder must exist. Errors: "write <path>"
/// over `open_regular_file`'s or the operating system's error.
Result<void> write_file_in_place(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

/// Flushes `folder` (the current folder when empty), so that the names
/// created, renamed or removed in it survive a crash of the machine.
/// Errors are the bare operating-system errors.
Result<void> sync_folder(const std::filesystem::path& folder);

}  // namespace zorla::platform
