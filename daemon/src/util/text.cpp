/*
 * Text helpers over UTF-8 bytes. A lenient decoder feeds the white-space tests used for trimming
 * and splitting, and a lossy converter replaces ill-formed sequences with U+FFFD. Lower-casing
 * touches ASCII letters only.
 */
#include "util/text.hpp"

#include <cstdint>

#include "json/utf8.hpp"

namespace zorla {

bool is_valid_utf8(std::string_view text) { return json::is_valid_utf8(text); }

namespace {

bool is_white_space(std::uint32_t cp) {
    // The White_Space property of Unicode.
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

/// Decodes the code point starting at `i`; sets `length`. Invalid bytes
/// decode as themselves (never white space).
std::uint32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
    // Only the lead byte and the number of bytes left are checked; each continuation byte
    // contributes its low 6 bits. For example, E3 80 80 decodes as (3 << 12) | 0 | 0 = 0x3000, the
    // ideographic space.
    const auto c = static_cast<unsigned char>(text[i]);
    auto cont = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
    if (c < 0x80) {
        length = 1;
        return c;
    }
    if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
        length = 2;
        return ((c & 0x1Fu) << 6) | cont(1);
    }
    if ((c & 0xF0) == 0xE0 && i + 2 < text.size()) {
        length = 3;
        return ((c & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
    }
    if ((c & 0xF8) == 0xF0 && i + 3 < text.size()) {
        length = 4;
        return ((c & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    }
    // A stray continuation byte, an invalid lead, or a sequence cut off by the end consumes one
    // byte and returns a value that no white-space test matches.
    length = 1;
    return 0xFFFFFFFF;
}

}  // namespace

// Trimming from the back requires the decoded code point to end exactly at `end`, so a broken
// sequence stops it. For "  a" followed by E3 80 80, `start` becomes 2; `end` steps back from 6 to
// 3, then stops at 'a', giving "a".
std::string_view trim(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t length = 1;
        if (!is_white_space(decode_at(text, start, length))) break;
        start += length;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the start of the last code point.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
        std::size_t length = 1;
        if (!is_white_space(decode_at(text, begin, length)) || begin + length != end) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

// Valid input is returned as a plain copy. Otherwise each lead byte narrows the range allowed for
// its first continuation byte: E0 needs A0..BF (no overlong forms), ED needs 80..9F (no
// surrogates), F0 needs 90..BF, and F4 needs 80..8F (nothing above U+10FFFF). Leads C0, C1 and
// F5..FF, and stray continuation bytes, each become one U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    auto in = [](unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; };
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (in(c, 0xC2, 0xDF)) {
            need = 1;
        } else if (in(c, 0xE0, 0xEF)) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (in(c, 0xF0, 0xF4)) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // Take the longest valid prefix of the sequence; a broken one is
        // replaced by one U+FFFD as a whole.
        std::size_t j = i + 1;
        std::size_t taken = 0;
        while (taken < need && j < n) {
            const unsigned char b = p[j];
            const bool ok = taken == 0 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
            if (!ok) break;
            ++j;
            ++taken;
        }
        // For a broken sequence, the bytes taken so far become one U+FFFD, and scanning resumes at
        // the byte that broke it. For example, E2 82 41 gives U+FFFD followed by "A".
        if (taken == need) {
            out.append(bytes.data() + i, j - i);
        } else {
            out += "\xEF\xBF\xBD";
        }
        i = j;
    }
    return out;
}

// `start` is npos while outside a piece, so a run of white space ends a piece once and adds
// nothing more. "a  b" gives "a" and "b", and empty or blank text gives no pieces.
std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < text.size()) {
        std::size_t length = 1;
        const bool space = is_white_space(decode_at(text, i, length));
        if (space) {
            if (start != std::string_view::npos) pieces.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += length;
    }
    if (start != std::string_view::npos) pieces.push_back(text.substr(start));
    return pieces;
}

// Bytes of 0x80 and above are left untouched, so valid UTF-8 stays valid.
std::string ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace zorla
