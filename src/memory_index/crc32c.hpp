#pragma once

// The checksums of the vector index file: CRC-32C (Castagnoli, reflected
// polynomial 0x82F63B78, initial value and final XOR 0xFFFFFFFF) and the
// file checksum built from it. Pure functions, any thread.

#include <cstdint>
#include <string_view>

namespace zorla::memory_index {

/// CRC-32C of `bytes`.
std::uint32_t crc32c(std::string_view bytes);

/// The checksum every field of the vector index file uses: CRC-32C for
/// fewer than 4096 bytes; otherwise the CRC-32C of the three CRC-32C values
/// (as 4-byte little-endian numbers) of the first n/3 bytes, the next n/3
/// bytes and the rest.
std::uint32_t file_checksum(std::string_view bytes);

}  // namespace zorla::memory_index
