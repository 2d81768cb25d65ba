/*
 * Stores vectors as quantised rows scored by dot product. Each value is optionally calibrated per
 * dimension, divided by its row's largest magnitude and replaced by the index of the nearest fixed
 * level; 2-bit codes pack four dimensions per byte, 3- and 4-bit codes two. Rows live in blocks of
 * k_block_rows with their bytes interleaved, byte j of every row of a block side by side, and an
 * id-to-row map beside them. scan and search rank the allowed rows on these codes and keep the
 * best k in a heap. When exact values are kept, search_exact ranks on those instead, through
 * per-dimension postings rebuilt whenever the exact rows change.
 */
#include "memory_index/vector_index.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "memory_index/vector_index_parts.hpp"

namespace zorla::memory_index {

using namespace vector_index_parts;

namespace {

// ---- codebooks ----------------------------------------------------------------------

// Row values are divided by the row's largest magnitude, so they lie in
// [-1, 1]. Lexical vectors hold a few large values (frequent words) among
// many small ones (single words and pairs): the 4-bit levels are spaced
// so that both keep a useful share of precision, which measured best for
// ranking among the spacings tried (uniform, powers of two, geometric).
// Zero is a level of its own, so absent features stay exactly absent.
constexpr std::array<float, 4> k_centroids_2 = {-1.0F, 0.0F, 0.5F, 1.0F};
// 3-bit levels are still stored in 4-bit nibbles, as code_bytes shows.
constexpr std::array<float, 8> k_centroids_3 = {-1.0F, -0.5F, -0.2F, 0.0F, 0.08F, 0.2F, 0.5F, 1.0F};
constexpr std::array<float, 16> k_centroids_4 = {-1.0F, -0.75F, -0.55F, -0.4F, -0.27F, -0.16F, -0.07F, 0.0F,
                                                 0.03F, 0.07F,  0.16F,  0.27F, 0.4F,   0.55F,  0.75F,  1.0F};

// Boundary i is the midpoint of centroids i and i + 1: the 2-bit levels give -0.5, 0.25 and 0.75.
template <std::size_t L>
constexpr std::array<float, L - 1> midpoints(const std::array<float, L>& centroids) {
    std::array<float, L - 1> boundaries{};
    for (std::size_t i = 0; i + 1 < L; ++i) boundaries[i] = (centroids[i] + centroids[i + 1]) / 2.0F;
    return boundaries;
}

constexpr auto k_boundaries_2 = midpoints(k_centroids_2);
constexpr auto k_boundaries_3 = midpoints(k_centroids_3);
constexpr auto k_boundaries_4 = midpoints(k_centroids_4);

}  // namespace

// Empty offsets and scales together mean no calibration; otherwise each dimension needs a finite
// offset within k_max_scale and a positive scale no larger than it.
bool vector_index_parts::valid_calibration(const Calibration& calibration, std::uint32_t dimensions) {
    if (calibration.offsets.empty() && calibration.scales.empty()) return true;
    if (calibration.offsets.size() != dimensions || calibration.scales.size() != dimensions) return false;
    for (std::size_t d = 0; d < dimensions; ++d) {
        const float offset = calibration.offsets[d];
        const float scale = calibration.scales[d];
        if (!std::isfinite(offset) || std::fabs(offset) > k_max_scale) return false;
        if (!std::isfinite(scale) || !(scale > 0.0F) || scale > k_max_scale) return false;
    }
    return true;
}

// ---- the index ---------------------------------------------------------------------------

std::span<const float> VectorIndex::canonical_centroids(std::uint8_t bit_width) {
    // Widths other than 2, 3 and 4 give an empty span; create refuses those widths before using
    // it.
    switch (bit_width) {
    case 2: return k_centroids_2;
    case 3: return k_centroids_3;
    case 4: return k_centroids_4;
    default: return {};
    }
}

std::span<const float> VectorIndex::canonical_boundaries(std::uint8_t bit_width) {
    switch (bit_width) {
    case 2: return k_boundaries_2;
    case 3: return k_boundaries_3;
    case 4: return k_boundaries_4;
    default: return {};
    }
}

Result<VectorIndex> VectorIndex::create(std::uint32_t dimensions, std::uint8_t bit_width, Calibration calibration) {
    if (bit_width < 2 || bit_width > 4) return refused("bit width must be 2, 3 or 4");
    // A dimension count of 0 passes these checks; add then refuses any rows for it.
    if (dimensions % 8 != 0 || dimensions > k_max_dimensions) {
        return refused("dimensions must be a multiple of 8 up to 16384");
    }
    if (!valid_calibration(calibration, dimensions)) {
        return refused("calibration must hold one finite offset and one positive scale per dimension");
    }
    VectorIndex index;
    index.m_dimensions = dimensions;
    index.m_bit_width = bit_width;
    index.m_calibration = std::move(calibration);
    index.m_centroids = canonical_centroids(bit_width);
    index.m_boundaries = canonical_boundaries(bit_width);
    // The zero level is the number of boundaries below 0, which is the index of centroid 0.0: for
    // 2 bits, lower_bound on {-0.5, 0.25, 0.75} lands on 0.25, giving level 1.
    index.m_zero_level = static_cast<unsigned>(
        std::lower_bound(index.m_boundaries.begin(), index.m_boundaries.end(), 0.0F) - index.m_boundaries.begin());
    return index;
}

// 1024 dimensions take 256 bytes at 2 bits and 512 at 3 or 4.
std::size_t VectorIndex::code_bytes() const { return m_bit_width == 2 ? m_dimensions / 4 : m_dimensions / 2; }

bool VectorIndex::contains(std::uint64_t id) const { return m_rows.find(id).has_value(); }

// Dimension d of a 2-bit code sits in byte d / 4, with the first dimension in the top two bits; in
// a wider code it sits in byte d / 2, even dimensions in the high nibble. stride is the distance
// between a row's bytes, k_block_rows inside a block.
unsigned VectorIndex::level_at(const std::uint8_t* code, std::size_t stride, std::uint32_t d) const {
    if (m_bit_width == 2) return (code[stride * (d / 4)] >> (6 - 2 * (d % 4))) & 0x3U;
    return (code[stride * (d / 2)] >> ((d % 2) != 0 ? 0 : 4)) & 0xFU;
}

Result<void> VectorIndex::quantise(const float* vector, std::uint8_t* code, float& scale) const {
    const bool calibrated = !m_calibration.scales.empty();
    // Values are derived in place of the vector only when calibrated.
    std::vector<float> derived;
    const float* values = vector;
    if (calibrated) {
        derived.resize(m_dimensions);
        for (std::uint32_t d = 0; d < m_dimensions; ++d) {
            if (!std::isfinite(vector[d])) return refused("vector holds a value that is not finite");
            // Calibrated values become (value - offset) / scale per dimension, after a finiteness
            // check on the raw value.
            derived[d] = (vector[d] - m_calibration.offsets[d]) / m_calibration.scales[d];
        }
        values = derived.data();
    }
    float largest = 0.0F;
    bool finite = true;
    for (std::uint32_t d = 0; d < m_dimensions; ++d) {
        finite = finite && std::isfinite(values[d]);
        largest = std::max(largest, std::fabs(values[d]));
    }
    // Non-finite values and magnitudes above k_max_scale are refused before any byte of the code
    // is written.
    if (!finite) return refused("vector holds a value that is not finite");
    if (largest > k_max_scale) return refused("vector magnitude exceeds the storable range");
    // The row's largest magnitude becomes its scale, so the scaled values lie in [-1, 1]; an
    // all-zero vector keeps scale 0 and all zero levels.
    scale = largest;
    // Every dimension starts at the zero level; lexical vectors are sparse,
    // so only their few non-zero values need a level of their own.
    const unsigned z = m_zero_level;
    const auto fill = static_cast<std::uint8_t>(m_bit_width == 2 ? (z << 6 | z << 4 | z << 2 | z) : (z << 4 | z));
    std::memset(code, fill, code_bytes());
    if (largest == 0.0F) return {};
    const float inverse = 1.0F / largest;
    for (std::uint32_t d = 0; d < m_dimensions; ++d) {
        // Zero, including negative zero, keeps the zero level set by the fill.
        if (values[d] == 0.0F) continue;
        const float x = values[d] * inverse;
        // The number of boundaries below x, without branches to mispredict.
        unsigned level = 0;
        // The comparison is strict, so a value exactly on a boundary takes the lower level: at 2
        // bits, x = 0.3 passes -0.5 and 0.25, giving level 2 and centroid 0.5.
        for (const float boundary : m_boundaries) level += boundary < x ? 1U : 0U;
        const unsigned shift = m_bit_width == 2 ? 6 - 2 * (d % 4) : ((d % 2) != 0 ? 0 : 4);
        const unsigned mask = m_bit_width == 2 ? 0x3U : 0xFU;
        std::uint8_t& byte = code[m_bit_width == 2 ? d / 4 : d / 2];
        // Clears the dimension's bits before setting them, since the fill put the zero level
        // there.
        byte = static_cast<std::uint8_t>((byte & ~(mask << shift)) | level << shift);
    }
    return {};
}

void VectorIndex::reserve(std::size_t rows) {
    // Code bytes are reserved in whole blocks, the row count rounded up to a multiple of
    // k_block_rows.
    m_codes.reserve((rows + k_block_rows - 1) / k_block_rows * block_code_bytes());
    m_scales.reserve(rows);
    m_ids.reserve(rows);
    m_rows.reserve(rows);
    if (has_exact_values()) m_exact.reserve(rows);
}

void VectorIndex::ensure_blocks(std::size_t rows) {
    // Growing zero-fills the new blocks; shrinking drops a block once no row uses it.
    const std::size_t blocks = (rows + k_block_rows - 1) / k_block_rows;
    m_codes.resize(blocks * block_code_bytes());
}

void VectorIndex::put_row(std::size_t row, const std::uint8_t* code, float scale, std::uint64_t id) {
    // Byte j of the row in lane l goes to block[k_block_rows * j + l], so a block holds byte j of
    // all its rows in one run that scan reads in a single pass.
    std::uint8_t* block = m_codes.data() + (row / k_block_rows) * block_code_bytes();
    const std::size_t lane = row % k_block_rows;
    for (std::size_t j = 0; j < code_bytes(); ++j) block[k_block_rows * j + lane] = code[j];
    m_scales[row] = scale;
    m_ids[row] = id;
}

void VectorIndex::get_code(std::size_t row, std::uint8_t* code) const {
    const std::uint8_t* block = m_codes.data() + (row / k_block_rows) * block_code_bytes();
    const std::size_t lane = row % k_block_rows;
    for (std::size_t j = 0; j < code_bytes(); ++j) code[j] = block[k_block_rows * j + lane];
}

Result<void> VectorIndex::add(std::span<const float> vectors, std::span<const std::uint64_t> ids) {
    // All checks come before any change, and the codes are made in temporaries first, so a refused
    // batch leaves the index as it was.
    if (vectors.size() != ids.size() * m_dimensions) {
        return refused("expected " + std::to_string(ids.size()) + " vectors of " + std::to_string(m_dimensions) +
                       " values, got " + std::to_string(vectors.size()) + " values");
    }
    if (m_dimensions == 0 && !ids.empty()) return refused("an index without dimensions holds no rows");
    // Row numbers are stored as 32-bit values, and the row count is held to half their range.
    if (m_ids.size() + ids.size() > std::numeric_limits<std::uint32_t>::max() / 2) {
        return refused("index is full");
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // An id is refused if the index holds it or an earlier id of the same batch repeats it;
        // the batch check is quadratic in the batch size.
        if (contains(ids[i]) || std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(i), ids[i]) !=
                                    ids.begin() + static_cast<std::ptrdiff_t>(i)) {
            return refused("id " + std::to_string(ids[i]) + " is already in the index");
        }
    }
    const std::size_t c = code_bytes();
    std::vector<std::uint8_t> codes(ids.size() * c);
    std::vector<float> scales(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto done = quantise(vectors.data() + i * m_dimensions, codes.data() + i * c, scales[i]);
        if (!done.ok()) return done;
    }
    const bool keep_exact = has_exact_values();
    const std::size_t first = m_ids.size();
    ensure_blocks(first + ids.size());
    m_scales.resize(first + ids.size());
    m_ids.resize(first + ids.size());
    m_rows.reserve(first + ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        put_row(first + i, codes.data() + i * c, scales[i], ids[i]);
        m_rows.assign(ids[i], static_cast<std::uint32_t>(first + i));
    }
    // Exact values are appended in batch order, the same order as the new rows.
    if (keep_exact) {
        for (std::size_t i = 0; i < ids.size(); ++i) m_exact.append(vectors.data() + i * m_dimensions, m_dimensions);
    }
    return {};
}

