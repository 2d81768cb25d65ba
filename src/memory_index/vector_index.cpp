#include "memory_index/vector_index.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "memory_index/crc32c.hpp"
#include "platform/memory_advice.hpp"

namespace zorla::memory_index {

namespace {

// ---- codebooks ----------------------------------------------------------------------

// Row values are divided by the row's largest magnitude, so they lie in
// [-1, 1]. Lexical vectors hold a few large values (frequent words) among
// many small ones (single words and pairs): the 4-bit levels are spaced
// so that both keep a useful share of precision, which measured best for
// ranking among the spacings tried (uniform, powers of two, geometric).
// Zero is a level of its own, so absent features stay exactly absent.
constexpr std::array<float, 4> k_centroids_2 = {-1.0F, 0.0F, 0.5F, 1.0F};
constexpr std::array<float, 8> k_centroids_3 = {-1.0F, -0.5F, -0.2F, 0.0F, 0.08F, 0.2F, 0.5F, 1.0F};
constexpr std::array<float, 16> k_centroids_4 = {-1.0F, -0.75F, -0.55F, -0.4F, -0.27F, -0.16F, -0.07F, 0.0F,
                                                 0.03F, 0.07F,  0.16F,  0.27F, 0.4F,   0.55F,  0.75F,  1.0F};

template <std::size_t L>
constexpr std::array<float, L - 1> midpoints(const std::array<float, L>& centroids) {
    std::array<float, L - 1> boundaries{};
    for (std::size_t i = 0; i + 1 < L; ++i) boundaries[i] = (centroids[i] + centroids[i + 1]) / 2.0F;
    return boundaries;
}

constexpr auto k_boundaries_2 = midpoints(k_centroids_2);
constexpr auto k_boundaries_3 = midpoints(k_centroids_3);
constexpr auto k_boundaries_4 = midpoints(k_centroids_4);

// ---- file layout ------------------------------------------------------------------------

constexpr unsigned char k_magic[4] = {0x4B, 0x51, 0x38, 0x00};
constexpr std::uint8_t k_revision = 1;
constexpr std::uint8_t k_kind_with_ids = 1;
constexpr std::uint8_t k_layout_interleaved = 0;
constexpr std::uint8_t k_layout_bit_planes = 1;
constexpr std::uint32_t k_commit_capacity = 1024;
constexpr std::uint32_t k_max_dimensions = 16384;
constexpr std::size_t k_block_rows = 32;
constexpr std::size_t k_id_bytes = 8;

/// Sizes of the file's parts for one geometry (rows always carry ids).
struct Geometry {
    std::uint8_t bit_width = 0;
    std::uint32_t dimensions = 0;
    std::uint32_t calibration = 0;

    std::size_t levels() const { return std::size_t{1} << bit_width; }
    std::size_t code() const { return bit_width == 2 ? dimensions / 4 : dimensions / 2; }
    std::size_t superblock() const { return 28 + 8 * levels() + 8 * std::size_t{calibration}; }
    std::size_t slot() const { return 14500 + 1055 * (code() + k_id_bytes); }
    std::size_t block() const { return k_block_rows * code() + 128 + 256; }
    std::size_t row() const { return code() + 4 + k_id_bytes; }
};

void put_u32(std::string& out, std::uint32_t value) {
    for (int b = 0; b < 4; ++b) out += static_cast<char>((value >> (8 * b)) & 0xFFU);
}
void put_u64(std::string& out, std::uint64_t value) {
    for (int b = 0; b < 8; ++b) out += static_cast<char>((value >> (8 * b)) & 0xFFU);
}
void put_f32(std::string& out, float value) { put_u32(out, std::bit_cast<std::uint32_t>(value)); }

std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int b = 3; b >= 0; --b) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(b)]);
    return value;
}
std::uint64_t get_u64(std::string_view bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (int b = 7; b >= 0; --b) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(b)]);
    return value;
}
float get_f32(std::string_view bytes, std::size_t at) { return std::bit_cast<float>(get_u32(bytes, at)); }

bool valid_row_scale(float scale) { return std::isfinite(scale) && !(scale < 0.0F) && scale <= k_max_scale; }

