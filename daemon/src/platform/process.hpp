#pragma once

// Checks and ends processes by id.

#include <cstdint>

namespace zorla::platform {

/// Whether a process with this id exists and is not a zombie. Id 0 gives
/// false. Never fails: anything unreadable answers false. Blocking (reads
/// `/proc`).
bool process_is_running(std::uint32_t pid);

/// Ends the process and every process below it by force. Never signals an
/// id of 0 or 1 or above INT_MAX. Returns whether anything was signalled.
bool kill_process_tree(std::uint32_t pid);

}  // namespace zorla::platform
