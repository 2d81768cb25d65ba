#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorla::util {

/// Removes Unicode white space (as UTF-8) at both ends.
std::string_view trim(std::string_view text);

/// Whether nothing but Unicode white space is left after trimming.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

/// Splits at runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text);

/// Splits at every `separator`: the pieces between them, empty ones
/// included, except that a separator at the very end ends the last piece
/// rather than starting an empty one ("a\n\nb\n" gives "a", "", "b").
std::vector<std::string_view> split(std::string_view text, char separator);

/// ASCII letters lower-cased, every other byte unchanged.
std::string ascii_lowercase(std::string_view text);

}  // namespace zorla::util
