#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorla {

/// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

/// Removes Unicode white space (as UTF-8) at both ends.
std::string_view trim(std::string_view text);

/// Whether nothing but Unicode white space is left after trimming.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

/// The bytes as UTF-8 text, every maximal invalid sequence replaced by
/// U+FFFD (the usual "lossy" conversion).
std::string utf8_lossy(std::string_view bytes);

/// Splits at runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text);

/// ASCII letters lower-cased, every other byte unchanged.
std::string ascii_lowercase(std::string_view text);

}  // namespace zorla
