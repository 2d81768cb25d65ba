#pragma once

#include <string_view>

namespace zorla::platform {

/// Writes `text` and a line feed to standard error as one write, so lines
/// of concurrent threads and processes never interleave. Never fails.
void write_error_line(std::string_view text);

/// The same on standard output.
void write_output_line(std::string_view text);

}  // namespace zorla::platform
