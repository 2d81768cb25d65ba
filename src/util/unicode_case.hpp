#pragma once

// Full Unicode case mappings of single characters, from tables generated
// out of the Unicode Character Database (15.0) by
// `scripts/generate-unicode-tables --case`, and the text forms built on
// them. No context or language rule applies: capital sigma always lowers
// to U+03C3, U+0130 lowers to two characters, U+00DF uppers to "SS". Pure
// functions, any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorla::util::unicode {

struct CaseSingle {
    char32_t from;
    char32_t to;
};
struct CaseMulti {
    char32_t from;
    std::uint8_t length;
    char32_t to[3];
};

/// Each sorted by `from`; the single tables hold only real changes.
extern const CaseSingle k_lower_single[];
extern const std::size_t k_lower_single_count;
extern const CaseMulti k_lower_multi[];
extern const std::size_t k_lower_multi_count;
extern const CaseSingle k_upper_single[];
extern const std::size_t k_upper_single_count;
extern const CaseMulti k_upper_multi[];
extern const std::size_t k_upper_multi_count;

/// Writes the full lower-case (upper-case) mapping of `c` into `out` and
/// returns how many characters it has (1 to 3); a character without one
/// gives itself.
std::size_t to_lower_full(char32_t c, char32_t out[3]);
std::size_t to_upper_full(char32_t c, char32_t out[3]);

}  // namespace zorla::util::unicode

namespace zorla::util {

/// Every character lower-cased by its full mapping. Bytes that are not
/// UTF-8 stay as they are.
std::string lowercase(std::string_view text);

/// The first character replaced by its full lower-case (upper-case)
/// mapping, the rest unchanged; an empty text stays empty.
std::string lowercase_first(std::string_view text);
std::string uppercase_first(std::string_view text);

}  // namespace zorla::util
