/*
 * Maps single characters through sorted case tables and applies those maps over UTF-8 text.
 * to_lower_full and to_upper_full handle ASCII directly and pass other characters to map_full,
 * which binary-searches the multi-character table first and the single-character table second.
 * map_text decodes the text one code point at a time, applies one of those mappings and re-encodes
 * the result.
 */
#include "util/unicode_case.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace zorla::util {

namespace unicode {

namespace {

std::size_t map_full(char32_t c, char32_t out[3], const CaseSingle* single, std::size_t single_count,
                     const CaseMulti* multi, std::size_t multi_count) {
    const CaseMulti* multi_end = multi + multi_count;
    // lower_bound is valid only because each table is sorted by from; an unsorted table would make
    // lookups miss.
    const CaseMulti* found =
        std::lower_bound(multi, multi_end, c, [](const CaseMulti& entry, char32_t value) { return entry.from < value; });
    // A hit here returns its one to three characters without consulting the single table, so a
    // character in both tables takes its multi-character mapping.
    if (found != multi_end && found->from == c) {
        std::copy_n(found->to, found->length, out);
        return found->length;
    }
    const CaseSingle* end = single + single_count;
    const CaseSingle* it =
        std::lower_bound(single, end, c, [](const CaseSingle& entry, char32_t value) { return entry.from < value; });
    // The single tables hold only real changes, so a miss means the character maps to itself.
    out[0] = (it != end && it->from == c) ? it->to : c;
    return 1;
}

}  // namespace

std::size_t to_lower_full(char32_t c, char32_t out[3]) {
    // ASCII is mapped inline without a table search, since only A to Z (or a to z) change there.
    if (c < 0x80) {
        out[0] = (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
        return 1;
    }
    return map_full(c, out, k_lower_single, k_lower_single_count, k_lower_multi, k_lower_multi_count);
}

std::size_t to_upper_full(char32_t c, char32_t out[3]) {
    if (c < 0x80) {
        out[0] = (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
        return 1;
    }
    return map_full(c, out, k_upper_single, k_upper_single_count, k_upper_multi, k_upper_multi_count);
}

}  // namespace unicode

namespace {

using Mapping = std::size_t (*)(char32_t, char32_t[3]);

/// Maps the characters of `text` (only the first when
/// `first_only`), copying the rest.
std::string map_text(std::string_view text, Mapping mapping, bool first_only) {
    std::string out;
    // Only a size hint: full mappings can lengthen the text, such as U+00DF uppercasing to "SS".
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = 1;
        const char32_t c = decode_utf8_at(text, i, length);
        // A decoded value above U+10FFFF is not mapped: the single byte at i is copied as it
        // stands.
        if (c > 0x10FFFF) {
            out += text[i];
        } else {
            char32_t mapped[3];
            const std::size_t n = mapping(c, mapped);
            for (std::size_t k = 0; k < n; ++k) append_utf8(out, mapped[k]);
        }
        i += length;
        // After the first character the rest is appended unchanged; for empty text the loop never
        // runs and the result is empty.
        if (first_only) {
            out.append(text.substr(i));
            break;
        }
    }
    return out;
}

}  // namespace

std::string lowercase(std::string_view text) { return map_text(text, unicode::to_lower_full, false); }
std::string lowercase_first(std::string_view text) { return map_text(text, unicode::to_lower_full, true); }
std::string uppercase_first(std::string_view text) { return map_text(text, unicode::to_upper_full, true); }

}  // namespace zorla::util