// Removes by moving the last row into the freed one, so rows do not keep the order in which they
// were added.
bool VectorIndex::remove(std::uint64_t id) {
    const auto found = m_rows.find(id);
    if (!found) return false;
    const std::size_t row = *found;
    const std::size_t last = m_ids.size() - 1;
    m_rows.erase(id);
    if (has_exact_values()) m_exact.remove(row);
    if (row != last) {
        std::vector<std::uint8_t> code(code_bytes());
        get_code(last, code.data());
        put_row(row, code.data(), m_scales[last], m_ids[last]);
        // The moved row's id now maps to its new row number.
        m_rows.assign(m_ids[row], static_cast<std::uint32_t>(row));
    }
    m_scales.pop_back();
    m_ids.pop_back();
    ensure_blocks(m_ids.size());
    // A later row of the last block stays zero, so a partial block never
    // holds stale codes.
    if (m_ids.size() % k_block_rows != 0) {
        std::uint8_t* block = m_codes.data() + (m_ids.size() / k_block_rows) * block_code_bytes();
        const std::size_t lane = m_ids.size() % k_block_rows;
        for (std::size_t j = 0; j < code_bytes(); ++j) block[k_block_rows * j + lane] = 0;
    }
    return true;
}

// Gives back an approximation: each value is its level's centroid times the row scale, with any
// calibration undone as offset + scale × value.
std::optional<std::vector<float>> VectorIndex::reconstruct(std::uint64_t id) const {
    const auto found = m_rows.find(id);
    if (!found) return std::nullopt;
    const std::size_t row = *found;
    const std::uint8_t* block = m_codes.data() + (row / k_block_rows) * block_code_bytes() + row % k_block_rows;
    std::vector<float> values(m_dimensions);
    for (std::uint32_t d = 0; d < m_dimensions; ++d) {
        float value = m_centroids[level_at(block, k_block_rows, d)] * m_scales[row];
        if (!m_calibration.scales.empty()) value = m_calibration.offsets[d] + m_calibration.scales[d] * value;
        values[d] = value;
    }
    return values;
}

