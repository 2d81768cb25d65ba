#pragma once

// The word characters of the lexical encoder, from a table generated out of
// the Unicode Character Database (15.0) by scripts/generate-unicode-tables.
// (Its lower-casing is util/unicode_case.hpp.) Pure functions, any thread.

#include <cstddef>

namespace zorla::memory_index::unicode {

struct CodeRange {
    char32_t first;
    char32_t last;
};

/// Sorted, disjoint and not adjacent; all above U+007F.
extern const CodeRange k_word_ranges[];
extern const std::size_t k_word_range_count;

/// Whether `c` belongs to a word: an ASCII letter or digit, or above U+007F
/// with the Alphabetic property or the general category Nd, Nl or No.
bool is_word_character(char32_t c);

}  // namespace zorla::memory_index::unicode
