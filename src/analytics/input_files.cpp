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

/// The part of a line that the blocks read so far hold, while the rest of
/// it lies in blocks still to come. A line that outgrows the limit (and a
/// carriage return) is dropped at once and the rest of it skipped.
class CarriedLine {
public:
    /// Adds a piece of the line: after what is carried, or before it when
    /// the file is read backwards.
    void add(std::string_view piece, bool backwards) {
        if (m_overlong || m_text.size() + piece.size() > k_log_line_limit + 1) {
            m_overlong = true;
            m_text.clear();
            return;
        }
        if (backwards) {
            m_text.insert(0, piece);
        } else {
            m_text.append(piece);
        }
    }

    /// Ends the line with its last piece: give(line) unless it was too long.
    /// The next line starts empty.
    template <class Give>
    void finish(std::string_view piece, bool backwards, const Give& give) {
        if (m_text.empty() && !m_overlong) {
            give(piece);
        } else {
            add(piece, backwards);
            if (!m_overlong) give(std::string_view(m_text));
        }
        m_text.clear();
        m_overlong = false;
    }

private:
    std::string m_text;
    bool m_overlong = false;
};

}  // namespace

bool for_each_log_line(const std::filesystem::path& path, const std::function<void(std::string_view)>& f) {
    CarriedLine carried;
    const auto give = [&f](std::string_view line) {
        line = without_return(line, true);
        if (usable(line)) f(line);
    };
    const platform::BoundedRead read = platform::read_blocks(path, k_log_block_bytes, [&](std::string_view block) {
        for (;;) {
            const std::size_t feed = block.find('\n');
            if (feed == std::string_view::npos) {
                carried.add(block, false);
                return true;
            }
            carried.finish(block.substr(0, feed), false, give);
            block.remove_prefix(feed + 1);
        }
    });
    // A last line without a line feed still counts, its return too.
    carried.finish({}, false, [&f](std::string_view line) {
        if (!line.empty() && usable(line)) f(line);
    });
    return read.failure == platform::BoundedReadFailure::none;
}

bool for_each_log_line_backwards(const std::filesystem::path& path, const std::function<bool(std::string_view)>& f) {
    CarriedLine carried;
    // Whether the line carried ended with a line feed (only the file's last
    // line may not).
    bool ended = false;
    bool at_file_end = true;
    bool stopped = false;
    const auto give = [&](std::string_view line) {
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
                    ended = true;
                }
            }
            for (;;) {
                const std::size_t feed = block.rfind('\n');
                if (feed == std::string_view::npos) {
                    carried.add(block, true);
                    return true;
                }
                carried.finish(block.substr(feed + 1), true, give);
                ended = true;
                if (stopped) return false;
                block.remove_suffix(block.size() - feed);
            }
        });
    // The file's first line, which no line feed precedes.
    if (!stopped && !at_file_end && read.failure == platform::BoundedReadFailure::none) carried.finish({}, true, give);
    return read.failure == platform::BoundedReadFailure::none;
}

std::optional<std::string> read_input_text(const std::filesystem::path& path, std::size_t limit) {
    platform::BoundedRead read = platform::read_bounded_file(path, limit);
    if (!read.bytes || !util::is_valid_utf8(*read.bytes)) return std::nullopt;
    return std::move(read.bytes);
}

}  // namespace zorla::analytics
