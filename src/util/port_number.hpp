#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorla::util {

/// Why `text` is not a port number as the command lines take one (an
/// optional "+" and decimal digits, 0 to 65535), in the parser's words
/// ("cannot parse integer from empty string", "invalid digit found in
/// string", "number too large to fit in target type"); nothing when it is
/// one, which is then stored in `out`.
std::optional<std::string> port_number_problem(std::string_view text, std::uint16_t& out);

}  // namespace zorla::util