bool valid_calibration(const Calibration& calibration, std::uint32_t dimensions) {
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

Error refused(std::string text) { return Error::message(std::move(text)); }

/// One row as the commit header carries it.
struct HeaderRow {
    std::size_t at = 0;  ///< offset of its code in the file
    float scale = 0.0F;
    std::uint64_t id = 0;
};

struct PendingEntry {
    std::uint32_t block = 0;
    std::uint8_t row = 0;
    HeaderRow data;
};

/// A commit slot that passed the validity checks.
struct Commit {
    std::uint64_t generation = 0;
    std::uint64_t rows = 0;
    std::vector<HeaderRow> tail;
    std::vector<PendingEntry> pending;
    std::vector<std::uint32_t> touched;
    std::uint32_t appended_first = 0;
    std::uint32_t appended_end = 0;
    std::uint32_t data_checksum = 0;
};

/// Parses and checks slot `index`; nothing when it is not valid.
std::optional<Commit> read_commit(std::string_view file, const Geometry& g, std::size_t index) {
    const std::size_t start = g.superblock() + index * g.slot();
    const std::size_t data_start = g.superblock() + 2 * g.slot();
    if (file.size() < data_start) return std::nullopt;
    const std::string_view slot = file.substr(start, g.slot());
    Commit commit;
    commit.generation = get_u64(slot, 0);
    if ((commit.generation & 1U) != index) return std::nullopt;
    commit.rows = get_u64(slot, 8);
    const std::uint64_t full_blocks = commit.rows / k_block_rows;
    if (full_blocks > (file.size() - data_start) / g.block()) return std::nullopt;
    const std::size_t tail_rows = static_cast<std::size_t>(commit.rows % k_block_rows);

    std::size_t at = 16;
    auto fits = [&](std::size_t bytes) { return bytes <= slot.size() && at <= slot.size() - bytes; };
    auto take_row = [&](HeaderRow& row) {
        row.at = start + at;
        row.scale = get_f32(slot, at + g.code());
        row.id = get_u64(slot, at + g.code() + 4);
        at += g.row();
    };
    if (!fits(tail_rows * g.row())) return std::nullopt;
    commit.tail.resize(tail_rows);
    for (auto& row : commit.tail) take_row(row);

    if (!fits(4)) return std::nullopt;
    const std::uint32_t operations = get_u32(slot, at);
    at += 4;
    if (operations > k_commit_capacity) return std::nullopt;
    for (std::uint32_t op = 0; op < operations; ++op) {
        if (!fits(5)) return std::nullopt;
        const std::uint32_t block = get_u32(slot, at);
        const std::uint8_t entries = static_cast<std::uint8_t>(slot[at + 4]);
        at += 5;
        if (block >= full_blocks) return std::nullopt;
        for (std::uint8_t e = 0; e < entries; ++e) {
            if (!fits(1 + g.row())) return std::nullopt;
            PendingEntry entry;
            entry.block = block;
            entry.row = static_cast<std::uint8_t>(slot[at]);
            at += 1;
            if (entry.row >= k_block_rows) return std::nullopt;
            take_row(entry.data);
            commit.pending.push_back(entry);
        }
    }

    if (!fits(4)) return std::nullopt;
    const std::uint32_t touched = get_u32(slot, at);
    at += 4;
    if (touched > k_commit_capacity || !fits(4 * std::size_t{touched})) return std::nullopt;
    for (std::uint32_t t = 0; t < touched; ++t, at += 4) commit.touched.push_back(get_u32(slot, at));

    if (!fits(16)) return std::nullopt;
    commit.appended_first = get_u32(slot, at);
    commit.appended_end = get_u32(slot, at + 4);
    commit.data_checksum = get_u32(slot, at + 8);
    const std::uint32_t header_checksum = get_u32(slot, at + 12);
    if (file_checksum(slot.substr(0, at + 12)) != header_checksum) return std::nullopt;
    return commit;
}

/// Whether the commit's data checksum matches the blocks in the file.
bool data_checksum_matches(std::string_view file, const Geometry& g, const Commit& commit) {
    const std::size_t data_start = g.superblock() + 2 * g.slot();
    const std::size_t blocks_in_file = (file.size() - data_start) / g.block();
    std::string covered;
    put_u64(covered, commit.generation);
    auto add_block = [&](std::uint32_t block) {
        if (block >= blocks_in_file) return false;
        put_u32(covered, block);
        covered.append(file.substr(data_start + block * g.block(), g.block()));
        return true;
    };
    for (const std::uint32_t block : commit.touched) {
        if (!add_block(block)) return false;
    }
    if (commit.appended_first > commit.appended_end) return false;
    for (std::uint32_t block = commit.appended_first; block < commit.appended_end; ++block) {
        if (!add_block(block)) return false;
    }
    return file_checksum(covered) == commit.data_checksum;
}

/// Gives `values` room for `count` elements on memory the kernel is asked
/// to back with huge pages (see `platform::advise_huge_pages`): the codes
/// and exact values of a loaded index are tens of megabytes filled at once,
/// and a page fault for each 4 KiB of them is most of the cost of a start.
template <class T>
void reserve_on_huge_pages(std::vector<T>& values, std::size_t count) {
    values.reserve(count);
    platform::advise_huge_pages(values.data(), values.capacity() * sizeof(T));
}

}  // namespace

// ---- IdRowMap -------------------------------------------------------------------------

std::size_t VectorIndex::IdRowMap::home(std::uint64_t id) const {
    return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ULL) >> m_shift);
}

void VectorIndex::IdRowMap::prefetch(std::uint64_t id) const {
    if (m_count != 0) __builtin_prefetch(&m_slots[home(id)]);
}

