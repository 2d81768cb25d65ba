#pragma once

// The few Unicode character properties the lexical encoder needs, from
// tables generated out of the Unicode Character Database (15.0) by
// scripts/generate-unicode-tables. Pure functions, any thread.

#include <cstddef>
#include <cstdint>

namespace zorla::memory_index::unicode {

struct CodeRange {
    char32_t first;
    char32_t last;
};
struct LowerSingle {
    char32_t from;
    char32_t to;
};
struct LowerMulti {
    char32_t from;
    std::uint8_t length;
    char32_t to[3];
};

/// Sorted, disjoint and not adjacent; all above U+007F.
extern const CodeRange k_word_ranges[];
extern const std::size_t k_word_range_count;
/// Sorted by `from`.
extern const LowerSingle k_lower_single[];
extern const std::size_t k_lower_single_count;
extern const LowerMulti k_lower_multi[];
extern const std::size_t k_lower_multi_count;

/// Whether `c` belongs to a word: an ASCII letter or digit, or above U+007F
/// with the Alphabetic property or the general category Nd, Nl or No.
bool is_word_character(char32_t c);

/// Writes the full lower-case mapping of `c` alone (no context or language
/// rule; U+0130 gives two characters, capital sigma always U+03C3) into
/// `out` and returns how many characters it has (1 to 3).
std::size_t to_lower_full(char32_t c, char32_t out[3]);

}  // namespace zorla::memory_index::unicode