Result<std::vector<VectorIndex::Candidate>> VectorIndex::scan(std::span<const float> query, std::size_t k,
                                                             std::span<const std::uint64_t> allowed) const {
    // These refusals also serve search_exact, which calls with k 0 to run only them.
    if (query.size() != m_dimensions) {
        return refused("query has " + std::to_string(query.size()) + " values, expected " +
                       std::to_string(m_dimensions));
    }
    for (const float value : query) {
        if (!std::isfinite(value)) return refused("query holds a value that is not finite");
    }
    std::vector<Candidate> heap;
    if (k == 0 || m_ids.empty()) return heap;

    // One lookup table per non-zero query dimension: the query value times
    // each centroid, so a row's sum is one table read per dimension.
    struct Term {
        std::size_t byte;
        unsigned shift;
        std::array<float, 16> table;
    };
    const bool calibrated = !m_calibration.scales.empty();
    const unsigned mask = m_bit_width == 2 ? 0x3U : 0xFU;
    std::vector<Term> terms;
    float constant = 0.0F;
    for (std::uint32_t d = 0; d < m_dimensions; ++d) {
        if (query[d] == 0.0F) continue;
        Term term{};
        term.byte = m_bit_width == 2 ? d / 4 : d / 2;
        term.shift = m_bit_width == 2 ? 6 - 2 * (d % 4) : ((d % 2) != 0 ? 0 : 4);
        // With calibration a row value is offset + s × c × rowscale, so the dot product splits
        // into Σ q × offset, the same for every row, plus rowscale × Σ (q × s) × c; the weight
        // folds s into the table and constant collects the first sum.
        const float weight = calibrated ? query[d] * m_calibration.scales[d] : query[d];
        // Only the first 4, 8 or 16 entries are filled, one per level of the width.
        for (std::size_t level = 0; level < m_centroids.size(); ++level) term.table[level] = weight * m_centroids[level];
        if (calibrated) constant += query[d] * m_calibration.offsets[d];
        terms.push_back(term);
    }

    // The allowed rows as one bit per row of each block; repeats and ids
    // not held fall away here.
    const std::size_t blocks = (m_ids.size() + k_block_rows - 1) / k_block_rows;
    // Row r of block b is bit r of masks[b]; blocks with no bit set are skipped by the scan.
    std::vector<std::uint32_t> masks(blocks, 0);
    constexpr std::size_t k_ahead = 8;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
        // The id-to-row map is prefetched 8 ids ahead of the lookup.
        if (i + k_ahead < allowed.size()) m_rows.prefetch(allowed[i + k_ahead]);
        if (const auto row = m_rows.find(allowed[i])) masks[*row / k_block_rows] |= 1U << (*row % k_block_rows);
    }

    // Orders the better candidate first: higher score, then lower id.
    const auto better = [](const Candidate& a, const Candidate& b) {
        return a.score > b.score || (a.score == b.score && a.id < b.id);
    };
    heap.reserve(std::min(k, allowed.size()) + 1);
    // Under better, heap.front() is the worst candidate kept; a new one replaces it only when
    // better, so the heap always holds the best k seen so far.
    const auto offer = [&](float score, std::size_t row) {
        const Candidate candidate{score, m_ids[row], static_cast<std::uint32_t>(row)};
        if (heap.size() < k) {
            heap.push_back(candidate);
            std::push_heap(heap.begin(), heap.end(), better);
        } else if (better(candidate, heap.front())) {
            std::pop_heap(heap.begin(), heap.end(), better);
            heap.back() = candidate;
            std::push_heap(heap.begin(), heap.end(), better);
        }
    };

    const std::size_t stride = block_code_bytes();
    for (std::size_t b = 0; b < blocks; ++b) {
        std::uint32_t lanes = masks[b];
        if (lanes == 0) continue;
        const std::uint8_t* block = m_codes.data() + b * stride;
        const std::size_t base = b * k_block_rows;
        // With more than 8 allowed rows the whole block is summed column by column; with fewer,
        // each row is summed alone. Both add the terms in the same order, so the scores agree.
        if (std::popcount(lanes) > 8) {
            std::array<float, k_block_rows> sums{};
            for (const Term& term : terms) {
                const std::uint8_t* bytes = block + k_block_rows * term.byte;
                for (std::size_t r = 0; r < k_block_rows; ++r) sums[r] += term.table[(bytes[r] >> term.shift) & mask];
            }
            while (lanes != 0) {
                const auto r = static_cast<std::size_t>(std::countr_zero(lanes));
                lanes &= lanes - 1;
                // Score = sum × row scale + constant, following the split above.
                offer(sums[r] * m_scales[base + r] + constant, base + r);
            }
        } else {
            while (lanes != 0) {
                const auto r = static_cast<std::size_t>(std::countr_zero(lanes));
                lanes &= lanes - 1;
                float sum = 0.0F;
                for (const Term& term : terms) {
                    sum += term.table[(block[k_block_rows * term.byte + r] >> term.shift) & mask];
                }
                offer(sum * m_scales[base + r] + constant, base + r);
            }
        }
    }

    // Sorting the heap under better leaves the best first, with ties broken by lower id.
    std::sort_heap(heap.begin(), heap.end(), better);
    return heap;
}