std::optional<std::uint32_t> VectorIndex::IdRowMap::find(std::uint64_t id) const {
    if (m_count == 0) return std::nullopt;
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = home(id);; i = (i + 1) & mask) {
        const Slot& slot = m_slots[i];
        if (slot.row == k_empty) return std::nullopt;
        if (slot.id == id) return slot.row;
    }
}

void VectorIndex::IdRowMap::grow(std::size_t slot_count) {
    std::vector<Slot> old = std::move(m_slots);
    m_slots.assign(slot_count, Slot{});
    m_shift = 64U - static_cast<unsigned>(std::countr_zero(slot_count));
    m_count = 0;
    for (const Slot& slot : old) {
        if (slot.row != k_empty) assign(slot.id, slot.row);
    }
}

void VectorIndex::IdRowMap::reserve(std::size_t count) {
    std::size_t wanted = 16;
    while (wanted / 4 * 3 < count) wanted *= 2;
    if (wanted > m_slots.size()) grow(wanted);
}

void VectorIndex::IdRowMap::assign(std::uint64_t id, std::uint32_t row) {
    if ((m_count + 1) > m_slots.size() / 4 * 3) grow(std::max<std::size_t>(16, m_slots.size() * 2));
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = home(id);; i = (i + 1) & mask) {
        Slot& slot = m_slots[i];
        if (slot.row == k_empty) {
            slot = Slot{id, row};
            ++m_count;
            return;
        }
        if (slot.id == id) {
            slot.row = row;
            return;
        }
    }
}

void VectorIndex::IdRowMap::erase(std::uint64_t id) {
    if (m_count == 0) return;
    const std::size_t mask = m_slots.size() - 1;
    std::size_t i = home(id);
    for (;; i = (i + 1) & mask) {
        if (m_slots[i].row == k_empty) return;
        if (m_slots[i].id == id) break;
    }
    // Backward shift: pull later members of the probe run into the hole so
    // that every lookup still meets its key before an empty slot.
    std::size_t hole = i;
    for (std::size_t j = (hole + 1) & mask; m_slots[j].row != k_empty; j = (j + 1) & mask) {
        const std::size_t wanted = home(m_slots[j].id);
        const bool between = hole <= j ? (hole < wanted && wanted <= j) : (hole < wanted || wanted <= j);
        if (!between) {
            m_slots[hole] = m_slots[j];
            hole = j;
        }
    }
    m_slots[hole] = Slot{};
    --m_count;
}

void VectorIndex::IdRowMap::clear() {
    m_slots.clear();
    m_count = 0;
    m_shift = 64;
}

// ---- the index ---------------------------------------------------------------------------

std::span<const float> VectorIndex::canonical_centroids(std::uint8_t bit_width) {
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
    index.m_zero_level = static_cast<unsigned>(
        std::lower_bound(index.m_boundaries.begin(), index.m_boundaries.end(), 0.0F) - index.m_boundaries.begin());
    return index;
}

std::size_t VectorIndex::code_bytes() const { return m_bit_width == 2 ? m_dimensions / 4 : m_dimensions / 2; }

bool VectorIndex::contains(std::uint64_t id) const { return m_rows.find(id).has_value(); }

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
    if (!finite) return refused("vector holds a value that is not finite");
    if (largest > k_max_scale) return refused("vector magnitude exceeds the storable range");
    scale = largest;
    // Every dimension starts at the zero level; lexical vectors are sparse,
    // so only their few non-zero values need a level of their own.
    const unsigned z = m_zero_level;
    const auto fill = static_cast<std::uint8_t>(m_bit_width == 2 ? (z << 6 | z << 4 | z << 2 | z) : (z << 4 | z));
    std::memset(code, fill, code_bytes());
    if (largest == 0.0F) return {};
    const float inverse = 1.0F / largest;
    for (std::uint32_t d = 0; d < m_dimensions; ++d) {
        if (values[d] == 0.0F) continue;
        const float x = values[d] * inverse;
        // The number of boundaries below x, without branches to mispredict.
        unsigned level = 0;
        for (const float boundary : m_boundaries) level += boundary < x ? 1U : 0U;
        const unsigned shift = m_bit_width == 2 ? 6 - 2 * (d % 4) : ((d % 2) != 0 ? 0 : 4);
        const unsigned mask = m_bit_width == 2 ? 0x3U : 0xFU;
        std::uint8_t& byte = code[m_bit_width == 2 ? d / 4 : d / 2];
        byte = static_cast<std::uint8_t>((byte & ~(mask << shift)) | level << shift);
    }
    return {};
}

void VectorIndex::reserve(std::size_t rows) {
    m_codes.reserve((rows + k_block_rows - 1) / k_block_rows * block_code_bytes());
    m_scales.reserve(rows);
    m_ids.reserve(rows);
    m_rows.reserve(rows);
    if (has_exact_values()) m_exact.reserve(rows);
}

