#pragma once

// Appending to shared log files (server.log, telemetry.jsonl, the OTLP file,
// run logs) that several threads and processes write at once.

#include <filesystem>
#include <string_view>

#include "util/error.hpp"

namespace zorla::platform {

/// How `append_to_file` places its text.
enum class AppendPlacement {
    /// The bytes go right after what the file holds.
    as_is,
    /// A line feed goes first when the file is not empty and does not end
    /// with one, so the text starts a line of its own.
    own_line,
};

/// Appends `bytes` to `path` (created with mode 0600 when missing) in one
/// write on an O_APPEND descriptor, so concurrent appenders never interleave
/// their texts; a short write (a full disk) is continued. The file is
/// opened as `open_regular_file` opens it: a link, FIFO, socket, device or
/// folder in its place is refused at once. The parent folder must exist.
/// Errors: "open <path>" over `open_regular_file`'s error, "write <path>"
/// over the OS error. With `folder` (`path`'s own folder, open: see
/// `open_state_folder`) the file is opened by its name in that folder.
Result<void> append_to_file(const std::filesystem::path& path, std::string_view bytes,
                            AppendPlacement placement = AppendPlacement::as_is, int folder = -1);

}  // namespace zorla::platform