Result<VectorSearchResult> VectorIndex::search(std::span<const float> query, std::size_t k,
                                               std::span<const std::uint64_t> allowed) const {
    auto found = scan(query, k, allowed);
    if (!found.ok()) return std::move(found).error();
    VectorSearchResult result;
    // One query gives one row of width results.
    result.rows = 1;
    result.width = found->size();
    result.ids.reserve(found->size());
    result.scores.reserve(found->size());
    for (const Candidate& candidate : *found) {
        result.ids.push_back(candidate.id);
        result.scores.push_back(candidate.score);
    }
    return result;
}

const VectorIndex::Postings& VectorIndex::postings() const {
    // The postings are reused until the version of the exact rows changes.
    if (m_postings.version == m_exact.version()) return m_postings;
    Postings built;
    built.starts.assign(static_cast<std::size_t>(m_dimensions) + 1, 0);
    const std::size_t rows = m_exact.rows();
    for (std::size_t row = 0; row < rows; ++row) {
        const ExactRows::Run run = m_exact.run(row);
        const std::uint16_t* dimensions = m_exact.dimensions() + run.first;
        // Counting pass: each value adds one to starts[d + 1], and the prefix sums below turn the
        // counts into offsets. Row 0 with dimension 1 and row 1 with dimensions 1 and 3, over 4
        // dimensions, give starts [0, 0, 2, 2, 3].
        for (std::uint32_t i = 0; i < run.count; ++i) ++built.starts[dimensions[i] + 1];
    }
    for (std::size_t d = 0; d < m_dimensions; ++d) built.starts[d + 1] += built.starts[d];
    built.rows.resize(built.starts.back());
    built.values.resize(built.starts.back());
    // next[d] is the next free place of dimension d, moved on as each value is placed.
    std::vector<std::uint32_t> next(built.starts.begin(), built.starts.end() - 1);
    // Rows in ascending order, so each dimension's rows come out ascending.
    for (std::size_t row = 0; row < rows; ++row) {
        const ExactRows::Run run = m_exact.run(row);
        const std::uint16_t* dimensions = m_exact.dimensions() + run.first;
        const float* values = m_exact.values() + run.first;
        for (std::uint32_t i = 0; i < run.count; ++i) {
            const std::uint32_t at = next[dimensions[i]]++;
            built.rows[at] = static_cast<std::uint32_t>(row);
            built.values[at] = values[i];
        }
    }
    built.version = m_exact.version();
    m_postings = std::move(built);
    return m_postings;
}