void VectorIndex::ensure_blocks(std::size_t rows) {
    const std::size_t blocks = (rows + k_block_rows - 1) / k_block_rows;
    m_codes.resize(blocks * block_code_bytes());
}

void VectorIndex::put_row(std::size_t row, const std::uint8_t* code, float scale, std::uint64_t id) {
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
    if (vectors.size() != ids.size() * m_dimensions) {
        return refused("expected " + std::to_string(ids.size()) + " vectors of " + std::to_string(m_dimensions) +
                       " values, got " + std::to_string(vectors.size()) + " values");
    }
    if (m_dimensions == 0 && !ids.empty()) return refused("an index without dimensions holds no rows");
    if (m_ids.size() + ids.size() > std::numeric_limits<std::uint32_t>::max() / 2) {
        return refused("index is full");
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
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
    if (keep_exact) {
        for (std::size_t i = 0; i < ids.size(); ++i) m_exact.append(vectors.data() + i * m_dimensions, m_dimensions);
    }
    return {};
}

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
        const float weight = calibrated ? query[d] * m_calibration.scales[d] : query[d];
        for (std::size_t level = 0; level < m_centroids.size(); ++level) term.table[level] = weight * m_centroids[level];
        if (calibrated) constant += query[d] * m_calibration.offsets[d];
        terms.push_back(term);
    }

    // The allowed rows as one bit per row of each block; repeats and ids
    // not held fall away here.
    const std::size_t blocks = (m_ids.size() + k_block_rows - 1) / k_block_rows;
    std::vector<std::uint32_t> masks(blocks, 0);
    constexpr std::size_t k_ahead = 8;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
        if (i + k_ahead < allowed.size()) m_rows.prefetch(allowed[i + k_ahead]);
        if (const auto row = m_rows.find(allowed[i])) masks[*row / k_block_rows] |= 1U << (*row % k_block_rows);
    }

    // Orders the better candidate first: higher score, then lower id.
    const auto better = [](const Candidate& a, const Candidate& b) {
        return a.score > b.score || (a.score == b.score && a.id < b.id);
    };
    heap.reserve(std::min(k, allowed.size()) + 1);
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
        if (std::popcount(lanes) > 8) {
            std::array<float, k_block_rows> sums{};
            for (const Term& term : terms) {
                const std::uint8_t* bytes = block + k_block_rows * term.byte;
                for (std::size_t r = 0; r < k_block_rows; ++r) sums[r] += term.table[(bytes[r] >> term.shift) & mask];
            }
            while (lanes != 0) {
                const auto r = static_cast<std::size_t>(std::countr_zero(lanes));
                lanes &= lanes - 1;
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

    std::sort_heap(heap.begin(), heap.end(), better);
    return heap;
}

Result<VectorSearchResult> VectorIndex::search(std::span<const float> query, std::size_t k,
                                               std::span<const std::uint64_t> allowed) const {
    auto found = scan(query, k, allowed);
    if (!found.ok()) return std::move(found).error();
    VectorSearchResult result;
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
    if (m_postings.version == m_exact.version()) return m_postings;
    Postings built;
    built.starts.assign(static_cast<std::size_t>(m_dimensions) + 1, 0);
    const std::size_t rows = m_exact.rows();
    for (std::size_t row = 0; row < rows; ++row) {
        const ExactRows::Run run = m_exact.run(row);
        const std::uint16_t* dimensions = m_exact.dimensions() + run.first;
        for (std::uint32_t i = 0; i < run.count; ++i) ++built.starts[dimensions[i] + 1];
    }
    for (std::size_t d = 0; d < m_dimensions; ++d) built.starts[d + 1] += built.starts[d];
    built.rows.resize(built.starts.back());
    built.values.resize(built.starts.back());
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
    if (!has_exact_values()) return search(query, k, allowed);
    // The same refusals as the quantised search, without its scan.
    if (auto checked = scan(query, 0, allowed); !checked.ok()) return std::move(checked).error();
    VectorSearchResult result;
    result.rows = 1;
    if (k == 0 || m_ids.empty()) return result;

    // Every row's sum gets the products of the query's non-zero dimensions
    // in ascending dimension order, the order a per-row sum over the row's
    // own values would take (a product with a zero query value adds
    // nothing), so a score does not depend on how it was reached.
    const Postings& by_dimension = postings();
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

// ---- the file -------------------------------------------------------------------------------

std::string VectorIndex::serialize() const {
    std::string out;
    serialize_into(out);
    return out;
}

void VectorIndex::serialize_into(std::string& out) const {
    Geometry g;
    g.bit_width = m_bit_width;
    g.dimensions = m_dimensions;
    g.calibration = m_calibration.scales.empty() ? 0 : m_dimensions;
    const std::size_t rows = m_ids.size();
    const std::size_t full_blocks = rows / k_block_rows;

    out.clear();
    out.reserve(g.superblock() + 2 * g.slot() + full_blocks * g.block());
    out.append(reinterpret_cast<const char*>(k_magic), sizeof k_magic);
    out += static_cast<char>(k_revision);
    out += static_cast<char>(m_bit_width);
    out += static_cast<char>(k_kind_with_ids);
    out += static_cast<char>(k_layout_interleaved);
    put_u32(out, m_dimensions);
    put_u64(out, 0);
    put_u32(out, k_commit_capacity);
    for (const float boundary : m_boundaries) put_f32(out, boundary);
    for (const float centroid : m_centroids) put_f32(out, centroid);
    put_u32(out, g.calibration);
    for (const float offset : m_calibration.offsets) put_f32(out, offset);
    for (const float scale : m_calibration.scales) put_f32(out, scale);
    put_u32(out, file_checksum(out));

    // Slot 0 commits everything at generation 0: no pending operation and
    // no block to cover, so its data checksum is that of the generation.
    const std::size_t slot_start = out.size();
    put_u64(out, 0);
    put_u64(out, rows);
    std::vector<std::uint8_t> code(code_bytes());
    for (std::size_t row = full_blocks * k_block_rows; row < rows; ++row) {
        get_code(row, code.data());
        out.append(reinterpret_cast<const char*>(code.data()), code.size());
        put_f32(out, m_scales[row]);
        put_u64(out, m_ids[row]);
    }
    put_u32(out, 0);
    put_u32(out, 0);
    put_u32(out, 0);
    put_u32(out, 0);
    std::string generation;
    put_u64(generation, 0);
    put_u32(out, file_checksum(generation));
    put_u32(out, file_checksum(std::string_view(out).substr(slot_start)));
    out.resize(slot_start + 2 * g.slot(), '\0');

    for (std::size_t b = 0; b < full_blocks; ++b) {
        out.append(reinterpret_cast<const char*>(m_codes.data() + b * block_code_bytes()), block_code_bytes());
        const std::size_t first = b * k_block_rows;
        if constexpr (std::endian::native == std::endian::little) {
            out.append(reinterpret_cast<const char*>(m_scales.data() + first), k_block_rows * sizeof(float));
            out.append(reinterpret_cast<const char*>(m_ids.data() + first), k_block_rows * sizeof(std::uint64_t));
        } else {
            for (std::size_t r = 0; r < k_block_rows; ++r) put_f32(out, m_scales[first + r]);
            for (std::size_t r = 0; r < k_block_rows; ++r) put_u64(out, m_ids[first + r]);
        }
    }
}

// ---- the exact values --------------------------------------------------------------------

void VectorIndex::ExactRows::append(const float* vector, std::uint32_t length) {
    ++m_version;
    Run run{static_cast<std::uint32_t>(m_values.size()), 0};
    for (std::uint32_t d = 0; d < length; ++d) {
        if (vector[d] == 0.0F) continue;
        m_dimensions.push_back(static_cast<std::uint16_t>(d));
        m_values.push_back(vector[d]);
        ++run.count;
    }
    m_runs.push_back(run);
}

void VectorIndex::ExactRows::remove(std::size_t row) {
    ++m_version;
    m_garbage += m_runs[row].count;
    m_runs[row] = m_runs.back();
    m_runs.pop_back();
    // A sync that replaces many rows would otherwise grow the arena by
    // their whole size each time.
    if (m_garbage > 4096 && m_garbage > m_values.size() / 2) compact();
}

void VectorIndex::ExactRows::clear() {
    ++m_version;
    m_runs.clear();
    m_dimensions.clear();
    m_values.clear();
    m_garbage = 0;
}

void VectorIndex::ExactRows::reserve(std::size_t rows) { m_runs.reserve(rows); }

void VectorIndex::ExactRows::assign(std::vector<Run> runs, std::vector<std::uint16_t> dimensions,
                                    std::vector<float> values) {
    ++m_version;
    m_runs = std::move(runs);
    m_dimensions = std::move(dimensions);
    m_values = std::move(values);
    m_garbage = 0;
}

void VectorIndex::ExactRows::compact() {
    std::vector<std::uint16_t> dimensions;
    std::vector<float> values;
    dimensions.reserve(m_values.size() - m_garbage);
    values.reserve(m_values.size() - m_garbage);
    for (Run& run : m_runs) {
        const auto first = static_cast<std::ptrdiff_t>(run.first);
        const auto end = first + static_cast<std::ptrdiff_t>(run.count);
        run.first = static_cast<std::uint32_t>(values.size());
        dimensions.insert(dimensions.end(), m_dimensions.begin() + first, m_dimensions.begin() + end);
        values.insert(values.end(), m_values.begin() + first, m_values.begin() + end);
    }
    m_dimensions = std::move(dimensions);
    m_values = std::move(values);
    m_garbage = 0;
}

// Their file, all integers and reals little-endian:
//   magic "KQ8E", revision (1 byte), three zero bytes, D (4 bytes), N (8),
//   V, the number of values (8), the binding's length (4) and its bytes;
//   per row in row order: its id (8) and its number of values (4);
//   the V dimensions (2 bytes each), row after row, ascending in a row;
//   the V values (reals), in the same order;
//   the file checksum of everything before it (4).
// Rows stand in the index's row order and carry their ids, so that taking
// them back needs no map and any mismatch with the index is caught; the
// two arrays are the arena's own, so reading them is a copy.

namespace {

constexpr unsigned char k_exact_magic[4] = {0x4B, 0x51, 0x38, 0x45};
constexpr std::uint8_t k_exact_revision = 1;
constexpr std::size_t k_exact_header = 32;
constexpr std::size_t k_exact_row_bytes = 12;
constexpr std::size_t k_exact_value_bytes = 6;

/// Appends `count` little-endian values of type T.
template <class T>
void put_array(std::string& out, const T* values, std::size_t count) {
    if constexpr (std::endian::native == std::endian::little) {
        out.append(reinterpret_cast<const char*>(values), count * sizeof(T));
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            const auto bits = std::bit_cast<std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint32_t>>(values[i]);
            for (std::size_t b = 0; b < sizeof(T); ++b) out += static_cast<char>((bits >> (8 * b)) & 0xFFU);
        }
    }
}

template <class T>
void get_array(std::string_view bytes, std::size_t at, T* values, std::size_t count) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(values, bytes.data() + at, count * sizeof(T));
    } else {
        using Bits = std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint32_t>;
        for (std::size_t i = 0; i < count; ++i) {
            Bits bits = 0;
            for (std::size_t b = sizeof(T); b-- > 0;) {
                bits = static_cast<Bits>(bits << 8 | static_cast<unsigned char>(bytes[at + sizeof(T) * i + b]));
            }
            values[i] = std::bit_cast<T>(bits);
        }
    }
}

}  // namespace

