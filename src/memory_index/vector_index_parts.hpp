#pragma once

// What the vector index's source files share: the little-endian field
// codec of its files, the checks of values read from them, and how its
// large arrays are allocated. Only for the files of `VectorIndex`.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory_index/vector_index.hpp"
#include "platform/memory_advice.hpp"
#include "util/error.hpp"

namespace zorla::memory_index::vector_index_parts {

/// Rows per block of codes, in memory and in the file.
inline constexpr std::size_t k_block_rows = 32;
/// The most dimensions an index may have.
inline constexpr std::uint32_t k_max_dimensions = 16384;

// Little-endian fields of the index's files.

inline void put_u32(std::string& out, std::uint32_t value) {
    for (int b = 0; b < 4; ++b) out += static_cast<char>((value >> (8 * b)) & 0xFFU);
}
inline void put_u64(std::string& out, std::uint64_t value) {
    for (int b = 0; b < 8; ++b) out += static_cast<char>((value >> (8 * b)) & 0xFFU);
}
inline void put_f32(std::string& out, float value) { put_u32(out, std::bit_cast<std::uint32_t>(value)); }

inline std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int b = 3; b >= 0; --b) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(b)]);
    return value;
}
inline std::uint64_t get_u64(std::string_view bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (int b = 7; b >= 0; --b) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(b)]);
    return value;
}
inline float get_f32(std::string_view bytes, std::size_t at) { return std::bit_cast<float>(get_u32(bytes, at)); }

inline bool valid_row_scale(float scale) { return std::isfinite(scale) && !(scale < 0.0F) && scale <= k_max_scale; }

/// Whether a calibration is absent (both lists empty) or has one finite
/// offset and one positive finite scale per dimension, all within
/// `k_max_scale`.
bool valid_calibration(const Calibration& calibration, std::uint32_t dimensions);

inline Error refused(std::string text) { return Error::message(std::move(text)); }

/// Gives `values` room for `count` elements on memory the kernel is asked
/// to back with huge pages (see `platform::advise_huge_pages`): the codes
/// and exact values of a loaded index are tens of megabytes filled at once,
/// and a page fault for each 4 KiB of them is most of the cost of a start.
template <class T>
void reserve_on_huge_pages(std::vector<T>& values, std::size_t count) {
    values.reserve(count);
    platform::advise_huge_pages(values.data(), values.capacity() * sizeof(T));
}

}  // namespace zorla::memory_index::vector_index_parts
