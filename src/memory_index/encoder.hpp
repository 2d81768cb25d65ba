#pragma once

// The lexical encoder "zorla-lexical-tokens-bigrams-v1": a text becomes a
// 1536-value unit vector by hashing its lower-cased word tokens and the
// pairs of adjacent tokens into signed slots. Every constant is part of
// the encoder's identity: vectors saved in an index folder are comparable
// only with vectors encoded by exactly these rules.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "memory_index/memory_ids.hpp"
#include "memory_index/vector_index.hpp"
#include "util/error.hpp"

namespace zorla::memory_index {

inline constexpr std::string_view k_encoder_name = "zorla-lexical-tokens-bigrams-v1";
inline constexpr std::uint32_t k_dimensions = 1536;
inline constexpr std::uint8_t k_bit_width = 4;
/// Characters (scalar values) kept of one token, counted before lower-casing.
inline constexpr std::size_t k_token_characters = 64;
inline constexpr std::size_t k_document_token_limit = 4096;
inline constexpr std::size_t k_query_token_limit = 512;
inline constexpr float k_token_weight = 1.0F;
inline constexpr float k_pair_weight = 0.5F;
/// Documents encoded and added to the vector index in one batch.
inline constexpr std::size_t k_batch_documents = 128;

/// 1536 single-precision values of unit length (up to rounding).
using MemoryVector = std::array<float, k_dimensions>;

/// Encodes a UTF-8 text, taking at most `token_limit` tokens. Nothing when
/// the text has nothing to measure (no word character at all). The result
/// is the same on every machine: single-precision arithmetic in a fixed
/// order, without fused multiply-add. Any thread.
std::optional<MemoryVector> encode_memory_text(std::string_view text, std::size_t token_limit);

/// `encode_memory_text` into `out` (1536 values): writes the vector and
/// returns true, or writes 1536 zeros and returns false when the text has
/// nothing to measure. Spares the batch builders a copy per document.
bool encode_memory_text_into(std::string_view text, std::size_t token_limit, float* out);

/// Adds `weight`, or its negation, to the one slot of `working` that the
/// SHA-256 of `feature` chooses.
void hash_memory_feature(MemoryVector& working, std::string_view feature, float weight);

/// The slot and sign `hash_memory_feature` uses for a feature: the first
/// 16 hexadecimal digest characters folded as x = x * 33 + character; the
/// slot is x mod 1536, negative when bit 63 of x is set.
struct FeatureSlot {
    std::uint64_t fold = 0;
    std::uint32_t slot = 0;
    bool negative = false;
};
FeatureSlot memory_feature_slot(std::string_view feature);

/// SHA-256 over the encoder name and then, per document in id order, the
/// id's length (u64, little-endian), the id, the text's length and the
/// text; 64 lowercase hexadecimal characters.
std::string memory_collection_fingerprint(const MemoryCollection& collection);

/// A fresh vector index holding the vector of every document (1536 zeros
/// for a text without a vector) under its vector id, added in batches of
/// 128 documents in id order. Errors: "creating Keldra memory index: " or
/// "rebuilding memory index: " followed by the engine's text.
Result<VectorIndex> build_memory_vectors(const MemoryCollection& collection);

}  // namespace zorla::memory_index