std::optional<std::vector<ExactValue>> VectorIndex::exact_values(std::uint64_t id) const {
    const auto found = m_rows.find(id);
    if (!found || !has_exact_values()) return std::nullopt;
    const ExactRows::Run run = m_exact.run(*found);
    std::vector<ExactValue> values;
    for (std::uint32_t i = run.first; i < run.first + run.count; ++i) {
        values.push_back(ExactValue{m_exact.dimensions()[i], m_exact.values()[i]});
    }
    return values;
}

void VectorIndex::serialize_exact_values(std::string_view binding, std::string& out) const {
    out.clear();
    if (!has_exact_values()) return;
    const std::size_t values = m_exact.value_count();
    out.reserve(k_exact_header + binding.size() + k_exact_row_bytes * m_ids.size() + k_exact_value_bytes * values + 4);
    out.append(reinterpret_cast<const char*>(k_exact_magic), sizeof k_exact_magic);
    out += static_cast<char>(k_exact_revision);
    out.append(3, '\0');
    put_u32(out, m_dimensions);
    put_u64(out, m_ids.size());
    put_u64(out, values);
    put_u32(out, static_cast<std::uint32_t>(binding.size()));
    out.append(binding);
    for (std::size_t row = 0; row < m_ids.size(); ++row) {
        put_u64(out, m_ids[row]);
        put_u32(out, m_exact.run(row).count);
    }
    for (std::size_t row = 0; row < m_ids.size(); ++row) {
        put_array(out, m_exact.dimensions() + m_exact.run(row).first, m_exact.run(row).count);
    }
    for (std::size_t row = 0; row < m_ids.size(); ++row) {
        put_array(out, m_exact.values() + m_exact.run(row).first, m_exact.run(row).count);
    }
    put_u32(out, file_checksum(out));
}

