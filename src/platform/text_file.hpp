#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "util/error.hpp"

namespace zorla::platform {

/// The whole file as UTF-8 text, read as `read_bounded_file` reads (no link
/// followed at the last component, never blocking, only a regular file) and
/// never more than `limit` bytes. Errors carry no context (callers add
/// "read <path>"): those of `open_regular_file` (a missing file: ENOENT; a
/// link ELOOP, a folder EISDIR, anything else but a regular file "not a
/// regular file"), "larger than <limit> bytes", and "not valid UTF-8
/// text".
Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t limit);

/// The end of a log: the whole file when it holds at most `limit` bytes,
/// else its lines that begin within the last `limit` bytes (the line cut in
/// two is left out, so the text starts at a line and never inside a
/// character). Errors as `read_text_file`, without the size error; bytes
/// that are not UTF-8 fail with "not valid UTF-8 text".
Result<std::string> read_text_tail(const std::filesystem::path& path, std::size_t limit);

}  // namespace zorla::platform
