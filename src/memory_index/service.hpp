#pragma once

// The memory index service: a private pipe for the one process that
// starts it. One JSON request per line on standard input, one compact
// JSON reply per line on standard output, strictly in turn, on the calling
// thread; it ends when its input ends.

#include <filesystem>
#include <string>
#include <string_view>

#include "memory_index/state.hpp"
#include "util/error.hpp"

namespace zorla::memory_index {

/// The failure text of a line longer than the request limit.
inline constexpr std::string_view k_request_too_long = "memory index request exceeds 33554432 bytes";

/// Start-up: makes sure `index_dir` is a real directory (creating it with
/// its parents when it cannot be read), forms the empty state and loads
/// the folder's saved state.
Result<MemoryIndexState> start_memory_index(const std::filesystem::path& index_dir);

/// Answers one request line (its line feed included or not): the compact
/// JSON reply, without a line feed.
std::string answer_memory_request(MemoryIndexState& state, std::string_view line);

/// Serves `input_fd` to `output_fd` until the input ends (success) or
/// reading or writing fails (that error). Each reply is written whole
/// before the next line is read.
Result<void> serve_memory_requests(MemoryIndexState& state, int input_fd, int output_fd);

/// Starts the service for `index_dir` and serves standard input to
/// standard output.
Result<void> run_memory_index_service(const std::filesystem::path& index_dir);

}  // namespace zorla::memory_index
