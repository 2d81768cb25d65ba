/*
 * Computes CRC-32C using slicing-by-8 tables built at compile time, and derives the index file
 * checksum from it by splitting long inputs into three pieces.
 */
#include "memory_index/crc32c.hpp"

#include <array>
#include <cstddef>

namespace zorla::memory_index {

namespace {

constexpr std::uint32_t k_polynomial = 0x82F63B78U;

/// Slicing-by-8 tables: table[k][b] is the CRC of byte b followed by k zero
/// bytes, so eight input bytes fold in with eight lookups.
struct Tables {
    std::array<std::array<std::uint32_t, 256>, 8> table{};

    constexpr Tables() {
        for (std::uint32_t b = 0; b < 256; ++b) {
            // Shifts one byte through the reflected polynomial bit by bit, giving the single-byte
            // table[0].
            std::uint32_t crc = b;
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1U) != 0 ? (crc >> 1) ^ k_polynomial : crc >> 1;
            table[0][b] = crc;
        }
        for (std::size_t k = 1; k < 8; ++k) {
            for (std::size_t b = 0; b < 256; ++b) {
                const std::uint32_t previous = table[k - 1][b];
                // Appending a zero byte to a CRC shifts it right by eight and folds the dropped
                // low byte back in through table[0].
                table[k][b] = (previous >> 8) ^ table[0][previous & 0xFFU];
            }
        }
    }
};

constexpr Tables k_tables{};

}  // namespace

std::uint32_t crc32c(std::string_view bytes) {
    const auto& t = k_tables.table;
    std::uint32_t crc = 0xFFFFFFFFU;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    while (n >= 8) {
        // The CRC is 32 bits wide, so it mixes only into the first four bytes, read little-endian;
        // the last four bytes are looked up on their own.
        const std::uint32_t low = crc ^ (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
        crc = t[7][low & 0xFFU] ^ t[6][(low >> 8) & 0xFFU] ^ t[5][(low >> 16) & 0xFFU] ^ t[4][low >> 24] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFFU];
    return crc ^ 0xFFFFFFFFU;
}

std::uint32_t file_checksum(std::string_view bytes) {
    if (bytes.size() < 4096) return crc32c(bytes);
    // For 5000 bytes, third is 1666, giving pieces of 1666, 1666 and 1668 bytes; the remainder
    // always goes to the last piece.
    const std::size_t third = bytes.size() / 3;
    const std::uint32_t parts[3] = {crc32c(bytes.substr(0, third)), crc32c(bytes.substr(third, third)),
                                    crc32c(bytes.substr(2 * third))};
    char folded[12];
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t b = 0; b < 4; ++b) folded[4 * i + b] = static_cast<char>((parts[i] >> (8 * b)) & 0xFFU);
    }
    return crc32c(std::string_view(folded, sizeof folded));
}

}  // namespace zorla::memory_index
