/*
 * Reads a text file, whole or just its tail, through the bounded readers. Their failure kinds are
 * turned into one Error, and bytes that are not valid UTF-8 are refused. read_text_tail reads one
 * extra byte and drops the partial first line.
 */
#include "platform/text_file.hpp"

#include <string_view>

#include "platform/bounded_file.hpp"
#include "platform/state_files.hpp"
#include "util/utf8.hpp"

namespace zorla::platform {

namespace {

constexpr std::string_view k_not_utf8 = "not valid UTF-8 text";

/// The error of a bounded read that gave no bytes.
Error read_failure(const BoundedRead& read, std::size_t limit) {
    // Only read failures that came with no bytes reach here.
    switch (read.failure) {
        case BoundedReadFailure::not_regular:
            if (read.os_code != 0) return Error::os(read.os_code);
            return Error::message(std::string(k_not_regular_file));
        case BoundedReadFailure::too_large:
        case BoundedReadFailure::grew:
        // Every size-related failure gives the same message, naming the caller's limit.
        case BoundedReadFailure::rejected: return Error::message("larger than " + std::to_string(limit) + " bytes");
        case BoundedReadFailure::none:
        case BoundedReadFailure::open_failed:
        case BoundedReadFailure::read_failed: break;
    }
    // The remaining kinds report the system error code they carry.
    return Error::os(read.os_code);
}

}  // namespace

Result<std::string> read_text_file(const std::filesystem::path& path, std::size_t limit) {
    BoundedRead read = read_bounded_file(path, limit);
    if (!read.bytes) return read_failure(read, limit);
    if (!util::is_valid_utf8(*read.bytes)) return Error::message(std::string(k_not_utf8));
    return std::move(*read.bytes);
}

Result<std::string> read_text_tail(const std::filesystem::path& path, std::size_t limit) {
    // One byte more than the answer may hold: the byte before the window
    // tells whether the window starts at a line.
    BoundedRead read = read_bounded_tail(path, limit + 1);
    if (!read.bytes) return read_failure(read, limit);
    std::string text = std::move(*read.bytes);
    // With limit 10, eleven bytes are read. When they are "xy\nabcdefgh", everything through the
    // first newline is dropped, leaving "abcdefgh". If the extra byte is itself '\n', only it
    // goes. With no newline at all, the result is empty.
    if (text.size() > limit) {
        const std::size_t feed = text.find('\n');
        text.erase(0, feed == std::string::npos ? text.size() : feed + 1);
    }
    // UTF-8 is checked after trimming. A character cut at the window's start lies before the first
    // newline and is dropped, so it cannot fail the check.
    if (!util::is_valid_utf8(text)) return Error::message(std::string(k_not_utf8));
    return text;
}

}  // namespace zorla::platform
