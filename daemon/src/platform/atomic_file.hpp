#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace zorla::platform {

/// Replaces `target` whole, so that a reader (in any process) sees either
/// the previous file or the new one, never a mix or a prefix, even when
/// this process is killed at any moment.
///
/// Writes `bytes` to a new temporary sibling named "<target name>.tmp.<pid>.<n>"
/// (n counts per process, so no two writers, in this process or another,
/// ever share a temporary), created exclusively with `mode` (the umask
/// applies) and without following a link, then renames it over `target`.
/// The data is not flushed to the disk first: after a crash of the machine
/// the target may be empty, which every record reader takes as absent. The
/// parent folder must exist.
///
/// Errors: opening, writing or closing the temporary fails with
/// "write <temporary path>", the rename with "replace <target>", each over
/// the operating system's error. On any failure the temporary is removed and
/// `target` is untouched. A process killed mid-way may leave a temporary
/// behind; it is never the target and no later write reuses its name.
///
/// Any thread; concurrent calls for the same target are safe (the last
/// rename wins).
Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                     mode_t mode = 0644);

/// The core of `replace_file_atomically` under a temporary name the caller
/// chose: creates `temporary` exclusively (O_EXCL, no links followed),
/// writes, flushes to disk and renames it over `target`; on any failure the
/// temporary is removed. Errors are the bare OS errors, no context added.
Result<void> write_then_rename(const std::filesystem::path& temporary, const std::filesystem::path& target,
                               std::string_view bytes, mode_t mode = 0644);

/// Creates `path` for writing, only when nothing of that name exists
/// (O_EXCL, so a link there is not followed either), with `mode` (the umask
/// applies). Errors are the bare OS errors; EEXIST says the name is taken.
Result<UniqueFd> create_new_file(const std::filesystem::path& path, mode_t mode = 0644);

/// Writes `bytes` to a file from `create_new_file`, flushes them to disk and
/// closes it. The file stays on failure; the caller decides its fate. Errors
/// are the bare OS errors.
Result<void> fill_new_file(UniqueFd file, std::string_view bytes);

/// `create_new_file` then `fill_new_file`: creates `path` exclusively with
/// `mode`, writes `bytes`, flushes them to disk and closes it. A file it
/// created is left behind on failure: for the journals that use it, its presence is
/// what stops a later write from racing a half-finished one. Errors are the
/// bare OS errors.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

/// Writes `bytes` as the whole content of `path`, creating the file (with
/// `mode`, the umask applies) or truncating it first. Not atomic: a reader
/// may meet the file empty or half written. The parent folder must exist.
/// Errors: "write <path>" over the operating system's error.
Result<void> write_file_in_place(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

}  // namespace zorla::platform
