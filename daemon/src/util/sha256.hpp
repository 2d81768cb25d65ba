#pragma once

#include <string>
#include <string_view>

namespace zorla {

/// The SHA-256 digest of the bytes of `text` as 64 lowercase hexadecimal
/// digits. Safe to call from any thread. Aborts the program if the crypto
/// library has no SHA-256 (a broken installation, not a runtime condition).
std::string sha256_hex(std::string_view text);

}  // namespace zorla
