#include "analytics/input_files.hpp"

#include "platform/bounded_file.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorla::analytics {

namespace {

/// A line as the readers give it: without the carriage return before
/// its line feed.
std::string_view without_return(std::string_view line, bool ended) {
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

/// Whether a whole line is given to the caller at all.
bool usable(std::string_view line) { return line.size() <= k_log_line_limit && util::is_valid_utf8(line); }

}  // namespace

bool for_each_log_line(const std::filesystem::path& path, const std::function<void(std::string_view)>& f) {
    // The start of a line that the block before this one cut; a line that
    // outgrows the limit is dropped at once and its rest skipped.
    std::string carried;
    bool overlong = false;
    const platform::BoundedRead read = platform::read_blocks(path, k_log_block_bytes, [&](std::string_view block) {
        for (;;) {
            const std::size_t feed = block.find('\n');
            const std::string_view piece = block.substr(0, feed);
            if (feed == std::string_view::npos) {
                if (!overlong && carried.size() + piece.size() <= k_log_line_limit) {
                    carried.append(piece);
                } else {
                    overlong = true;
                    carried.clear();
                }
                return true;
            }
            if (!overlong) {
                if (carried.empty()) {
                    if (const std::string_view line = without_return(piece, true); usable(line)) f(line);
                } else if (carried.size() + piece.size() <= k_log_line_limit + 1) {
                    carried.append(piece);
                    if (const std::string_view line = without_return(carried, true); usable(line)) f(line);
                }
            }
            carried.clear();
            overlong = false;
            block.remove_prefix(feed + 1);
        }
    });
    // A last line without a line feed still counts.
    if (!overlong && !carried.empty() && usable(carried)) f(carried);
    return read.failure == platform::BoundedReadFailure::none;
}

bool for_each_log_line_backwards(const std::filesystem::path& path, const std::function<bool(std::string_view)>& f) {
    // The end of a line whose start lies in a block still to come (the one
    // before it in the file), and whether that line ended with a line feed.
    std::string carried;
    bool carried_ended = false;
    bool overlong = false;
    bool at_file_end = true;
    bool stopped = false;
    auto give = [&](std::string_view line, bool ended) {
        line = without_return(line, ended);
        if (usable(line) && !f(line)) stopped = true;
    };
    const platform::BoundedRead read =
        platform::read_blocks_backwards(path, k_log_block_bytes, [&](std::string_view block) {
            if (at_file_end) {
                at_file_end = false;
                // Nothing after a final line feed is a line.
                if (block.ends_with('\n')) {
                    block.remove_suffix(1);
                    carried_ended = true;
                }
            }
            for (;;) {
                const std::size_t feed = block.rfind('\n');
                const std::string_view piece = feed == std::string_view::npos ? block : block.substr(feed + 1);
                if (feed == std::string_view::npos) {
                    if (!overlong && carried.size() + piece.size() <= k_log_line_limit + 1) {
                        carried.insert(0, piece);
                    } else {
                        overlong = true;
                        carried.clear();
                    }
                    return true;
                }
                if (!overlong) {
                    if (carried.empty()) {
                        give(piece, carried_ended);
                    } else if (carried.size() + piece.size() <= k_log_line_limit + 1) {
                        carried.insert(0, piece);
                        give(carried, carried_ended);
                    }
                }
                carried.clear();
                overlong = false;
                carried_ended = true;
                if (stopped) return false;
                block.remove_suffix(block.size() - feed);
            }
        });
    // The file's first line, which no line feed precedes.
    if (!stopped && !at_file_end && !overlong && read.failure == platform::BoundedReadFailure::none) {
        give(carried, carried_ended);
    }
    return read.failure == platform::BoundedReadFailure::none;
}

std::optional<std::string> read_input_text(const std::filesystem::path& path, std::size_t limit) {
    platform::BoundedRead read = platform::read_bounded_file(path, limit);
    if (!read.bytes || !util::is_valid_utf8(*read.bytes)) return std::nullopt;
    return std::move(read.bytes);
}

}  // namespace zorla::analytics
