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
// Four bits per dimension rank coarsely: lexical vectors mix a few large
// values (words a memory repeats) with many small ones (words and pairs it
// uses once), and against one scale per row the small ones fall on a few
// levels only, so memories that differ by a word or two often swap places.
// The index therefore also keeps each row's exact values in sparse form
// (the non-zero dimensions, a few hundred of 1536 for a memory), and
// `search_exact` scores with them: through postings per dimension (the rows
// with a value there), so a query touches only the values of its own
// dimensions, which is less work than the quantised scan of every allowed
// row. The exact values are not part of `memory.kqx`; they travel in a file
// of their own (`serialize_exact_values`) or are given back by the caller
// (`restore_exact_values`).
//
// A VectorIndex is a value; it is not safe for concurrent use (the service
// uses it from its one thread).

#include <cstddef>
#include <cstdint>
#include <functional>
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

/// One non-zero value of a row's exact vector.
struct ExactValue {
    std::uint32_t dimension = 0;
    float value = 0.0F;
};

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

    /// The `k` best rows among the rows of `allowed` by the exact inner
    /// product of the query with each row's vector as it was added, summed
    /// in ascending dimension order in single precision: a row that shares
    /// no non-zero dimension with the query scores exactly 0. Best first,
    /// equal scores in ascending id order. Without exact values
    /// (`has_exact_values` false) this is `search`. Refuses what `search`
    /// refuses. The first exact search after the rows changed builds the
    /// postings (a pass over every exact value); later ones reuse them.
    Result<VectorSearchResult> search_exact(std::span<const float> query, std::size_t k,
                                            std::span<const std::uint64_t> allowed) const;

    /// Whether every row's exact values are held. True for an index built
    /// by `add`; false for one read by `load` that holds rows, until
    /// `load_exact_values` or `restore_exact_values` succeeds. Rows added to
    /// an index without exact values do not get them either.
    bool has_exact_values() const { return m_exact.rows() == m_ids.size(); }

    /// The exact non-zero values of the row of `id` in ascending dimension
    /// order, or nothing when the id or its exact values are not held.
    std::optional<std::vector<ExactValue>> exact_values(std::uint64_t id) const;

    /// The exact values of every row as a file of their own, in row order,
    /// tied to `binding` (a text the caller chooses, such as the digest of
    /// the `memory.kqx` these rows were saved with) and sealed with a file
    /// checksum. Nothing (an empty `out`) when the exact values are not held.
    void serialize_exact_values(std::string_view binding, std::string& out) const;

    /// Takes the exact values from `bytes` written by
    /// `serialize_exact_values` for this very index: the same geometry,
    /// `binding`, the same ids in the same row order, an intact checksum and
    /// well-formed rows. On an error the index is unchanged.
    Result<void> load_exact_values(std::string_view bytes, std::string_view binding);

    /// Gives every row its exact values: `vector_of(id, out)` writes the
    /// `dimensions` values of the row held under `id` into `out`. Refuses a
    /// value that is not finite; on an error the index is unchanged.
    Result<void> restore_exact_values(const std::function<void(std::uint64_t, std::span<float>)>& vector_of);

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

    struct Candidate {
        float score;
        std::uint64_t id;
        std::uint32_t row;
    };
    /// The `count` best allowed rows by quantised score, best first (equal
    /// scores in ascending id order). Refuses what `search` refuses.
    Result<std::vector<Candidate>> scan(std::span<const float> query, std::size_t count,
                                        std::span<const std::uint64_t> allowed) const;
    /// The exact values of the rows, in row order, in one arena: a row is
    /// a run of dimensions (ascending) and the values that go with them.
    /// Removing a row leaves its run behind as garbage until the arena is
    /// compacted; moving a row only moves its run's place and length.
    class ExactRows {
    public:
        struct Run {
            std::uint32_t first = 0;
            std::uint32_t count = 0;
        };
        std::size_t rows() const { return m_runs.size(); }
        /// Changes with every change of the rows.
        std::uint64_t version() const { return m_version; }
        const Run& run(std::size_t row) const { return m_runs[row]; }
        const std::uint16_t* dimensions() const { return m_dimensions.data(); }
        const float* values() const { return m_values.data(); }
        std::size_t value_count() const { return m_values.size() - m_garbage; }
        /// Appends a row of the non-zero values of `vector` (`length` values).
        void append(const float* vector, std::uint32_t length);
        /// Moves the last row into `row`'s place and drops the last.
        void remove(std::size_t row);
        void clear();
        void reserve(std::size_t rows);
        /// Replaces everything with rows given as runs over the arrays.
        void assign(std::vector<Run> runs, std::vector<std::uint16_t> dimensions, std::vector<float> values);

    private:
        void compact();
        std::vector<Run> m_runs;
        std::vector<std::uint16_t> m_dimensions;
        std::vector<float> m_values;
        std::size_t m_garbage = 0;
        std::uint64_t m_version = 0;
    };

    /// The exact values by dimension: dimension d's rows (ascending) and
    /// their values stand at `starts[d]` up to `starts[d + 1]`. Valid while
    /// `version` is that of the exact rows.
    struct Postings {
        std::optional<std::uint64_t> version;
        std::vector<std::uint32_t> starts;
        std::vector<std::uint32_t> rows;
        std::vector<float> values;
    };
    const Postings& postings() const;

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
    /// The exact values of each row: as many rows as `m_ids`, or none while
    /// they are not known (see `has_exact_values`).
    ExactRows m_exact;
    /// Derived from `m_exact` when an exact search needs it; the index is
    /// used from one thread, so building it from a const search is safe.
    mutable Postings m_postings;
    IdRowMap m_rows;
};

struct LoadedVectorIndex {
    VectorIndex index;
    /// Set when the newest commit was incomplete and an older one was used.
    std::optional<std::string> warning;
};

}  // namespace zorla::memory_index