Result<void> VectorIndex::load_exact_values(std::string_view bytes, std::string_view binding) {
    if (bytes.size() < k_exact_header + 4 || std::memcmp(bytes.data(), k_exact_magic, sizeof k_exact_magic) != 0 ||
        static_cast<std::uint8_t>(bytes[4]) != k_exact_revision) {
        return refused("not an exact values file");
    }
    const std::string_view sealed = bytes.substr(0, bytes.size() - 4);
    if (file_checksum(sealed) != get_u32(bytes, bytes.size() - 4)) return refused("exact values checksum mismatch");
    const std::uint64_t values = get_u64(sealed, 20);
    const std::size_t binding_length = get_u32(sealed, 28);
    if (get_u32(sealed, 8) != m_dimensions || get_u64(sealed, 12) != m_ids.size() ||
        sealed.size() - k_exact_header < binding_length || sealed.substr(k_exact_header, binding_length) != binding) {
        return refused("exact values belong to another index");
    }
    const std::size_t rows_at = k_exact_header + binding_length;
    const std::size_t rest = sealed.size() - rows_at;
    if (rest / k_exact_row_bytes < m_ids.size() ||
        (rest - k_exact_row_bytes * m_ids.size()) / k_exact_value_bytes != values ||
        (rest - k_exact_row_bytes * m_ids.size()) % k_exact_value_bytes != 0) {
        return refused("exact values are truncated");
    }
    std::vector<ExactRows::Run> runs(m_ids.size());
    std::uint64_t total = 0;
    for (std::size_t row = 0; row < m_ids.size(); ++row) {
        const std::size_t at = rows_at + k_exact_row_bytes * row;
        if (get_u64(sealed, at) != m_ids[row]) return refused("exact values belong to another index");
        const std::uint32_t count = get_u32(sealed, at + 8);
        if (count > m_dimensions) return refused("exact values are malformed");
        runs[row] = ExactRows::Run{static_cast<std::uint32_t>(total), count};
        total += count;
    }
    if (total != values) return refused("exact values are malformed");
    const std::size_t dimensions_at = rows_at + k_exact_row_bytes * m_ids.size();
    std::vector<std::uint16_t> dimensions;
    std::vector<float> exact;
    reserve_on_huge_pages(dimensions, static_cast<std::size_t>(values));
    reserve_on_huge_pages(exact, static_cast<std::size_t>(values));
    dimensions.resize(static_cast<std::size_t>(values));
    exact.resize(static_cast<std::size_t>(values));
    get_array(sealed, dimensions_at, dimensions.data(), dimensions.size());
    get_array(sealed, dimensions_at + 2 * dimensions.size(), exact.data(), exact.size());
    for (const ExactRows::Run& run : runs) {
        for (std::uint32_t i = run.first; i < run.first + run.count; ++i) {
            if (dimensions[i] >= m_dimensions || (i > run.first && dimensions[i] <= dimensions[i - 1]) ||
                !std::isfinite(exact[i]) || exact[i] == 0.0F) {
                return refused("exact values are malformed");
            }
        }
    }
    m_exact.assign(std::move(runs), std::move(dimensions), std::move(exact));
    return {};
}

