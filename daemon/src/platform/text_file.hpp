#pragma once

#include <filesystem>
#include <string>

#include "util/error.hpp"

namespace zorla::platform {

/// The whole file as UTF-8 text. Opened non-blocking, so a FIFO put in a
/// file's place cannot hang the reader. Errors carry no context (callers
/// add "read <path>"); bytes that are not UTF-8 fail with
/// "not valid UTF-8 text".
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace zorla::platform
