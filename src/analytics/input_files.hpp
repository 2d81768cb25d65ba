#pragma once

// How the snapshot reads the files of a state directory: without following
// a link at the last component and never blocking on a FIFO. A record file
// is read whole as UTF-8 text, never more than a limit; a log, which only
// grows, line by line in blocks, so that what a snapshot holds of it does
// not grow with it. A file that fails any of this counts as missing.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorla::analytics {

/// A record file (`update.json`, a run record, …): far above any real one.
inline constexpr std::size_t k_record_file_limit = 16 * 1024 * 1024;
/// The blocks a log is read in.
inline constexpr std::size_t k_log_block_bytes = std::size_t{1} << 20;
/// A line of a log longer than this is no record any writer of ours makes:
/// it is skipped as a torn line is, without being held whole.
inline constexpr std::size_t k_log_line_limit = std::size_t{4} << 20;

/// The whole file as UTF-8 text, or nothing (missing, a link, not a regular
/// file, larger than `limit`, unreadable, or not valid UTF-8).
std::optional<std::string> read_input_text(const std::filesystem::path& path, std::size_t limit);

/// The lines of a log file, from the first to the last: lines end at a
/// line feed, a carriage return right before it is dropped, and a last
/// line without a line feed still counts (nothing after a final line feed
/// does). They are read in blocks of `k_log_block_bytes`: f(line)
/// receives each line that is valid UTF-8 and at most `k_log_line_limit`
/// bytes long; other lines are skipped alone. False when the file could
/// not be opened or read (missing, a link, not a regular file); lines given
/// before a failed read stand.
bool for_each_log_line(const std::filesystem::path& path, const std::function<void(std::string_view)>& f);

/// The same lines from the last to the first, reading the file backwards
/// from the size it had when it was opened; f returns false to stop.
bool for_each_log_line_backwards(const std::filesystem::path& path, const std::function<bool(std::string_view)>& f);

}  // namespace zorla::analytics