Result<VectorSearchResult> VectorIndex::search_exact(std::span<const float> query, std::size_t k,
                                                     std::span<const std::uint64_t> allowed) const {
    // Without exact values this falls back to the quantised search.
    if (!has_exact_values()) return search(query, k, allowed);
    // The same refusals as the quantised search, without its scan.
    if (auto checked = scan(query, 0, allowed); !checked.ok()) return std::move(checked).error();
    VectorSearchResult result;
    result.rows = 1;
    // An empty result keeps rows 1 and width 0.
    if (k == 0 || m_ids.empty()) return result;

    // Every row's sum gets the products of the query's non-zero dimensions
    // in ascending dimension order, the order a per-row sum over the row's
    // own values would take (a product with a zero query value adds
    // nothing), so a score does not depend on how it was reached.
    const Postings& by_dimension = postings();
    // Sums are kept for every row, allowed or not, since postings are grouped by dimension, not by
    // row.
    std::vector<float> sums(m_ids.size(), 0.0F);
    for (std::uint32_t d = 0; d < m_dimensions; ++d) {
        const float weight = query[d];
        if (weight == 0.0F) continue;
        const std::uint32_t end = by_dimension.starts[d + 1];
        for (std::uint32_t at = by_dimension.starts[d]; at < end; ++at) {
            sums[by_dimension.rows[at]] += weight * by_dimension.values[at];
        }
    }

    // The allowed rows, each once; ids not held fall away.
    std::vector<std::uint64_t> seen((m_ids.size() + 63) / 64, 0);
    std::vector<Candidate> candidates;
    candidates.reserve(std::min(allowed.size(), m_ids.size()));
    for (const std::uint64_t id : allowed) {
        const auto row = m_rows.find(id);
        if (!row) continue;
        std::uint64_t& word = seen[*row / 64];
        const std::uint64_t bit = std::uint64_t{1} << (*row % 64);
        if ((word & bit) != 0) continue;
        word |= bit;
        candidates.push_back(Candidate{sums[*row], id, static_cast<std::uint32_t>(*row)});
    }
    const auto better = [](const Candidate& a, const Candidate& b) {
        return a.score > b.score || (a.score == b.score && a.id < b.id);
    };
    // Only the best width candidates are sorted, in the same order as scan: higher score, then
    // lower id.
    const std::size_t width = std::min(k, candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(width), candidates.end(),
                      better);
    result.width = width;
    result.ids.reserve(width);
    result.scores.reserve(width);
    for (std::size_t i = 0; i < width; ++i) {
        result.ids.push_back(candidates[i].id);
        result.scores.push_back(candidates[i].score);
    }
    return result;
}

}  // namespace zorla::memory_index
