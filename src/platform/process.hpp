#pragma once

// Checks and ends processes by id.

#include <cstdint>
#include <optional>
#include <vector>

namespace zorla::platform {

/// Whether a process with this id exists and is not a zombie. Id 0 gives
/// false. Never fails: anything unreadable answers false. Blocking (reads
/// `/proc`).
bool process_is_running(std::uint32_t pid);

/// Ends the process and every process below it by force. Never signals an
/// id of 0 or 1 or above INT_MAX. Returns whether anything was signalled.
bool kill_process_tree(std::uint32_t pid);

/// Whether any process that is not a zombie belongs to the process group
/// `group`. Group 0 gives false. Blocking (scans `/proc`).
bool process_group_has_live_members(std::uint32_t group);

/// What `/proc/<pid>/stat` tells about one process.
struct ProcessStat {
    char state = '?';  ///< 'R', 'S', 'Z', …
    std::uint32_t parent = 0;
    std::uint32_t group = 0;
};

/// Reads `/proc/<pid>/stat`; nothing when the process is gone or the file
/// cannot be read or parsed.
std::optional<ProcessStat> read_process_stat(std::uint32_t pid);

/// The ids of every process now listed in `/proc`.
std::vector<std::uint32_t> list_process_ids();

}  // namespace zorla::platform