Result<void> VectorIndex::restore_exact_values(
    const std::function<void(std::uint64_t, std::span<float>)>& vector_of) {
    ExactRows exact;
    exact.reserve(m_ids.size());
    std::vector<float> vector(m_dimensions);
    for (const std::uint64_t id : m_ids) {
        std::fill(vector.begin(), vector.end(), 0.0F);
        vector_of(id, vector);
        for (const float value : vector) {
            if (!std::isfinite(value)) return refused("vector holds a value that is not finite");
        }
        exact.append(vector.data(), m_dimensions);
    }
    m_exact = std::move(exact);
    return {};
}

Result<LoadedVectorIndex> VectorIndex::load(std::string_view file) {
    // 1-2: magic, revision and the kinds of file this reader knows.
    if (file.size() < 12 || std::memcmp(file.data(), k_magic, sizeof k_magic) != 0) {
        return refused("not a vector index file (bad magic)");
    }
    const std::uint8_t revision = static_cast<std::uint8_t>(file[4]);
    const std::uint8_t bit_width = static_cast<std::uint8_t>(file[5]);
    const std::uint8_t kind = static_cast<std::uint8_t>(file[6]);
    const std::uint8_t layout = static_cast<std::uint8_t>(file[7]);
    if (revision != k_revision) return refused("unsupported revision " + std::to_string(revision));
    if (bit_width < 2 || bit_width > 4) return refused("unsupported bit width " + std::to_string(bit_width));
    if (kind != k_kind_with_ids) return refused("rows without ids are not supported");
    if (layout > k_layout_bit_planes || (layout == k_layout_bit_planes && bit_width == 3)) {
        return refused("unsupported unit layout " + std::to_string(layout));
    }
    // 3-4: geometry and commit capacity.
    const std::uint32_t dimensions = get_u32(file, 8);
    if (dimensions % 8 != 0 || dimensions > k_max_dimensions) {
        return refused("unsupported dimensions " + std::to_string(dimensions));
    }
    if (file.size() < std::size_t{bit_width} * dimensions * 128 || file.size() < 24) {
        return refused("file is shorter than its geometry requires");
    }
    if (get_u32(file, 20) != k_commit_capacity) return refused("unsupported commit capacity");
    // 5: the codebook must be the canonical one.
    Geometry g;
    g.bit_width = bit_width;
    g.dimensions = dimensions;
    const std::span<const float> boundaries = canonical_boundaries(bit_width);
    const std::span<const float> centroids = canonical_centroids(bit_width);
    const std::size_t calibration_at = 20 + 8 * g.levels();
    if (file.size() < calibration_at + 4) return refused("superblock is truncated");
    if (dimensions != 0) {
        for (std::size_t i = 0; i < boundaries.size(); ++i) {
            if (!(get_f32(file, 24 + 4 * i) == boundaries[i])) return refused("codebook differs from the canonical one");
        }
        for (std::size_t i = 0; i < centroids.size(); ++i) {
            if (!(get_f32(file, 24 + 4 * boundaries.size() + 4 * i) == centroids[i])) {
                return refused("codebook differs from the canonical one");
            }
        }
    }
    // 6: calibration.
    const std::uint32_t calibration_length = get_u32(file, calibration_at);
    if (calibration_length != 0 && calibration_length != dimensions) return refused("invalid calibration length");
    g.calibration = calibration_length;
    if (file.size() < g.superblock()) return refused("superblock is truncated");
    Calibration calibration;
    for (std::uint32_t d = 0; d < calibration_length; ++d) {
        calibration.offsets.push_back(get_f32(file, calibration_at + 4 + 4 * std::size_t{d}));
        calibration.scales.push_back(get_f32(file, calibration_at + 4 + 4 * std::size_t{calibration_length + d}));
    }
    if (!valid_calibration(calibration, dimensions)) return refused("calibration values out of range");
    // 7: superblock checksum.
    if (file_checksum(file.substr(0, g.superblock() - 4)) != get_u32(file, g.superblock() - 4)) {
        return refused("superblock checksum mismatch");
    }
    if (layout == k_layout_bit_planes) return refused("bit-plane unit layout is not supported");

    // 8-9: the newest valid commit whose blocks match.
    std::vector<Commit> commits;
    for (std::size_t slot = 0; slot < 2; ++slot) {
        if (auto commit = read_commit(file, g, slot)) commits.push_back(std::move(*commit));
    }
    std::sort(commits.begin(), commits.end(),
              [](const Commit& a, const Commit& b) { return a.generation > b.generation; });
    const Commit* used = nullptr;
    for (const Commit& commit : commits) {
        if (data_checksum_matches(file, g, commit)) {
            used = &commit;
            break;
        }
    }
    if (used == nullptr) return refused("no valid commit");
    std::optional<std::string> warning;
    if (used->generation != commits.front().generation) {
        warning = "the newest commit is incomplete; changes after generation " + std::to_string(used->generation) +
                  " are lost";
    }
    // 10-11: rows and their scales.
    if (dimensions == 0 && used->rows > 0) return refused("rows without dimensions");
    const std::size_t rows = static_cast<std::size_t>(used->rows);
    const std::size_t full_blocks = rows / k_block_rows;
    const std::size_t data_start = g.superblock() + 2 * g.slot();
    for (std::size_t b = 0; b < full_blocks; ++b) {
        const std::size_t scales_at = data_start + b * g.block() + k_block_rows * g.code();
        for (std::size_t r = 0; r < k_block_rows; ++r) {
            if (!valid_row_scale(get_f32(file, scales_at + 4 * r))) return refused("row scale out of range");
        }
    }
    for (const HeaderRow& row : used->tail) {
        if (!valid_row_scale(row.scale)) return refused("row scale out of range");
    }
    for (const PendingEntry& entry : used->pending) {
        if (!valid_row_scale(entry.data.scale)) return refused("row scale out of range");
    }

    // 12: assemble, apply the pending operations, check the ids.
    auto created = create(dimensions, bit_width, std::move(calibration));
    if (!created.ok()) return std::move(created).error();
    VectorIndex index = std::move(*created);
    reserve_on_huge_pages(index.m_codes, (rows + k_block_rows - 1) / k_block_rows * index.block_code_bytes());
    index.ensure_blocks(rows);
    index.m_scales.resize(rows);
    index.m_ids.resize(rows);
    for (std::size_t b = 0; b < full_blocks; ++b) {
        const std::size_t at = data_start + b * g.block();
        std::memcpy(index.m_codes.data() + b * index.block_code_bytes(), file.data() + at, index.block_code_bytes());
        const std::size_t scales_at = at + k_block_rows * g.code();
        const std::size_t first = b * k_block_rows;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(index.m_scales.data() + first, file.data() + scales_at, k_block_rows * sizeof(float));
            std::memcpy(index.m_ids.data() + first, file.data() + scales_at + 128, k_block_rows * sizeof(std::uint64_t));
        } else {
            for (std::size_t r = 0; r < k_block_rows; ++r) {
                index.m_scales[first + r] = get_f32(file, scales_at + 4 * r);
                index.m_ids[first + r] = get_u64(file, scales_at + 128 + 8 * r);
            }
        }
    }
    const auto code_of = [&](const HeaderRow& row) { return reinterpret_cast<const std::uint8_t*>(file.data() + row.at); };
    for (std::size_t t = 0; t < used->tail.size(); ++t) {
        const HeaderRow& row = used->tail[t];
        index.put_row(full_blocks * k_block_rows + t, code_of(row), row.scale, row.id);
    }
    for (const PendingEntry& entry : used->pending) {
        index.put_row(std::size_t{entry.block} * k_block_rows + entry.row, code_of(entry.data), entry.data.scale,
                      entry.data.id);
    }
    index.m_rows.reserve(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        if (index.m_rows.find(index.m_ids[row])) return refused("duplicate row id");
        index.m_rows.assign(index.m_ids[row], static_cast<std::uint32_t>(row));
    }
    return LoadedVectorIndex{std::move(index), std::move(warning)};
}

}  // namespace zorla::memory_index
