#pragma once

// The form in which the build compiles files into the program: each file's
// bytes brotli-compressed, and a perfect-hash table from path to file. The
// build's asset packer writes these tables; `EmbeddedWebAssets` reads them.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zorla::desktop::manifest {

struct EmbeddedAsset {
    std::string_view path;
    const unsigned char* stored;
    std::size_t stored_size;
    /// The size once decompressed.
    std::size_t size;
};

struct EmbeddedAssetTable {
    /// In byte order of their paths.
    const EmbeddedAsset* entries;
    std::size_t count;
    /// `asset_path_hash(path, seed) & (slot_count - 1)` is the slot of each
    /// path; a slot holds the index of its entry, or -1. No two paths share
    /// a slot. `slot_count` is a power of two.
    const std::int16_t* slots;
    std::size_t slot_count;
    std::uint32_t seed;
};

/// 32-bit FNV-1a over the seed's four bytes, then the path's.
constexpr std::uint32_t asset_path_hash(std::string_view path, std::uint32_t seed) {
    std::uint32_t hash = 2166136261u;
    for (int shift = 0; shift < 32; shift += 8) {
        hash = (hash ^ ((seed >> shift) & 0xFFu)) * 16777619u;
    }
    for (const char c : path) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    return hash;
}

/// The shell's embedded front end (the folder "loading").
extern const EmbeddedAssetTable k_loading_assets;

/// The default window icon: 32 × 32 pixels, RGBA, rows top to bottom.
inline constexpr std::size_t k_window_icon_side = 32;
extern const unsigned char k_default_window_icon_rgba[k_window_icon_side * k_window_icon_side * 4];

}  // namespace zorla::desktop::manifest
