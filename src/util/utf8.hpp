#pragma once

// UTF-8 checks and conversions shared by the JSON codec and every text
// reader.

#include <string>
#include <string_view>

namespace zorla::util {

/// Whether the bytes are well-formed UTF-8: no overlong forms, no encoded
/// surrogates, nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

/// The bytes as UTF-8 text, every maximal invalid sequence replaced by
/// U+FFFD (the usual "lossy" conversion).
std::string utf8_lossy(std::string_view bytes);

/// Decodes the character that starts at byte `i` of `text` (which must be
/// inside it) and sets `length` to its size in bytes. A lead byte without
/// enough bytes after it, or a byte that cannot start a sequence, decodes
/// as the value 0xFFFFFFFF with length 1, which is no character: callers
/// treat it as an opaque byte. Continuation bytes are not checked, so only
/// text already known to be UTF-8 decodes exactly.
char32_t decode_utf8_at(std::string_view text, std::size_t i, std::size_t& length);

/// Appends the UTF-8 form of a Unicode scalar value (the caller keeps
/// surrogates and values above U+10FFFF out).
inline void append_utf8(std::string& out, char32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

}  // namespace zorla::util
