/*
 * Writes the whole quantized index as one file and reads it back, choosing the newest intact
 * commit. The file holds a checksummed superblock (geometry, the canonical codebook and an
 * optional calibration), then two fixed-size commit slots, then blocks of 32 rows, each holding
 * codes, scales and ids. A commit records its generation, its row count, the rows of the partial
 * last block, pending row rewrites inside full blocks, and a checksum over the blocks it covers. A
 * slot's parity must equal its generation's parity. `serialize_into` writes a single generation-0
 * commit in slot 0; `load` validates both slots, copies the blocks and then lays the chosen
 * commit's rows over them.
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

#include "memory_index/crc32c.hpp"
#include "memory_index/vector_index_parts.hpp"

namespace zorla::memory_index {

using namespace vector_index_parts;

namespace {

// ---- file layout ------------------------------------------------------------------------

constexpr unsigned char k_magic[4] = {0x4B, 0x51, 0x38, 0x00};
constexpr std::uint8_t k_revision = 1;
constexpr std::uint8_t k_kind_with_ids = 1;
constexpr std::uint8_t k_layout_interleaved = 0;
constexpr std::uint8_t k_layout_bit_planes = 1;
// The most operations, and the most touched blocks, that one commit may list. The loader refuses
// any other value in the superblock.
constexpr std::uint32_t k_commit_capacity = 1024;
constexpr std::size_t k_id_bytes = 8;

/// Sizes of the file's parts for one geometry (rows always carry ids).
struct Geometry {
    std::uint8_t bit_width = 0;
    std::uint32_t dimensions = 0;
    std::uint32_t calibration = 0;

    // Number of quantization levels, 2 to the bit width: 16 at 4 bits.
    std::size_t levels() const { return std::size_t{1} << bit_width; }
    // Bytes of one row's code. Four dimensions fit in a byte at 2 bits and two at 3 or 4 bits, so
    // 768 dimensions at 4 bits take 384 bytes.
    std::size_t code() const { return bit_width == 2 ? dimensions / 4 : dimensions / 2; }
    // The superblock size is 24 fixed bytes, then the boundaries and centroids (8·levels − 4 bytes
    // in all), the 4-byte calibration length, 8 bytes per calibrated dimension, and the 4-byte
    // checksum.
    std::size_t superblock() const { return 28 + 8 * levels() + 8 * std::size_t{calibration}; }
    std::size_t slot() const { return 14500 + 1055 * (code() + k_id_bytes); }
    // A block holds 32 codes, then 32 four-byte scales (128 bytes), then 32 eight-byte ids (256
    // bytes). At 768 dimensions and 4 bits that is 12288 + 384 = 12672 bytes.
    std::size_t block() const { return k_block_rows * code() + 128 + 256; }
    // A row as a commit slot carries it: code, 4-byte scale and 8-byte id.
    std::size_t row() const { return code() + 4 + k_id_bytes; }
};

/// One row as the commit header carries it.
struct HeaderRow {
    std::size_t at = 0;  ///< offset of its code in the file
    float scale = 0.0F;
    std::uint64_t id = 0;
};

// A rewrite of row `row` inside full block `block`, applied after the blocks have been copied.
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
    // Blocks the data checksum covers besides the appended range [appended_first, appended_end).
    std::vector<std::uint32_t> touched;
    std::uint32_t appended_first = 0;
    std::uint32_t appended_end = 0;
    std::uint32_t data_checksum = 0;
};

/// Parses and checks slot `index`; nothing when it is not valid.
std::optional<Commit> read_commit(std::string_view file, const Geometry& g, std::size_t index) {
    // Slots sit back to back after the superblock. The file must reach past both before either is
    // read, so `slot` always has its full length.
    const std::size_t start = g.superblock() + index * g.slot();
    const std::size_t data_start = g.superblock() + 2 * g.slot();
    if (file.size() < data_start) return std::nullopt;
    const std::string_view slot = file.substr(start, g.slot());
    Commit commit;
    commit.generation = get_u64(slot, 0);
    // Even generations live in slot 0 and odd ones in slot 1. A zero-filled slot 1 reads as
    // generation 0 and is rejected here.
    if ((commit.generation & 1U) != index) return std::nullopt;
    commit.rows = get_u64(slot, 8);
    const std::uint64_t full_blocks = commit.rows / k_block_rows;
    // Every full block the commit claims must be present in the file. The rows of the partial last
    // block live in the slot itself.
    if (full_blocks > (file.size() - data_start) / g.block()) return std::nullopt;
    const std::size_t tail_rows = static_cast<std::size_t>(commit.rows % k_block_rows);

    std::size_t at = 16;
    // The bounds test never forms `at + bytes`, so it cannot overflow.
    auto fits = [&](std::size_t bytes) { return bytes <= slot.size() && at <= slot.size() - bytes; };
    auto take_row = [&](HeaderRow& row) {
        // The absolute offset of the code is recorded so that `load` can read the code straight
        // from the file; the scale and id follow it.
        row.at = start + at;
        row.scale = get_f32(slot, at + g.code());
        row.id = get_u64(slot, at + g.code() + 4);
        at += g.row();
    };
    // A commit of 70 rows carries 70 % 32 = 6 tail rows here.
    if (!fits(tail_rows * g.row())) return std::nullopt;
    commit.tail.resize(tail_rows);
    for (auto& row : commit.tail) take_row(row);

    if (!fits(4)) return std::nullopt;
    const std::uint32_t operations = get_u32(slot, at);
    at += 4;
    // Each operation names a full block and up to 255 rewrites in it. Each rewrite is a row-index
    // byte followed by a header row.
    if (operations > k_commit_capacity) return std::nullopt;
    for (std::uint32_t op = 0; op < operations; ++op) {
        if (!fits(5)) return std::nullopt;
        const std::uint32_t block = get_u32(slot, at);
        const std::uint8_t entries = static_cast<std::uint8_t>(slot[at + 4]);
        at += 5;
        // Rewrites may only target full blocks, and a row index must lie below 32.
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

    // The last fields are the appended block range, the data checksum and the header checksum. The
    // header checksum covers the slot from its start through the data checksum.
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
    // The covered bytes are the generation, then each touched block and each block of the appended
    // range, each as its 4-byte index followed by its full bytes. Any block past the file's end
    // fails the commit. With nothing listed only the 8 generation bytes are covered, which is what
    // `serialize_into` writes for slot 0.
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
    // A reversed range fails the commit instead of being read as empty.
    if (commit.appended_first > commit.appended_end) return false;
    for (std::uint32_t block = commit.appended_first; block < commit.appended_end; ++block) {
        if (!add_block(block)) return false;
    }
    return file_checksum(covered) == commit.data_checksum;
}

}  // namespace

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
    // Calibration is written as D entries when present and 0 otherwise, the only two lengths
    // `load` accepts.
    g.calibration = m_calibration.scales.empty() ? 0 : m_dimensions;
    const std::size_t rows = m_ids.size();
    const std::size_t full_blocks = rows / k_block_rows;

    out.clear();
    // The reservation covers the superblock, both slots and the full blocks; the tail rows live
    // inside slot 0.
    out.reserve(g.superblock() + 2 * g.slot() + full_blocks * g.block());
    out.append(reinterpret_cast<const char*>(k_magic), sizeof k_magic);
    out += static_cast<char>(k_revision);
    out += static_cast<char>(m_bit_width);
    out += static_cast<char>(k_kind_with_ids);
    out += static_cast<char>(k_layout_interleaved);
    put_u32(out, m_dimensions);
    // This 8-byte field is written as zero, and `load` does not read it.
    put_u64(out, 0);
    put_u32(out, k_commit_capacity);
    for (const float boundary : m_boundaries) put_f32(out, boundary);
    for (const float centroid : m_centroids) put_f32(out, centroid);
    put_u32(out, g.calibration);
    for (const float offset : m_calibration.offsets) put_f32(out, offset);
    for (const float scale : m_calibration.scales) put_f32(out, scale);
    // The superblock checksum covers every byte before it.
    put_u32(out, file_checksum(out));

    // Slot 0 commits everything at generation 0: no pending operation and
    // no block to cover, so its data checksum is that of the generation.
    const std::size_t slot_start = out.size();
    // The commit is generation 0, which slot 0's parity requires, and carries the current row
    // count.
    put_u64(out, 0);
    put_u64(out, rows);
    std::vector<std::uint8_t> code(code_bytes());
    // Rows past the last full block go into the slot as code, scale and id, matching
    // `Geometry::row`. With 70 rows, rows 64..69 are written here.
    for (std::size_t row = full_blocks * k_block_rows; row < rows; ++row) {
        get_code(row, code.data());
        out.append(reinterpret_cast<const char*>(code.data()), code.size());
        put_f32(out, m_scales[row]);
        put_u64(out, m_ids[row]);
    }
    // The next four zeros mean no operations, no touched blocks and an empty appended range [0,
    // 0).
    put_u32(out, 0);
    put_u32(out, 0);
    put_u32(out, 0);
    put_u32(out, 0);
    std::string generation;
    put_u64(generation, 0);
    put_u32(out, file_checksum(generation));
    // The header checksum covers the slot from its start through the data checksum just written.
    put_u32(out, file_checksum(std::string_view(out).substr(slot_start)));
    // Zero padding fills the rest of slot 0 and all of slot 1. Slot 1 then reads as generation 0,
    // which has the wrong parity for it, so it never validates.
    out.resize(slot_start + 2 * g.slot(), '\0');

    // Full blocks are copied from the in-memory code blocks, followed by their scales and ids. On
    // little-endian hosts the memory is already in the file's byte order.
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

// Stops with a message at the first failed check. On success the result may carry a warning when
// an older commit was used.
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
    // The bit-plane layout is never valid at 3 bits. At 2 or 4 bits it passes here and is refused
    // only after the superblock checksum, so a damaged file reports the checksum first.
    if (layout > k_layout_bit_planes || (layout == k_layout_bit_planes && bit_width == 3)) {
        return refused("unsupported unit layout " + std::to_string(layout));
    }
    // 3-4: geometry and commit capacity.
    const std::uint32_t dimensions = get_u32(file, 8);
    // D must be a multiple of 8 and at most 16384; zero passes.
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
    // The calibration length follows the 20 fixed bytes before the codebook's 8·levels − 4 bytes,
    // which start at offset 24.
    const std::size_t calibration_at = 20 + 8 * g.levels();
    if (file.size() < calibration_at + 4) return refused("superblock is truncated");
    if (dimensions != 0) {
        for (std::size_t i = 0; i < boundaries.size(); ++i) {
            // `!(a == b)` also refuses a NaN in the file. With zero dimensions the codebook is not
            // compared at all.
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
    // Once the calibration length is known, the full superblock size follows and must fit in the
    // file.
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
    // Each slot is parsed on its own, and invalid ones are dropped.
    for (std::size_t slot = 0; slot < 2; ++slot) {
        if (auto commit = read_commit(file, g, slot)) commits.push_back(std::move(*commit));
    }
    // Sorting puts the newest commit first. The loop below then takes the highest generation whose
    // covered blocks still match, so an intact header over blocks that do not match falls back to
    // the other slot.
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
    // The warning is raised only when a newer commit had a valid header but failed its data
    // checksum.
    if (used->generation != commits.front().generation) {
        warning = "the newest commit is incomplete; changes after generation " + std::to_string(used->generation) +
                  " are lost";
    }
    // 10-11: rows and their scales.
    if (dimensions == 0 && used->rows > 0) return refused("rows without dimensions");
    const std::size_t rows = static_cast<std::size_t>(used->rows);
    const std::size_t full_blocks = rows / k_block_rows;
    const std::size_t data_start = g.superblock() + 2 * g.slot();
    // Every scale is checked before anything is allocated or copied.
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
    // The reservation rounds up to whole blocks: 70 rows reserve 3 blocks of codes.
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
            // Ids follow the 32 scales, 128 bytes later.
            std::memcpy(index.m_ids.data() + first, file.data() + scales_at + 128, k_block_rows * sizeof(std::uint64_t));
        } else {
            for (std::size_t r = 0; r < k_block_rows; ++r) {
                index.m_scales[first + r] = get_f32(file, scales_at + 4 * r);
                index.m_ids[first + r] = get_u64(file, scales_at + 128 + 8 * r);
            }
        }
    }
    // Codes of tail and pending rows are read in place from the file through the offsets
    // `read_commit` recorded.
    const auto code_of = [&](const HeaderRow& row) { return reinterpret_cast<const std::uint8_t*>(file.data() + row.at); };
    for (std::size_t t = 0; t < used->tail.size(); ++t) {
        const HeaderRow& row = used->tail[t];
        // Tail rows take the places after the full blocks: with 70 rows, rows 64..69.
        index.put_row(full_blocks * k_block_rows + t, code_of(row), row.scale, row.id);
    }
    // Pending rewrites are applied last, over the copied blocks, so they replace what the block
    // bytes held for those rows.
    for (const PendingEntry& entry : used->pending) {
        index.put_row(std::size_t{entry.block} * k_block_rows + entry.row, code_of(entry.data), entry.data.scale,
                      entry.data.id);
    }
    index.m_rows.reserve(rows);
    // The id map is built only after every row is final, so ids brought in by pending rewrites are
    // checked too. A repeated id refuses the whole file.
    for (std::size_t row = 0; row < rows; ++row) {
        if (index.m_rows.find(index.m_ids[row])) return refused("duplicate row id");
        index.m_rows.assign(index.m_ids[row], static_cast<std::uint32_t>(row));
    }
    return LoadedVectorIndex{std::move(index), std::move(warning)};
}

}  // namespace zorla::memory_index
