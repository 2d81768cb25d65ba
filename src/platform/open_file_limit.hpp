#pragma once

// The number of files a process may hold open.

#include <cstdint>

namespace zorla::platform {

/// Raises this process's soft limit of open files (RLIMIT_NOFILE) to its
/// hard limit (an unlimited hard limit: as far as the kernel lets a process
/// go) and gives the soft limit in force afterwards: the raised one, or the
/// one before when raising is refused (0 when the limit cannot be read at
/// all). A service that holds many
/// connections calls it once at start; children inherit the raised limit.
std::uint64_t raise_open_file_limit();

}  // namespace zorla::platform
