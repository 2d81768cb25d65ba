/*
 * Turns memory text into fixed-length unit vectors by feature hashing and builds the vector index
 * from them. Text is split into lower-cased runs of word characters. Each token, and each pair of
 * adjacent tokens, becomes a named feature that SHA-256 hashes into one slot and sign, and the
 * feature's weight is added there. The vector is then scaled to unit length. The hasher and token
 * slot cache are per thread, and build_memory_vectors encodes documents in fixed-size batches into
 * one reused buffer before handing them to the index.
 */
#include "memory_index/encoder.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_map>
#include <vector>

#include "memory_index/unicode_tables.hpp"
#include "util/sha256.hpp"
#include "util/unicode_case.hpp"
#include "util/utf8.hpp"

namespace zorla::memory_index {

// ---- Unicode look-ups ---------------------------------------------------------------

namespace unicode {

bool is_word_character(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const CodeRange* end = k_word_ranges + k_word_range_count;
    // This binary search requires k_word_ranges to be sorted by first and non-overlapping.
    // upper_bound finds the first range starting after c, so c is a word character only if it
    // falls inside the range before that one.
    const CodeRange* it = std::upper_bound(k_word_ranges, end, c,
                                           [](char32_t value, const CodeRange& range) { return value < range.first; });
    return it != k_word_ranges && c <= (it - 1)->last;
}

}  // namespace unicode

namespace {

/// Decodes the scalar value at `i` and advances past it; a malformed
/// sequence gives U+FFFD (not a word character) and advances one byte.
char32_t next_character(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1FU;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0FU;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07U;
        minimum = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A lead byte whose sequence would run past the end is rejected without reading beyond the
    // text.
    if (i + length > text.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char continuation = byte(i + k);
        if ((continuation & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        value = value << 6 | (continuation & 0x3FU);
    }
    // Rejects overlong forms, values above U+10FFFF and surrogates. For example, C3 A9 decodes to
    // 0xE9, but C0 80 is below its minimum of 0x80 and gives U+FFFD.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += length;
    return value;
}


constexpr std::array<bool, 128> k_ascii_word = [] {
    std::array<bool, 128> table{};
    for (char32_t c = 0; c < 128; ++c) table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return table;
}();

/// One hasher per thread: its context is set up once, not per feature.
util::Sha256& feature_hasher() {
    thread_local util::Sha256 hasher;
    return hasher;
}

void append_u64_le(util::Sha256& hasher, std::uint64_t value) {
    char bytes[8];
    for (int b = 0; b < 8; ++b) bytes[b] = static_cast<char>((value >> (8 * b)) & 0xFFU);
    hasher.update(std::string_view(bytes, sizeof bytes));
}

}  // namespace

FeatureSlot memory_feature_slot(std::string_view feature) {
    static constexpr char k_digits[] = "0123456789abcdef";
    const util::Sha256Digest digest = feature_hasher().digest(feature);
    std::uint64_t x = 0;
    for (std::size_t b = 0; b < 8; ++b) {
        // Folds the lowercase hex text of the first eight digest bytes with x*33 + character,
        // wrapping mod 2^64. A first byte of 0x3a gives 51, then 51*33+97 = 1780.
        x = x * 33 + static_cast<unsigned char>(k_digits[digest[b] >> 4]);
        x = x * 33 + static_cast<unsigned char>(k_digits[digest[b] & 0x0F]);
    }
    FeatureSlot slot;
    slot.fold = x;
    slot.slot = static_cast<std::uint32_t>(x % k_dimensions);
    // The slot comes from x modulo the dimension count and the sign from the top bit of x.
    slot.negative = (x >> 63) != 0;
    return slot;
}

namespace {

void add_slot(float* working, const FeatureSlot& slot, float weight) {
    working[slot.slot] += slot.negative ? -weight : weight;
}

void add_feature(float* working, std::string_view feature, float weight) {
    add_slot(working, memory_feature_slot(feature), weight);
}

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

/// The slots of token features already hashed, by token. Words recur
/// across memories far more than word pairs do, so remembering the token
/// features saves about half of the SHA-256 work of a sync. Bounded: it
/// starts over when full.
class TokenSlotCache {
public:
    const FeatureSlot& slot(const std::string& token, std::string& feature) {
        if (const auto found = m_slots.find(std::string_view(token)); found != m_slots.end()) return found->second;
        // Clearing before the insert keeps the size at most k_capacity. The returned reference
        // stays valid until a later call clears the map.
        if (m_slots.size() >= k_capacity) m_slots.clear();
        feature.assign("token:");
        feature += token;
        return m_slots.emplace(token, memory_feature_slot(feature)).first->second;
    }

private:
    static constexpr std::size_t k_capacity = 1 << 16;
    std::unordered_map<std::string, FeatureSlot, TextHash, std::equal_to<>> m_slots;
};

TokenSlotCache& token_slots() {
    thread_local TokenSlotCache cache;
    return cache;
}

}  // namespace

void hash_memory_feature(MemoryVector& working, std::string_view feature, float weight) {
    add_feature(working.data(), feature, weight);
}

bool encode_memory_text_into(std::string_view text, std::size_t token_limit, float* out) {
    float* const working = out;
    std::fill(working, working + k_dimensions, 0.0F);
    std::string token;
    std::string previous;
    std::string feature;
    std::size_t tokens = 0;
    TokenSlotCache& cache = token_slots();
    bool in_segment = false;
    std::size_t kept = 0;

    const auto finish_token = [&] {
        // The text Hi, hi adds the token feature for hi twice and the feature pair:hi hi once; the
        // first token has no pair.
        add_slot(working, cache.slot(token, feature), k_token_weight);
        if (tokens > 0) {
            feature.assign("pair:");
            feature += previous;
            feature += ' ';
            feature += token;
            add_feature(working, feature, k_pair_weight);
        }
        ++tokens;
        // The swap makes the finished token the left side of the next pair; token is cleared when
        // the next run starts.
        previous.swap(token);
    };

    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII, the common case, is classified and lower-cased inline.
        const auto byte = static_cast<unsigned char>(text[i]);
        const char32_t c = byte < 0x80 ? (++i, byte) : next_character(text, i);
        if (byte < 0x80 ? k_ascii_word[byte] : unicode::is_word_character(c)) {
            if (!in_segment) {
                // The limit is checked only when a new token would start, so a token_limit of 0
                // yields no features and a false return.
                if (tokens == token_limit) break;
                in_segment = true;
                kept = 0;
                token.clear();
            }
            // k_token_characters caps source characters, not output bytes. The lower-cased form of
            // one character may be several code points, each appended as UTF-8.
            if (kept < k_token_characters) {
                ++kept;
                if (byte < 0x80) {
                    token += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
                } else {
                    char32_t lower[3];
                    const std::size_t n = util::unicode::to_lower_full(c, lower);
                    for (std::size_t k = 0; k < n; ++k) util::append_utf8(token, lower[k]);
                }
            }
        } else if (in_segment) {
            in_segment = false;
            finish_token();
        }
    }
    if (in_segment) finish_token();

    // Multiply, then add, in slot order, in single precision: the build
    // forbids contracting these into fused multiply-adds.
    float sum = 0.0F;
    for (std::size_t slot = 0; slot < k_dimensions; ++slot) sum += working[slot] * working[slot];
    const float length = std::sqrt(sum);
    // Text with no tokens, or whose features cancel out, leaves a zero vector. It is returned
    // zeroed with false instead of being divided by a near-zero length.
    if (!std::isfinite(length) || length <= 1.1920929e-7F) {
        std::fill(working, working + k_dimensions, 0.0F);
        return false;
    }
    for (std::size_t slot = 0; slot < k_dimensions; ++slot) working[slot] = working[slot] / length;
    return true;
}

std::optional<MemoryVector> encode_memory_text(std::string_view text, std::size_t token_limit) {
    MemoryVector vector;
    if (!encode_memory_text_into(text, token_limit, vector.data())) return std::nullopt;
    return vector;
}

std::string memory_collection_fingerprint(const MemoryCollection& collection) {
    util::Sha256 hasher;
    hasher.update(k_encoder_name);
    // Each id and text is prefixed with its 8-byte little-endian length, so ab,c and a,bc hash
    // differently. The result also depends on the collection's iteration order and on
    // k_encoder_name.
    for (const auto& [id, text] : collection) {
        append_u64_le(hasher, id.size());
        hasher.update(id);
        append_u64_le(hasher, text.size());
        hasher.update(text);
    }
    return util::to_hex(hasher.finish());
}

Result<VectorIndex> build_memory_vectors(const MemoryCollection& collection) {
    auto created = VectorIndex::create(k_dimensions, k_bit_width);
    if (!created.ok()) return std::move(created).error().context("creating Keldra memory index");
    VectorIndex index = std::move(*created);
    index.reserve(collection.size());
    std::vector<float> rows(k_batch_documents * k_dimensions);
    std::vector<std::uint64_t> ids;
    ids.reserve(k_batch_documents);
    auto it = collection.begin();
    while (it != collection.end()) {
        ids.clear();
        for (; it != collection.end() && ids.size() < k_batch_documents; ++it) {
            // The return value is ignored, so a document with no features still adds an all-zero
            // row under its id.
            encode_memory_text_into(it->second, k_document_token_limit, rows.data() + ids.size() * k_dimensions);
            ids.push_back(memory_vector_id(it->first));
        }
        // Only the ids.size() rows filled in this batch are passed; the rest of the buffer may
        // still hold rows from the previous batch.
        auto added = index.add(std::span<const float>(rows.data(), ids.size() * k_dimensions), ids);
        if (!added.ok()) return std::move(added).error().context("rebuilding memory index");
    }
    return index;
}

}  // namespace zorla::memory_index
