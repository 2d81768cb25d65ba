#pragma once

// How the snapshot reads the files of a state directory: whole, as UTF-8
// text, without following a link at the last component, never blocking on
// a FIFO, and never more than a limit. A file that fails any of this counts
// as missing.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorla::analytics {

/// A record file (`update.json`, a run record, …): far above any real one.
inline constexpr std::size_t k_record_file_limit = 16 * 1024 * 1024;
/// A log (`telemetry.jsonl`, the OTLP log, `server.log`): these only grow,
/// but a snapshot never holds more than this of one in memory.
inline constexpr std::size_t k_log_file_limit = std::size_t{1} << 30;

/// The whole file as UTF-8 text, or nothing (missing, a link, not a regular
/// file, larger than `limit`, unreadable, or not valid UTF-8).
std::optional<std::string> read_input_text(const std::filesystem::path& path, std::size_t limit);

/// Calls f(line) for each line of `text`: lines end at a line feed, a
/// carriage return right before it is dropped, and a last line without a
/// line feed still counts (nothing after a final line feed does).
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        f(line);
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

/// The same lines from the last to the first; f returns false to stop.
template <class F>
void for_each_line_backwards(std::string_view text, F&& f) {
    std::size_t end = text.size();
    // Nothing after a final line feed is a line.
    if (end > 0 && text[end - 1] == '\n') {
        --end;
    } else if (end == 0) {
        return;
    }
    for (;;) {
        const std::size_t feed = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const std::size_t start = feed == std::string_view::npos ? 0 : feed + 1;
        std::string_view line = text.substr(start, end - start);
        if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
        if (!f(line) || feed == std::string_view::npos) return;
        end = feed;
    }
}

}  // namespace zorla::analytics
