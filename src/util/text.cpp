/*
 * Trims and splits UTF-8 text at the Unicode White_Space characters, decoding one code point at a
 * time with decode_utf8_at, and lowercases ASCII bytes. Each view returned points into the
 * caller's text, which must outlive it.
 */
#include "util/text.hpp"

#include <cstdint>

#include "util/utf8.hpp"

namespace zorla::util {

namespace {

bool is_white_space(std::uint32_t cp) {
    // The White_Space property of Unicode.
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

std::string_view trim(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t length = 1;
        // Each step moves past the whole code point (length bytes), so multi-byte spaces such as
        // U+3000 are removed as a unit.
        if (!is_white_space(decode_utf8_at(text, start, length))) break;
        start += length;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the start of the last code point.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
        std::size_t length = 1;
        // The decoded character must end exactly at end; if it is shorter, a stray byte follows it
        // and trimming stops there instead of cutting into it.
        if (!is_white_space(decode_utf8_at(text, begin, length)) || begin + length != end) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    // An empty rest ends the loop, so empty input gives no pieces and a final separator adds no
    // empty piece: "a,,b," gives "a", "", "b".
    while (!text.empty()) {
        const std::size_t end = text.find(separator);
        pieces.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return pieces;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    // npos means the scan is between pieces; any other value is where the current piece began.
    std::size_t start = std::string_view::npos;
    while (i < text.size()) {
        std::size_t length = 1;
        const bool space = is_white_space(decode_utf8_at(text, i, length));
        if (space) {
            if (start != std::string_view::npos) pieces.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += length;
    }
    // Flushes a last piece that runs to the end without a space after it.
    if (start != std::string_view::npos) pieces.push_back(text.substr(start));
    return pieces;
}

std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only bytes 'A' to 'Z' change; bytes of multi-byte UTF-8 sequences are all 0x80 or above
        // and pass untouched.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace zorla::util
