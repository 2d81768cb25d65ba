#pragma once

// Keldra: the quantised vector index of the memory index service. Each row
// is a vector quantised to `bit_width` bits per dimension against a fixed
// codebook, with one real scale per row, stored under a 64-bit id. Rows
// live in blocks of 32 whose codes are interleaved byte by byte, the layout
// of the `memory.kqx` file, so that a search for a sparse query reads one
// 32-byte run per block and query dimension.
//
// The codebook has an exact zero level: a zero value stays zero, so a row
// that shares no non-zero dimension with the query scores exactly 0.
//
// A VectorIndex is a value; it is not safe for concurrent use (the service
// uses it from its one thread).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zorla::memory_index {

/// The engine's name and version as the service reports them.
inline constexpr std::string_view k_engine_name = "keldra";
inline constexpr std::string_view k_engine_version = "1.1.2";

/// The largest magnitude of a row scale or calibration value.
inline constexpr float k_max_scale = 1e22F;

/// Per-dimension calibration: a row value v of dimension d is quantised as
/// (v - offsets[d]) / scales[d]. Empty means none.
struct Calibration {
    std::vector<float> offsets;
    std::vector<float> scales;
};

/// One search answer: `rows` query rows of `width` results each, ids and
/// scores row after row.
struct VectorSearchResult {
    std::size_t rows = 0;
    std::size_t width = 0;
    std::vector<std::uint64_t> ids;
    std::vector<float> scores;
};

struct LoadedVectorIndex;

class VectorIndex {
public:
    /// An empty index. Refuses a bit width other than 2, 3 or 4, dimensions
    /// that are not a multiple of 8 up to 16384, and a calibration that is
    /// not empty or of `dimensions` finite values (offsets within ±1e22,
    /// scales above 0 and at most 1e22).
    static Result<VectorIndex> create(std::uint32_t dimensions, std::uint8_t bit_width,
                                      Calibration calibration = {});

    /// Reads the complete content of a `memory.kqx` file, applying every
    /// check of the format; an error names the first check that failed.
    static Result<LoadedVectorIndex> load(std::string_view bytes);

    /// The canonical codebook of the geometry: ascending centroids (2^B)
    /// and the boundaries between them (2^B - 1). A function of the bit
    /// width alone; empty for an unsupported width.
    static std::span<const float> canonical_centroids(std::uint8_t bit_width);
    static std::span<const float> canonical_boundaries(std::uint8_t bit_width);

    std::uint32_t dimensions() const { return m_dimensions; }
    std::uint8_t bit_width() const { return m_bit_width; }
    std::size_t size() const { return m_ids.size(); }
    bool contains(std::uint64_t id) const;

    /// Adds `ids.size()` rows; `vectors` holds them one after another
    /// (`dimensions` values each). All or nothing: refuses the whole batch
    /// when the length does not match, a value is not finite, a row's scale
    /// would leave the storable range, or an id is already held or repeated.
    Result<void> add(std::span<const float> vectors, std::span<const std::uint64_t> ids);

    /// Makes room for `rows` rows in all, so that adding up to that many
    /// does not move the stored rows again.
    void reserve(std::size_t rows);

    /// Removes the row held under `id`, moving the last row into its place.
    /// Returns whether a row was removed.
    bool remove(std::uint64_t id);

    /// The `k` rows with the highest scores among the rows of `allowed`
    /// (ids not held and repeats are ignored), best first; equal scores in
    /// ascending id order. One result row whose width is the number of
    /// results. The score of a row is its scale times the sum, over the
    /// query's non-zero dimensions in ascending order, of the query value
    /// times the row's centroid (plus the calibration offsets' share).
    /// Refuses a query of another length or with a value that is not finite.
    Result<VectorSearchResult> search(std::span<const float> query, std::size_t k,
                                      std::span<const std::uint64_t> allowed) const;

    /// The complete content of a `memory.kqx` file holding this index.
    std::string serialize() const;
    /// The same into `out` (replacing its content), whose capacity a caller
    /// that saves often can keep.
    void serialize_into(std::string& out) const;

    /// The values the row of `id` stands for (centroids times scale, after
    /// calibration), or nothing when the id is not held.
    std::optional<std::vector<float>> reconstruct(std::uint64_t id) const;

    /// The ids in row order.
    const std::vector<std::uint64_t>& ids() const { return m_ids; }

private:
    /// Open addressing from id to row (linear probing, backward-shift
    /// removal); ids are hashes already, so a multiplicative mix suffices.
    class IdRowMap {
    public:
        std::optional<std::uint32_t> find(std::uint64_t id) const;
        /// Brings the home slot of `id` towards the cache.
        void prefetch(std::uint64_t id) const;
        void assign(std::uint64_t id, std::uint32_t row);
        void erase(std::uint64_t id);
        void clear();
        void reserve(std::size_t count);
        std::size_t size() const { return m_count; }

    private:
        struct Slot {
            std::uint64_t id = 0;
            std::uint32_t row = k_empty;
        };
        static constexpr std::uint32_t k_empty = 0xFFFFFFFFU;
        std::size_t home(std::uint64_t id) const;
        void grow(std::size_t slot_count);

        std::vector<Slot> m_slots;
        std::size_t m_count = 0;
        unsigned m_shift = 64;
    };

    VectorIndex() = default;

    std::size_t code_bytes() const;
    std::size_t block_code_bytes() const { return 32 * code_bytes(); }
    /// The level of dimension `d` in a code stored at `code` with `stride`
    /// bytes between its consecutive bytes.
    unsigned level_at(const std::uint8_t* code, std::size_t stride, std::uint32_t d) const;
    /// Quantises one vector into `code` (code_bytes() bytes) and its scale.
    Result<void> quantise(const float* vector, std::uint8_t* code, float& scale) const;
    void put_row(std::size_t row, const std::uint8_t* code, float scale, std::uint64_t id);
    void get_code(std::size_t row, std::uint8_t* code) const;
    void ensure_blocks(std::size_t rows);

    std::uint32_t m_dimensions = 0;
    std::uint8_t m_bit_width = 4;
    Calibration m_calibration;
    std::span<const float> m_centroids;
    std::span<const float> m_boundaries;
    unsigned m_zero_level = 0;
    /// Codes of blocks of 32 rows, interleaved: byte j of row 32k + r at
    /// 32 * code_bytes() * k + 32 * j + r. The last block may be partial.
    std::vector<std::uint8_t> m_codes;
    std::vector<float> m_scales;
    std::vector<std::uint64_t> m_ids;
    IdRowMap m_rows;
};

struct LoadedVectorIndex {
    VectorIndex index;
    /// Set when the newest commit was incomplete and an older one was used.
    std::optional<std::string> warning;
};

}  // namespace zorla::memory_index
