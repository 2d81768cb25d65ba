/*
 * Checks, repairs and decodes UTF-8. is_valid_utf8 walks the bytes with an eight-byte ASCII fast
 * path and then the exact byte ranges of well-formed sequences. utf8_lossy first asks
 * is_valid_utf8 and returns the input unchanged when it passes; otherwise it rebuilds the text
 * with the same ranges, putting U+FFFD in place of each broken sequence. decode_utf8_at reads one
 * character from its lead byte alone and never checks continuation bytes.
 */
#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace zorla::util {

char32_t decode_utf8_at(std::string_view text, std::size_t i, std::size_t& length) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Gives the low six payload bits of the k-th byte after the lead; it is only called once the
    // size check has shown that the byte exists.
    auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
    if (c < 0x80) {
        length = 1;
        return c;
    }
    if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
        length = 2;
        // For "\xC3\xA9": (0x03 << 6) | 0x29 gives 0xE9.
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
    // Reached by a continuation byte, an F8 to FF lead, or a lead too close to the end; length 1
    // lets the caller step past a single byte.
    length = 1;
    return 0xFFFFFFFF;
}

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // The eight bytes are loaded through memcpy, so the read needs no alignment. When none of
        // them has its top bit set, all eight are ASCII and are skipped at once.
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
        // C0 and C1 are left out because they could only start overlong two-byte forms.
        if (c >= 0xC2 && c <= 0xDF) {
            if (end - p < 2 || !continuation(p[1])) return false;
            p += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (end - p < 3) return false;
            const unsigned char b1 = p[1];
            // E0 must be followed by A0 or more, which excludes overlong three-byte forms; ED by
            // 9F or less, which excludes encoded surrogates.
            if (c == 0xE0 && (b1 < 0xA0 || b1 > 0xBF)) return false;
            if (c == 0xED && (b1 < 0x80 || b1 > 0x9F)) return false;
            if (!continuation(b1) || !continuation(p[2])) return false;
            p += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (end - p < 4) return false;
            const unsigned char b1 = p[1];
            // F0 must be followed by 90 or more, which excludes overlong four-byte forms; F4 by 8F
            // or less, which keeps the value at most U+10FFFF.
            if (c == 0xF0 && (b1 < 0x90 || b1 > 0xBF)) return false;
            if (c == 0xF4 && (b1 < 0x80 || b1 > 0x8F)) return false;
            if (!continuation(b1) || !continuation(p[2]) || !continuation(p[3])) return false;
            p += 4;
        } else {
            // Lone continuation bytes, C0, C1 and F5 to FF.
            return false;
        }
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // Each replaced byte becomes the three-byte U+FFFD, so the output can be longer than the
    // input; hence the slack.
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
        // lo and hi bound only the first continuation byte, with the same ranges is_valid_utf8
        // uses; every later continuation byte must be 80 to BF.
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
        // A sequence cut off by the end of the input, such as a final "\xE2\x82", also lands in
        // the else branch as one U+FFFD.
        if (taken == need) {
            out.append(bytes.data() + i, j - i);
        } else {
            out += "\xEF\xBF\xBD";
        }
        // Resuming at j, and not after the whole expected length, means the byte that broke a
        // sequence is read again as a possible start: "\xE2(" gives U+FFFD and then "(".
        i = j;
    }
    return out;
}

}  // namespace zorla::util
