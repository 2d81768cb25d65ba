/*
 * Keeps the unquantized values of each row in a sparse arena and moves them to and from their own
 * file. `ExactRows` stores only the nonzero entries of a row, as a run (a start and a count) into
 * two parallel arrays of dimensions and values. Removing a row leaves its entries in place as
 * garbage until a compaction rewrites the arena, and every change bumps `m_version`.
 * `serialize_exact_values` writes the runs densely in the index's row order. `load_exact_values`
 * checks a file against the index before it replaces the arena, and `restore_exact_values`
 * rebuilds the arena from full vectors that a callback supplies.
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

// ---- the exact values --------------------------------------------------------------------

void VectorIndex::ExactRows::append(const float* vector, std::uint32_t length) {
    ++m_version;
    Run run{static_cast<std::uint32_t>(m_values.size()), 0};
    // Only nonzero entries are kept, and each dimension is narrowed to 16 bits. For example,
    // appending {0, 1.5, 0, -2} to an arena holding 10 values adds dimensions {1, 3} and values
    // {1.5, -2}, with the run {10, 2}. Dimensions come out ascending within a run, which the
    // loader requires.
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
    // The removed run's values stay in the arena and are only counted as garbage. The last run
    // moves into the freed row, so runs stay indexed by row without gaps. Compaction waits until
    // more than 4096 values and more than half the arena are dead: with 10000 stored values it
    // starts at 5001 dead ones.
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
    // Nothing is left that could be dead, so the garbage count returns to zero with the arrays.
    m_garbage = 0;
}

void VectorIndex::ExactRows::reserve(std::size_t rows) { m_runs.reserve(rows); }

void VectorIndex::ExactRows::assign(std::vector<Run> runs, std::vector<std::uint16_t> dimensions,
                                    std::vector<float> values) {
    // The arrays are taken as they are and no garbage is counted. The caller must therefore pass a
    // dense arena whose runs cover every value exactly once, which is how `load_exact_values`
    // builds it.
    ++m_version;
    m_runs = std::move(runs);
    m_dimensions = std::move(dimensions);
    m_values = std::move(values);
    m_garbage = 0;
}

// Each live run is copied, in current run order, to the end of fresh arrays and repointed at its
// new start. Afterwards the arena is dense and storage order equals row order. The reservation
// relies on `m_garbage` counting exactly the dead values.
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
// The header fields end at byte 32: magic 4, revision 1, padding 3, D 4, N 8, V 8 and binding
// length 4. Each row entry is an 8-byte id plus a 4-byte count. Each value costs a 2-byte
// dimension plus a 4-byte real.
constexpr std::size_t k_exact_header = 32;
constexpr std::size_t k_exact_row_bytes = 12;
constexpr std::size_t k_exact_value_bytes = 6;

/// Appends `count` little-endian values of type T.
template <class T>
void put_array(std::string& out, const T* values, std::size_t count) {
    // On little-endian hosts the memory already has the file's byte order and is copied whole.
    // Otherwise each element is reinterpreted as an unsigned integer of its own size and written
    // low byte first. Only 2- and 4-byte types are handled.
    if constexpr (std::endian::native == std::endian::little) {
        out.append(reinterpret_cast<const char*>(values), count * sizeof(T));
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            const auto bits = std::bit_cast<std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint32_t>>(values[i]);
            for (std::size_t b = 0; b < sizeof(T); ++b) out += static_cast<char>((bits >> (8 * b)) & 0xFFU);
        }
    }
}

// Inverse of `put_array`. The caller must already have checked that `count` elements fit from
// `at`. On big-endian hosts each element's bytes are read from the highest down, so the first file
// byte ends up lowest.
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
    // Returns nothing when the id is unknown or the index keeps no exact values. Otherwise the
    // row's run is copied out as pairs in ascending dimension order, and an all-zero vector gives
    // an empty list.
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
    // When there are no exact values the output is left empty, not given a header.
    if (!has_exact_values()) return;
    const std::size_t values = m_exact.value_count();
    // The reservation is the exact final size: header, binding, 12 bytes per row, 6 per value and
    // the checksum.
    out.reserve(k_exact_header + binding.size() + k_exact_row_bytes * m_ids.size() + k_exact_value_bytes * values + 4);
    out.append(reinterpret_cast<const char*>(k_exact_magic), sizeof k_exact_magic);
    out += static_cast<char>(k_exact_revision);
    out.append(3, '\0');
    put_u32(out, m_dimensions);
    put_u64(out, m_ids.size());
    put_u64(out, values);
    put_u32(out, static_cast<std::uint32_t>(binding.size()));
    out.append(binding);
    // Rows are written in index order with their ids. The dimension and value sections then follow
    // the same order, so the file's arrays are dense even when the arena holds garbage or its runs
    // are out of storage order.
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
    // The checksum covers every byte written before it, binding included.
    put_u32(out, file_checksum(out));
}

// Nothing is changed until every check has passed, so a refused file leaves the current exact
// values in place.
Result<void> VectorIndex::load_exact_values(std::string_view bytes, std::string_view binding) {
    if (bytes.size() < k_exact_header + 4 || std::memcmp(bytes.data(), k_exact_magic, sizeof k_exact_magic) != 0 ||
        static_cast<std::uint8_t>(bytes[4]) != k_exact_revision) {
        return refused("not an exact values file");
    }
    // The last four bytes hold the checksum of everything before them. At least 36 bytes are known
    // to exist here, so the whole fixed header lies inside `sealed`.
    const std::string_view sealed = bytes.substr(0, bytes.size() - 4);
    if (file_checksum(sealed) != get_u32(bytes, bytes.size() - 4)) return refused("exact values checksum mismatch");
    const std::uint64_t values = get_u64(sealed, 20);
    const std::size_t binding_length = get_u32(sealed, 28);
    // The file must match this index's dimension count, row count and binding. The length test
    // comes before the substring, so a binding length that runs past the end is refused rather
    // than clipped.
    if (get_u32(sealed, 8) != m_dimensions || get_u64(sealed, 12) != m_ids.size() ||
        sealed.size() - k_exact_header < binding_length || sealed.substr(k_exact_header, binding_length) != binding) {
        return refused("exact values belong to another index");
    }
    const std::size_t rows_at = k_exact_header + binding_length;
    const std::size_t rest = sealed.size() - rows_at;
    // After the binding there must be exactly 12 bytes per row plus 6 per value: with 2 rows and 5
    // values, `rest` must be 24 + 30 = 54. The first test keeps the subtraction below from
    // wrapping.
    if (rest / k_exact_row_bytes < m_ids.size() ||
        (rest - k_exact_row_bytes * m_ids.size()) / k_exact_value_bytes != values ||
        (rest - k_exact_row_bytes * m_ids.size()) % k_exact_value_bytes != 0) {
        return refused("exact values are truncated");
    }
    std::vector<ExactRows::Run> runs(m_ids.size());
    std::uint64_t total = 0;
    // Ids must equal the index's ids in row order. Starts are the running sum of counts, so the
    // runs are laid out densely. A count above D could not hold distinct dimensions.
    for (std::size_t row = 0; row < m_ids.size(); ++row) {
        const std::size_t at = rows_at + k_exact_row_bytes * row;
        if (get_u64(sealed, at) != m_ids[row]) return refused("exact values belong to another index");
        const std::uint32_t count = get_u32(sealed, at + 8);
        if (count > m_dimensions) return refused("exact values are malformed");
        runs[row] = ExactRows::Run{static_cast<std::uint32_t>(total), count};
        total += count;
    }
    // The counts must add up to V, which also keeps every run inside the arrays read below.
    if (total != values) return refused("exact values are malformed");
    const std::size_t dimensions_at = rows_at + k_exact_row_bytes * m_ids.size();
    std::vector<std::uint16_t> dimensions;
    std::vector<float> exact;
    // These arrays can be large and are filled at once, so they are reserved on huge pages before
    // being sized.
    reserve_on_huge_pages(dimensions, static_cast<std::size_t>(values));
    reserve_on_huge_pages(exact, static_cast<std::size_t>(values));
    dimensions.resize(static_cast<std::size_t>(values));
    exact.resize(static_cast<std::size_t>(values));
    get_array(sealed, dimensions_at, dimensions.data(), dimensions.size());
    // The values section starts after V two-byte dimensions.
    get_array(sealed, dimensions_at + 2 * dimensions.size(), exact.data(), exact.size());
    // Each entry must satisfy what `append` produces: a dimension below D, strictly ascending
    // within its row, and a value that is finite and nonzero.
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
    // A fresh arena is built and moved in only at the end, so a refusal leaves the current exact
    // values untouched.
    ExactRows exact;
    exact.reserve(m_ids.size());
    std::vector<float> vector(m_dimensions);
    for (const std::uint64_t id : m_ids) {
        // The buffer is cleared before each call, so dimensions the callback leaves alone count as
        // zero and are not stored.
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

}  // namespace zorla::memory_index
