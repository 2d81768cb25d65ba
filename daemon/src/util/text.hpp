#pragma once

#include <string>
#include <string_view>

namespace zorla {

/// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

/// Removes Unicode white space (as UTF-8) at both ends.
std::string_view trim(std::string_view text);

/// Whether nothing but Unicode white space is left after trimming.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

/// ASCII letters lower-cased, every other byte unchanged.
std::string ascii_lowercase(std::string_view text);

}  // namespace zorla
