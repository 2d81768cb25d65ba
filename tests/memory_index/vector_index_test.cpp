/*
 * Unit tests for the vector index: they check the CRC-32C and file checksum, row quantisation,
 * ranked search over an allow-list, the exact re-scoring search and its side file, and the on-disk
 * format. File tests serialize an index built by `index_with_rows`, then load it back or damage
 * chosen bytes first. The byte offsets they patch come from the constants below: a superblock, two
 * commit slots, then blocks of 32 rows. Rows built from one seed by `sparse_vector` are identical,
 * so a test can always rebuild the float row behind any id to get the score it expects.
 */
#include "memory_index/vector_index.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_index/crc32c.hpp"

namespace zorla::memory_index {
namespace {

// Every index built by `make_index` has this many dimensions; at 4 bits per value a row's code
// takes 1536 × 4 / 8 = 768 bytes, the 768 in `k_tail_row`.
constexpr std::uint32_t k_dims = 1536;
constexpr std::size_t k_superblock = 156;
constexpr std::size_t k_slot = 833180;
// Blocks start at `k_data`, so the block area begins right after slot 1; an index with fewer than
// 32 rows serializes to exactly this many bytes.
constexpr std::size_t k_data = k_superblock + 2 * k_slot;  // 1666516
// One block holds 32 rows of `k_tail_row` bytes each: 32 × 780 = 24960. The size tests confirm
// this: 32 rows add one block and 20000 rows make 625.
constexpr std::size_t k_block = 24960;
// A row kept in a slot header rather than in a block: its 768 code bytes, a 4-byte scale, then an
// 8-byte id.
constexpr std::size_t k_tail_row = 768 + 4 + 8;

// Every index built here uses 1536 dimensions and 4 bits, the geometry the file-layout constants
// above assume.
VectorIndex make_index() {
    auto index = VectorIndex::create(k_dims, 4);
    EXPECT_TRUE(index.ok());
    return std::move(*index);
}

/// A sparse unit-free vector: `count` non-zero values at pseudo-random
/// slots, seeded by `seed`.
std::vector<float> sparse_vector(std::uint32_t seed, int count = 12) {
    // Seeding a fresh generator per call makes one seed give the same row on every call. Tests use
    // this to rebuild the float row behind an id.
    std::mt19937 random(seed);
    std::vector<float> vector(k_dims, 0.0F);
    for (int i = 0; i < count; ++i) {
        // Picks can land on the same slot and add up, and a mix of +k and −k/2 steps can cancel
        // out, so `count` bounds the number of non-zero values rather than fixing it.
        vector[random() % k_dims] += (random() % 2 == 0 ? 1.0F : -0.5F) * static_cast<float>(1 + random() % 4);
    }
    return vector;
}

/// An index of `rows` sparse rows with ids 1000 + i.
VectorIndex index_with_rows(std::size_t rows) {
    VectorIndex index = make_index();
    // Rows go in through several `add` calls of at most 128 rows each, so batched adding is
    // exercised as well. The id of row i is 1000 + i and its values come from seed i. Tests rely
    // on this: id − 1000 gives the seed back.
    for (std::size_t first = 0; first < rows; first += 128) {
        std::vector<float> values;
        std::vector<std::uint64_t> ids;
        for (std::size_t i = first; i < std::min(rows, first + 128); ++i) {
            const auto vector = sparse_vector(static_cast<std::uint32_t>(i));
            values.insert(values.end(), vector.begin(), vector.end());
            ids.push_back(1000 + i);
        }
        EXPECT_TRUE(index.add(values, ids).ok());
    }
    return index;
}

// Turns a load result into one string, so tests can compare an error message directly or report it
// on failure; a successful load gives "loaded".
std::string error_of(const Result<LoadedVectorIndex>& loaded) {
    return loaded.ok() ? "loaded" : loaded.error().to_string();
}

// Writes little-endian into bytes that must already exist at `at`. It overwrites them and never
// grows the string.
void put_u32(std::string& file, std::size_t at, std::uint32_t value) {
    for (int b = 0; b < 4; ++b) file[at + static_cast<std::size_t>(b)] = static_cast<char>((value >> (8 * b)) & 0xFF);
}
void put_u64(std::string& file, std::size_t at, std::uint64_t value) {
    for (int b = 0; b < 8; ++b) file[at + static_cast<std::size_t>(b)] = static_cast<char>((value >> (8 * b)) & 0xFF);
}
std::string u32_bytes(std::uint32_t value) {
    std::string out(4, '\0');
    put_u32(out, 0, value);
    return out;
}
std::string u64_bytes(std::uint64_t value) {
    std::string out(8, '\0');
    put_u64(out, 0, value);
    return out;
}

/// The length of slot 0's header up to its data checksum, for a file this
/// system wrote (no pending operation, no touched block).
std::size_t slot0_checked_length(std::size_t tail_rows) { return 16 + tail_rows * k_tail_row + 4 + 4 + 8 + 4; }

// Writes a fresh header checksum after slot 0's checked bytes. A test can then change a tail row
// and still get past the header checksum to the check it wants to reach. `tail_rows` must match
// the slot's real row count, or the checksum lands on the wrong bytes.
void reseal_slot0(std::string& file, std::size_t tail_rows) {
    const std::size_t length = slot0_checked_length(tail_rows);
    // The header checksum covers everything from the slot's start up to and including the data
    // checksum, and is stored right after it.
    put_u32(file, k_superblock + length, file_checksum(std::string_view(file).substr(k_superblock, length)));
}

TEST(Crc32c, KnownValues) {
    EXPECT_EQ(crc32c(""), 0x00000000U);
    EXPECT_EQ(crc32c("123456789"), 0xE3069283U);
    EXPECT_EQ(crc32c(std::string(32, '\0')), 0x8A9136AAU);
    EXPECT_EQ(file_checksum(std::string(8, '\0')), 0x8C28B28AU);
    // Every length around the 8-byte stride agrees with the bitwise rule.
    for (std::size_t n = 0; n < 40; ++n) {
        std::string bytes;
        for (std::size_t i = 0; i < n; ++i) bytes += static_cast<char>(i * 37 + 11);
        std::uint32_t crc = 0xFFFFFFFFU;
        for (const char c : bytes) {
            crc ^= static_cast<unsigned char>(c);
            // The reflected Castagnoli polynomial, one bit at a time; initial value and final XOR
            // are all ones.
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0x82F63B78U : crc >> 1;
        }
        EXPECT_EQ(crc32c(bytes), crc ^ 0xFFFFFFFFU) << n;
    }
}

// Below 4096 bytes the file checksum is plain CRC-32C. From 4096 on, the input is cut into thirds
// and each third gets its own CRC. The three CRCs, as 4-byte little-endian words, are then CRC'd
// once more. For n = 4097: third = 1365, so the parts are 1365, 1365 and 1367 bytes, the last
// taking the remainder.
TEST(FileChecksum, SplitsLongInputsInThree) {
    std::string bytes;
    for (int i = 0; i < 10000; ++i) bytes += static_cast<char>(i * 7);
    // 4095 and 4096 sit on either side of the switch to thirds; 4097 and 10000 check that the
    // remainder goes to the last part.
    for (const std::size_t n : {std::size_t{4095}, std::size_t{4096}, std::size_t{4097}, std::size_t{10000}}) {
        const std::string_view input = std::string_view(bytes).substr(0, n);
        if (n < 4096) {
            EXPECT_EQ(file_checksum(input), crc32c(input));
            continue;
        }
        const std::size_t third = n / 3;
        const std::string folded = u32_bytes(crc32c(input.substr(0, third))) +
                                   u32_bytes(crc32c(input.substr(third, third))) +
                                   u32_bytes(crc32c(input.substr(2 * third)));
        EXPECT_EQ(file_checksum(input), crc32c(folded)) << n;
    }
}

TEST(VectorIndexCreate, RefusesOtherGeometries) {
    // Zero dimensions and 16384 dimensions at 3 bits are both accepted. The refused cases cover
    // bit widths 1 and 5 and the dimension counts 1537 and 16392.
    EXPECT_TRUE(VectorIndex::create(0, 2).ok());
    EXPECT_TRUE(VectorIndex::create(16384, 3).ok());
    for (const auto& [dims, bits] : {std::pair<std::uint32_t, std::uint8_t>{1536, 1}, {1536, 5}, {1537, 4}, {16392, 4}}) {
        EXPECT_FALSE(VectorIndex::create(dims, bits).ok()) << dims << "/" << int{bits};
    }
    EXPECT_EQ(VectorIndex::create(1536, 8).error().to_string(), "bit width must be 2, 3 or 4");
}

TEST(VectorIndexCodebook, HasAnExactZeroLevelAndSortedBoundaries) {
    for (std::uint8_t bits = 2; bits <= 4; ++bits) {
        const auto centroids = VectorIndex::canonical_centroids(bits);
        const auto boundaries = VectorIndex::canonical_boundaries(bits);
        // A width of b bits gives 2^b centroids and one boundary between each pair of neighbours,
        // so 4 bits give 16 centroids and 15 boundaries.
        ASSERT_EQ(centroids.size(), std::size_t{1} << bits);
        ASSERT_EQ(boundaries.size(), centroids.size() - 1);
        EXPECT_TRUE(std::is_sorted(centroids.begin(), centroids.end()));
        EXPECT_NE(std::find(centroids.begin(), centroids.end(), 0.0F), centroids.end());
        for (std::size_t i = 0; i < boundaries.size(); ++i) {
            // Each boundary lies strictly between its two neighbouring centroids. This is what
            // lets quantisation pick the nearest level by comparing against boundaries.
            EXPECT_LT(centroids[i], boundaries[i]);
            EXPECT_LT(boundaries[i], centroids[i + 1]);
        }
    }
}

// A row is scaled by its largest magnitude, here 2/3, before quantising. So 1/3 becomes 0.5, which
// maps to level 0.55 and decodes as 0.55 × 2/3. The value 0.005 becomes 0.0075, which maps to the
// zero level.
TEST(VectorIndexAdd, QuantisesAgainstTheRowScale) {
    VectorIndex index = make_index();
    std::vector<float> row(k_dims, 0.0F);
    row[0] = -2.0F / 3.0F;
    row[1] = -2.0F / 3.0F;
    row[2] = 1.0F / 3.0F;
    row[3] = 0.005F;  // far below the smallest level: quantised to zero
    const std::uint64_t id = 7;
    ASSERT_TRUE(index.add(row, std::vector<std::uint64_t>{id}).ok());
    const auto values = index.reconstruct(id);
    ASSERT_TRUE(values.has_value());
    // The largest magnitude is the scale and stands exactly for itself.
    EXPECT_EQ((*values)[0], -2.0F / 3.0F);
    EXPECT_EQ((*values)[1], -2.0F / 3.0F);
    // 1/3 is half the scale: the nearest level is 0.55.
    EXPECT_EQ((*values)[2], 0.55F * (2.0F / 3.0F));
    EXPECT_EQ((*values)[3], 0.0F);
    // Only the three non-zero levels survive; every other dimension, the 0.005 one included,
    // decodes as exactly zero.
    EXPECT_EQ(std::count((*values).begin(), (*values).end(), 0.0F), k_dims - 3);
}

// Each refused batch must leave the index unchanged. After four refusals the size is still 3 and
// id 5 is absent, then the same two rows go in under fresh ids.
TEST(VectorIndexAdd, RefusesWholeBatches) {
    VectorIndex index = index_with_rows(3);
    const auto row = sparse_vector(99);
    std::vector<float> two(row.begin(), row.end());
    two.insert(two.end(), row.begin(), row.end());

    // One value short of a whole row.
    EXPECT_FALSE(index.add(std::vector<float>(row.begin(), row.end() - 1), std::vector<std::uint64_t>{5}).ok());
    // 1001 already exists from `index_with_rows(3)`, so the whole batch fails, the new id 5
    // included.
    EXPECT_EQ(index.add(two, std::vector<std::uint64_t>{5, 1001}).error().to_string(), "id 1001 is already in the index");
    EXPECT_FALSE(index.add(two, std::vector<std::uint64_t>{5, 5}).ok());
    std::vector<float> bad = two;
    bad[k_dims + 4] = std::nanf("");
    EXPECT_EQ(index.add(bad, std::vector<std::uint64_t>{5, 6}).error().to_string(),
              "vector holds a value that is not finite");
    // 1e30 is finite but is still refused.
    bad[k_dims + 4] = 1e30F;
    EXPECT_FALSE(index.add(bad, std::vector<std::uint64_t>{5, 6}).ok());
    EXPECT_EQ(index.size(), 3U);
    EXPECT_FALSE(index.contains(5));
    EXPECT_TRUE(index.add(two, std::vector<std::uint64_t>{5, 6}).ok());
    EXPECT_EQ(index.size(), 5U);
}

// Removal keeps rows packed: the last row moves into the gap and keeps its decoded values. After
// removing 1005 from 40 rows, position 5 holds 1039.
TEST(VectorIndexRemove, MovesTheLastRowIntoThePlace) {
    VectorIndex index = index_with_rows(40);
    const auto last = index.reconstruct(1039);
    EXPECT_TRUE(index.remove(1005));
    EXPECT_FALSE(index.remove(1005));
    EXPECT_FALSE(index.contains(1005));
    EXPECT_EQ(index.size(), 39U);
    EXPECT_EQ(index.ids()[5], 1039U);
    EXPECT_EQ(index.reconstruct(1039), last);
    // Down to one block and then to nothing.
    for (std::uint64_t id = 1000; id < 1040; ++id) index.remove(id);
    EXPECT_EQ(index.size(), 0U);
    // Removing every row must give the same bytes as a fresh empty index. No trace of the old
    // blocks may remain.
    EXPECT_EQ(index.serialize(), make_index().serialize());
}

TEST(VectorIndexSearch, ScoresOnlyAllowedRowsBestFirst) {
    VectorIndex index = make_index();
    // Rows 1..4 share slot 10 with the query at different strengths; row
    // 5 shares nothing.
    std::vector<float> rows;
    // Each row's largest magnitude is the 1.0 at dimension 20 + i, so its scale is 1 and its
    // strength on dimension 10 is quantised directly.
    const float strengths[] = {0.25F, 1.0F, 0.5F, 1.0F, 0.0F};
    for (int i = 0; i < 5; ++i) {
        std::vector<float> row(k_dims, 0.0F);
        row[10] = strengths[i];
        row[20 + i] = 1.0F;
        rows.insert(rows.end(), row.begin(), row.end());
    }
    ASSERT_TRUE(index.add(rows, std::vector<std::uint64_t>{41, 12, 33, 4, 5}).ok());
    std::vector<float> query(k_dims, 0.0F);
    query[10] = 1.0F;

    // The allow-list repeats 12 and names 999, which is not in the index. The result still has one
    // entry per distinct known id: width 5 for a single query, so `rows` is 1.
    auto all = index.search(query, 10, std::vector<std::uint64_t>{5, 4, 33, 12, 41, 12, 999});
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->rows, 1U);
    EXPECT_EQ(all->width, 5U);
    // Equal scores in ascending id order; the unrelated row scores exactly 0.
    EXPECT_EQ(all->ids, (std::vector<std::uint64_t>{4, 12, 33, 41, 5}));
    // 0.5 and 0.25 stand at their nearest levels, 0.55 and 0.27.
    EXPECT_EQ(all->scores, (std::vector<float>{1.0F, 1.0F, 0.55F, 0.27F, 0.0F}));

    // With k = 2 only the best two allowed rows come back: 33 at 0.55, then 41 at 0.27. Row 5
    // scores 0.
    auto two = index.search(query, 2, std::vector<std::uint64_t>{41, 33, 5});
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(two->ids, (std::vector<std::uint64_t>{33, 41}));
    EXPECT_EQ(two->width, 2U);

    // k = 0 is not an error; it gives an empty result.
    auto none = index.search(query, 0, std::vector<std::uint64_t>{41});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->width, 0U);
    // A query must have as many values as the index has dimensions.
    EXPECT_FALSE(index.search(std::vector<float>(10, 0.0F), 1, std::vector<std::uint64_t>{41}).ok());
}

// Each reported score must match the inner product of the query with the decoded row, to a
// relative tolerance of 1e-3. The scores must also come out in order, best first.
TEST(VectorIndexSearch, MatchesTheDecodedInnerProductInEveryBlockShape) {
    // 100 rows: full blocks scanned whole and a partial last block; the
    // allow-lists are dense (whole-block path) and sparse (per-row path).
    VectorIndex index = index_with_rows(100);
    const auto query_values = sparse_vector(12345, 40);
    // Stride 1 allows all 100 rows; stride 7 allows 15 of them (ids 1000, 1007, … 1098).
    for (const std::size_t stride : {std::size_t{1}, std::size_t{7}}) {
        std::vector<std::uint64_t> allowed;
        for (std::size_t i = 0; i < 100; i += stride) allowed.push_back(1000 + i);
        auto result = index.search(query_values, 100, allowed);
        ASSERT_TRUE(result.ok());
        ASSERT_EQ(result->width, allowed.size());
        for (std::size_t i = 0; i < result->width; ++i) {
            const auto row = index.reconstruct(result->ids[i]);
            double expected = 0.0;
            for (std::uint32_t d = 0; d < k_dims; ++d) expected += static_cast<double>(query_values[d]) * (*row)[d];
            EXPECT_NEAR(result->scores[i], expected, 1e-3 * (1.0 + std::fabs(expected)));
            if (i > 0) {
                EXPECT_GE(result->scores[i - 1], result->scores[i]);
            }
        }
    }
}

// An empty index and a 31-row index serialize to the fixed size of the superblock plus two slots.
// Blocks are added only when 32 rows are full: 32 rows add one block, and 65 rows add two.
TEST(VectorIndexFile, HeaderAndSizes) {
    const std::string empty = make_index().serialize();
    ASSERT_EQ(empty.size(), 1666516U);
    const unsigned char head[24] = {0x4B, 0x51, 0x38, 0x00, 0x01, 0x04, 0x01, 0x00, 0x00, 0x06, 0x00, 0x00,
                                    0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x04, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(empty.data(), head, sizeof head), 0);
    // Slot 0: generation 0, N = 0, P = 0, L = 0, range 0..0, the data
    // checksum of generation 0 alone, then the header checksum; slot 1 zero.
    const std::string slot0 = empty.substr(k_superblock, 36);
    EXPECT_EQ(slot0.substr(0, 32), std::string(16, '\0') + std::string(16, '\0'));
    // This equals the `file_checksum` of eight zero bytes from `Crc32c.KnownValues`: generation 0
    // with nothing else covered.
    EXPECT_EQ(slot0.substr(32, 4), u32_bytes(0x8C28B28AU));
    // Slot 0's header checksum takes bytes 36 to 39. Everything after that up to the end of the
    // file is zero, slot 1 included.
    EXPECT_EQ(empty.substr(k_superblock + 40), std::string(empty.size() - k_superblock - 40, '\0'));

    EXPECT_EQ(index_with_rows(31).serialize().size(), 1666516U);
    EXPECT_EQ(index_with_rows(32).serialize().size(), 1666516U + 24960U);
    EXPECT_EQ(index_with_rows(65).serialize().size(), 1666516U + 2 * 24960U);
}

TEST(VectorIndexFile, TwentyThousandRowsMakeSixHundredTwentyFiveBlocks) {
    const std::string file = index_with_rows(20000).serialize();
    // 1666516 + 625 × 24960 = 17266516, the 625 full blocks of 20000 / 32 rows.
    EXPECT_EQ(file.size(), 17266516U);
    auto loaded = VectorIndex::load(file);
    ASSERT_TRUE(loaded.ok()) << error_of(loaded);
    EXPECT_EQ(loaded->index.size(), 20000U);
}

TEST(VectorIndexFile, RoundTripsByteForByte) {
    for (const std::size_t rows : {std::size_t{0}, std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{77}}) {
        VectorIndex index = index_with_rows(rows);
        // Removing 1002 moves the last row into its place, so the round trip also covers an id
        // order that differs from insertion order.
        if (rows > 3) index.remove(1002);
        const std::string file = index.serialize();
        auto loaded = VectorIndex::load(file);
        ASSERT_TRUE(loaded.ok()) << rows << ": " << error_of(loaded);
        EXPECT_FALSE(loaded->warning.has_value());
        EXPECT_EQ(loaded->index.ids(), index.ids());
        EXPECT_EQ(loaded->index.dimensions(), k_dims);
        EXPECT_EQ(loaded->index.bit_width(), 4);
        // Serializing the loaded index must give back the very same bytes, not just the same rows.
        EXPECT_EQ(loaded->index.serialize(), file) << rows;
        for (const std::uint64_t id : index.ids()) EXPECT_EQ(loaded->index.reconstruct(id), index.reconstruct(id));
        // Bytes after the last full block are not read.
        EXPECT_TRUE(VectorIndex::load(file + "trailing bytes").ok());
    }
}

TEST(VectorIndexFile, OtherGeometriesRoundTrip) {
    for (const std::uint8_t bits : {std::uint8_t{2}, std::uint8_t{3}}) {
        // 64 dimensions at 2 and 3 bits. Values are integers from −2 to 2, and ids are 1, 4, 7, …,
        // so id 4 is the second row.
        auto index = VectorIndex::create(64, bits);
        ASSERT_TRUE(index.ok());
        std::vector<float> rows;
        std::vector<std::uint64_t> ids;
        for (std::uint64_t i = 0; i < 40; ++i) {
            for (int d = 0; d < 64; ++d) rows.push_back(static_cast<float>((d * 7 + static_cast<int>(i)) % 5) - 2.0F);
            ids.push_back(i * 3 + 1);
        }
        ASSERT_TRUE(index->add(rows, ids).ok());
        const std::string file = index->serialize();
        auto loaded = VectorIndex::load(file);
        ASSERT_TRUE(loaded.ok()) << error_of(loaded);
        EXPECT_EQ(loaded->index.serialize(), file);
        EXPECT_EQ(loaded->index.reconstruct(4), index->reconstruct(4));
    }
    // With an offset of 0.5 and a scale of 2 for each dimension, this row of 0.5s with a single
    // 4.5 reconstructs exactly, both before and after a save and load.
    Calibration calibration;
    calibration.offsets.assign(16, 0.5F);
    calibration.scales.assign(16, 2.0F);
    auto calibrated = VectorIndex::create(16, 4, calibration);
    ASSERT_TRUE(calibrated.ok());
    std::vector<float> row(16, 0.5F);
    row[3] = 4.5F;
    ASSERT_TRUE(calibrated->add(row, std::vector<std::uint64_t>{9}).ok());
    EXPECT_EQ(calibrated->reconstruct(9), row);
    const std::string file = calibrated->serialize();
    auto loaded = VectorIndex::load(file);
    ASSERT_TRUE(loaded.ok()) << error_of(loaded);
    EXPECT_EQ(loaded->index.reconstruct(9), row);
    EXPECT_EQ(loaded->index.serialize(), file);
}

// 37 rows give one full block and 5 tail rows in slot 0. Every byte of the superblock, and every
// byte of slot 0 up to and including its header checksum, must be covered: changing any one of
// them must make the load fail.
TEST(VectorIndexFile, EveryChangedHeaderByteIsRefused) {
    const std::size_t tail_rows = 5;
    const std::string file = index_with_rows(32 + tail_rows).serialize();
    // The + 4 takes in the header checksum itself.
    const std::size_t slot_checked = slot0_checked_length(tail_rows) + 4;
    std::vector<std::size_t> offsets;
    for (std::size_t at = 0; at < k_superblock; ++at) offsets.push_back(at);
    for (std::size_t at = 0; at < slot_checked; ++at) offsets.push_back(k_superblock + at);
    // One copy, each byte changed and restored in turn: copying the whole
    // file per byte would dominate the test.
    std::string damaged = file;
    for (const std::size_t at : offsets) {
        damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
        EXPECT_FALSE(VectorIndex::load(damaged).ok()) << "byte " << at;
        damaged[at] = file[at];
    }
}

// 67 rows give two full blocks, so the file ends at k_data + 2 × k_block. Every shorter length is
// refused, and that includes losing exactly the last block at k_data + k_block.
TEST(VectorIndexFile, TruncationBeforeTheLastBlockIsRefused) {
    const std::string file = index_with_rows(64 + 3).serialize();
    std::vector<std::size_t> lengths = {0, 3, 11, 12, 23, 24, 100, 155, 156, 1000, k_data - 1, k_data,
                                        k_data + 1, k_data + k_block, file.size() - 1};
    // Lengths from 4096 in steps of 65536 add samples throughout the block area.
    for (std::size_t length = 4096; length < file.size(); length += 65536) lengths.push_back(length);
    for (const std::size_t length : lengths) {
        EXPECT_FALSE(VectorIndex::load(file.substr(0, length)).ok()) << length;
    }
    EXPECT_TRUE(VectorIndex::load(file).ok());
}

TEST(VectorIndexFile, RefusesSpecificFaults) {
    // 33 rows give one full block and one tail row. `with` changes a fresh copy of the file each
    // time and returns the load's error text, or "loaded".
    const std::string file = index_with_rows(33).serialize();
    const auto with = [&](auto change) {
        std::string copy = file;
        change(copy);
        return error_of(VectorIndex::load(copy));
    };
    EXPECT_EQ(with([](std::string& f) { f[6] = 0; }), "rows without ids are not supported");
    EXPECT_EQ(with([](std::string& f) { f[0] = 'X'; }), "not a vector index file (bad magic)");
    EXPECT_EQ(with([](std::string& f) { f[2] = '7'; }), "not a vector index file (bad magic)");
    EXPECT_EQ(with([](std::string& f) { f[27] = 0x3F; }), "codebook differs from the canonical one");
    EXPECT_EQ(with([](std::string& f) { put_u32(f, 20, 512); }), "unsupported commit capacity");

    // Block bytes are not covered by the file's checksums, but a scale
    // outside [0, 1e22] is still refused.
    const std::size_t first_scale = k_data + 32 * 768;
    for (const float scale : {-1.0F, std::numeric_limits<float>::infinity(), std::nanf(""), 2e22F}) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &scale, 4);
        EXPECT_EQ(with([&](std::string& f) { put_u32(f, first_scale + 4, bits); }), "row scale out of range") << scale;
    }
    // Zero is at the low end of the allowed range, so the file still loads.
    EXPECT_EQ(with([&](std::string& f) { put_u32(f, first_scale + 4, 0); }), "loaded");

    // A tail row repeating an id of block 0, with the header resealed.
    EXPECT_EQ(with([&](std::string& f) {
                  // The single tail row begins right after slot 0's 16-byte generation and row
                  // count. Its id follows the 768 code bytes and the 4-byte scale.
                  const std::size_t tail_id = k_superblock + 16 + 768 + 4;
                  // 1000 is the id of block 0's first row, so this creates a duplicate.
                  put_u64(f, tail_id, 1000);
                  reseal_slot0(f, 1);
              }),
              "duplicate row id");
    // A tail scale that is out of range, resealed.
    EXPECT_EQ(with([&](std::string& f) {
                  // The tail row's scale word, right after its code.
                  put_u32(f, k_superblock + 16 + 768, 0xBF800000U);
                  reseal_slot0(f, 1);
              }),
              "row scale out of range");
}

TEST(VectorIndexFile, AppliesTheNewestValidCommit) {
    // 33 rows: block 0 and one tail row. Slot 1 is written by hand with generation 1 to make it
    // the newer commit.
    VectorIndex index = index_with_rows(33);
    std::string file = index.serialize();
    const std::string block0 = file.substr(k_data, k_block);
    // Slot 1, generation 1: the same rows, plus one pending operation that
    // replaces row 3 of block 0 with the code, scale and id of another row.
    VectorIndex replacement = make_index();
    const auto vector = sparse_vector(4242);
    ASSERT_TRUE(replacement.add(vector, std::vector<std::uint64_t>{77}).ok());
    const std::string one_row = replacement.serialize();
    // The one row of a 1-row index is stored as slot 0's tail row; this takes its code, scale and
    // id as one 780-byte piece.
    const std::string row_bytes = one_row.substr(k_superblock + 16, k_tail_row);

    // Generation 1 in slot 1: its lowest bit equals the slot number. The row count stays 33.
    std::string header = u64_bytes(1) + u64_bytes(33);
    header += file.substr(k_superblock + 16, k_tail_row);  // the tail row of slot 0
    // A pending-operation count of 1, then the operation's own fields, then the replacement row's
    // bytes.
    header += u32_bytes(1) + u32_bytes(0) + std::string(1, '\x01') + std::string(1, '\x03') + row_bytes;
    header += u32_bytes(1) + u32_bytes(0);           // touched: block 0
    header += u32_bytes(0) + u32_bytes(0);           // appended range
    // As built here, the data checksum covers the generation, the touched block's index, then that
    // block's bytes as they stand on disk.
    header += u32_bytes(file_checksum(u64_bytes(1) + u32_bytes(0) + block0));
    // The header checksum comes last and covers every header byte before it.
    header += u32_bytes(file_checksum(header));
    file.replace(k_superblock + k_slot, header.size(), header);

    auto loaded = VectorIndex::load(file);
    ASSERT_TRUE(loaded.ok()) << error_of(loaded);
    EXPECT_FALSE(loaded->warning.has_value());
    EXPECT_TRUE(loaded->index.contains(77));
    // After the operation is applied, row position 3 holds 77, and the id 1003 that was there is
    // gone.
    EXPECT_FALSE(loaded->index.contains(1003));
    EXPECT_EQ(loaded->index.ids()[3], 77U);
    EXPECT_EQ(loaded->index.reconstruct(77), replacement.reconstruct(77));

    // When block 0 no longer matches the newest commit's data checksum,
    // the older commit is used and the loss is reported.
    std::string stale = file;
    // Changing one byte of block 0 breaks slot 1's data checksum. Slot 0 touched no block, so it
    // stays valid, and the loader falls back to it with a warning.
    stale[k_data + 100] = static_cast<char>(stale[k_data + 100] ^ 1);
    auto fallback = VectorIndex::load(stale);
    ASSERT_TRUE(fallback.ok()) << error_of(fallback);
    ASSERT_TRUE(fallback->warning.has_value());
    EXPECT_TRUE(fallback->index.contains(1003));

    // A generation whose lowest bit is not the slot number is not valid.
    std::string wrong_parity = file;
    // Generation 2 is even but sits in slot 1, so slot 1 is ignored and slot 0 loads with row 1003
    // intact.
    put_u64(wrong_parity, k_superblock + k_slot, 2);
    auto older = VectorIndex::load(wrong_parity);
    ASSERT_TRUE(older.ok());
    EXPECT_TRUE(older->index.contains(1003));
}

// ---- exact re-scoring ----------------------------------------------------------------

/// The inner product as the exact search defines it: single precision, in
/// ascending dimension order.
float exact_product(const std::vector<float>& a, const std::vector<float>& b) {
    // Accumulates in float and in dimension order, not in double. The exact search's scores are
    // compared to this with `EXPECT_EQ`, so the order of the sums must match.
    float sum = 0.0F;
    for (std::size_t d = 0; d < a.size(); ++d) sum += a[d] * b[d];
    return sum;
}

/// A row of 1536 values, zero except at the given dimensions.
std::vector<float> row_with(std::initializer_list<std::pair<std::uint32_t, float>> values) {
    std::vector<float> row(k_dims, 0.0F);
    for (const auto& [d, value] : values) row[d] = value;
    return row;
}

/// The non-zero values of `row` as the index keeps them.
std::vector<std::pair<std::uint32_t, float>> nonzero(const std::vector<float>& row) {
    std::vector<std::pair<std::uint32_t, float>> out;
    for (std::uint32_t d = 0; d < row.size(); ++d) {
        if (row[d] != 0.0F) out.emplace_back(d, row[d]);
    }
    return out;
}
// An absent optional gives an empty list, so a removed id compares like a row with no values.
std::vector<std::pair<std::uint32_t, float>> pairs(const std::optional<std::vector<ExactValue>>& values) {
    std::vector<std::pair<std::uint32_t, float>> out;
    if (values) {
        for (const ExactValue& value : *values) out.emplace_back(value.dimension, value.value);
    }
    return out;
}

/// Four rows whose quantised order on dimension 10 is wrong: A (0.3, scale
/// 1) stands at level 0.27, B (0.29, scale 0.5) at 0.55 x 0.5 = 0.275. C
/// shares no dimension with the query; D opposes it.
struct Misranked {
    // Dimensions 11 and 12 set the scales: A's largest value is 1.0 and B's is 0.5. So B's 0.29
    // becomes 0.58, nearest level 0.55, and decodes to 0.275. That is above A's 0.27, the reverse
    // of the true 0.3 > 0.29.
    VectorIndex index = make_index();
    std::vector<float> query = row_with({{10, 1.0F}});
    static constexpr std::uint64_t a = 30, b = 20, c = 10, d = 40;

    Misranked() {
        std::vector<float> rows;
        for (const auto& row : {row_with({{10, 0.3F}, {11, 1.0F}}), row_with({{10, 0.29F}, {12, 0.5F}}),
                                row_with({{13, 1.0F}}), row_with({{10, -0.2F}, {14, 1.0F}})}) {
            rows.insert(rows.end(), row.begin(), row.end());
        }
        EXPECT_TRUE(index.add(rows, std::vector<std::uint64_t>{a, b, c, d}).ok());
    }
};

TEST(VectorIndexSearchExact, RanksByTheExactProductWhereTheCodesMisrank) {
    Misranked m;
    const std::vector<std::uint64_t> allowed = {m.a, m.b, m.c, m.d};
    auto quantised = m.index.search(m.query, 4, allowed);
    ASSERT_TRUE(quantised.ok());
    // This confirms the quantised search really does misrank A and B; otherwise the exact test
    // proves nothing.
    ASSERT_EQ(quantised->ids, (std::vector<std::uint64_t>{m.b, m.a, m.c, m.d}));

    auto exact = m.index.search_exact(m.query, 4, allowed);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->rows, 1U);
    EXPECT_EQ(exact->width, 4U);
    EXPECT_EQ(exact->ids, (std::vector<std::uint64_t>{m.a, m.b, m.c, m.d}));
    // The exact products; the row sharing nothing scores exactly 0.
    EXPECT_EQ(exact->scores, (std::vector<float>{0.3F, 0.29F, 0.0F, -0.2F}));

    // k = 1 still finds the exact best though the quantised best is B.
    auto best = m.index.search_exact(m.query, 1, allowed);
    ASSERT_TRUE(best.ok());
    EXPECT_EQ(best->ids, std::vector<std::uint64_t>{m.a});
    EXPECT_EQ(best->width, 1U);
    // Only allowed rows, repeats and unknown ids ignored; k = 0 gives none.
    auto some = m.index.search_exact(m.query, 4, std::vector<std::uint64_t>{m.d, m.b, m.b, 999});
    ASSERT_TRUE(some.ok());
    EXPECT_EQ(some->ids, (std::vector<std::uint64_t>{m.b, m.d}));
    auto none = m.index.search_exact(m.query, 0, allowed);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->width, 0U);
    // A query of the wrong length is refused, and so is one holding infinity.
    EXPECT_FALSE(m.index.search_exact(std::vector<float>(10, 0.0F), 1, allowed).ok());
    std::vector<float> infinite = m.query;
    infinite[3] = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(m.index.search_exact(infinite, 1, allowed).ok());
}

TEST(VectorIndexSearchExact, ScoresAreTheSlotOrderProductTiesByAscendingId) {
    // 300 rows fill 9 blocks and leave 12 tail rows. Three more rows are added as exact copies of
    // seeds 0, 1 and 2 under ids 5, 7 and 6, so each pair ties exactly.
    VectorIndex index = index_with_rows(300);
    // Rows 1000..1002 again under new ids: equal scores, ordered by id.
    std::vector<float> twins;
    for (std::uint32_t i = 0; i < 3; ++i) {
        const auto row = sparse_vector(i);
        twins.insert(twins.end(), row.begin(), row.end());
    }
    ASSERT_TRUE(index.add(twins, std::vector<std::uint64_t>{5, 7, 6}).ok());
    std::vector<std::uint64_t> allowed(index.ids().begin(), index.ids().end());
    for (const std::uint32_t seed : {0U, 1U, 2U, 77U}) {
        // Seed 77 stands for a dense query: 300 draws from seed 9999, so it touches far more
        // dimensions than the 12-draw queries.
        const auto query = sparse_vector(seed == 77 ? 9999 : seed, seed == 77 ? 300 : 12);
        auto found = index.search_exact(query, 100, allowed);
        ASSERT_TRUE(found.ok());
        ASSERT_EQ(found->width, 100U);
        // The same 100 as ranking every row by its exact product.
        std::vector<std::pair<float, std::uint64_t>> all;
        for (std::size_t i = 0; i < 303; ++i) {
            // Positions 300 to 302 map to ids 5, 7 and 6, whose rows came from seeds 0, 1 and 2.
            const std::uint64_t id = i < 300 ? 1000 + i : std::vector<std::uint64_t>{5, 7, 6}[i - 300];
            all.emplace_back(exact_product(query, sparse_vector(static_cast<std::uint32_t>(i < 300 ? i : i - 300))), id);
        }
        // Best score first; equal scores go by ascending id. This is the order `search_exact` must
        // reproduce, so for the twins 5 and 6 rank before 1000 and 1002, and 7 before 1001.
        std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
            return x.first > y.first || (x.first == y.first && x.second < y.second);
        });
        for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(found->ids[i], all[i].second) << i;
        for (std::size_t i = 0; i < found->width; ++i) {
            const std::uint64_t id = found->ids[i];
            // Ids below 1000 are the twins: 5 → seed 0, 7 → seed 1, 6 → seed 2.
            const auto row = sparse_vector(static_cast<std::uint32_t>(id < 1000 ? (id == 5 ? 0 : id == 7 ? 1 : 2)
                                                                                 : id - 1000));
            EXPECT_EQ(found->scores[i], exact_product(query, row)) << id;
            if (i > 0) {
                const bool ordered = found->scores[i - 1] > found->scores[i] ||
                                     (found->scores[i - 1] == found->scores[i] && found->ids[i - 1] < id);
                EXPECT_TRUE(ordered) << i;
            }
        }
    }
}

TEST(VectorIndexSearchExact, ExactValuesFollowRowsThroughRemovals) {
    // 40 values per row: removing most rows passes the arena's compaction.
    VectorIndex index = make_index();
    std::vector<float> rows;
    std::vector<std::uint64_t> ids;
    for (std::uint32_t i = 0; i < 300; ++i) {
        const auto row = sparse_vector(i, 40);
        rows.insert(rows.end(), row.begin(), row.end());
        ids.push_back(1000 + i);
    }
    ASSERT_TRUE(index.add(rows, ids).ok());
    // Keeps only multiples of 5: 60 of the 300 rows. Adding 4000 brings the count to 61.
    for (std::uint64_t id = 1000; id < 1300; ++id) {
        if (id % 5 != 0) index.remove(id);
    }
    const auto again = sparse_vector(4000, 40);
    ASSERT_TRUE(index.add(again, std::vector<std::uint64_t>{4000}).ok());
    ASSERT_EQ(index.size(), 61U);
    EXPECT_TRUE(index.has_exact_values());
    for (const std::uint64_t id : index.ids()) {
        const auto seed = static_cast<std::uint32_t>(id == 4000 ? 4000 : id - 1000);
        // An id's exact values are its non-zero dimensions in ascending order, each with its
        // value, even after removals have moved rows around.
        EXPECT_EQ(pairs(index.exact_values(id)), nonzero(sparse_vector(seed, 40))) << id;
    }
    EXPECT_FALSE(index.exact_values(1001).has_value());
}

TEST(VectorIndexExactValues, RoundTripThroughTheirOwnFile) {
    VectorIndex index = index_with_rows(77);
    index.remove(1002);
    const std::string file = index.serialize();
    std::string exact;
    // Writes the exact values to their own byte string, tied to the label "binding".
    // `load_exact_values` must be given the same label later.
    index.serialize_exact_values("binding", exact);

    auto loaded = VectorIndex::load(file);
    ASSERT_TRUE(loaded.ok());
    VectorIndex& copy = loaded->index;
    // Without exact values the exact search is the quantised one.
    EXPECT_FALSE(copy.has_exact_values());
    const auto query = sparse_vector(4242, 60);
    const std::vector<std::uint64_t> allowed(index.ids().begin(), index.ids().end());
    EXPECT_EQ(copy.search_exact(query, 10, allowed)->scores, copy.search(query, 10, allowed)->scores);
    // Rows added meanwhile do not make the values known.
    ASSERT_TRUE(copy.add(sparse_vector(5000), std::vector<std::uint64_t>{5000}).ok());
    EXPECT_FALSE(copy.has_exact_values());
    // The extra row is removed before loading. This makes the rows match the ones the exact values
    // were written for.
    copy.remove(5000);

    auto taken = copy.load_exact_values(exact, "binding");
    ASSERT_TRUE(taken.ok()) << taken.error().to_string();
    EXPECT_TRUE(copy.has_exact_values());
    auto expected = index.search_exact(query, 10, allowed);
    auto actual = copy.search_exact(query, 10, allowed);
    EXPECT_EQ(actual->ids, expected->ids);
    EXPECT_EQ(actual->scores, expected->scores);
    for (const std::uint64_t id : index.ids()) EXPECT_EQ(pairs(copy.exact_values(id)), pairs(index.exact_values(id)));
    std::string again;
    copy.serialize_exact_values("binding", again);
    // Writing the loaded values out again gives back the very same bytes.
    EXPECT_EQ(again, exact);

    // An empty index has nothing to miss.
    EXPECT_TRUE(VectorIndex::load(make_index().serialize())->index.has_exact_values());
}

TEST(VectorIndexExactValues, RefusesValuesOfAnotherIndexOrDamaged) {
    VectorIndex index = index_with_rows(40);
    std::string exact;
    index.serialize_exact_values("binding", exact);
    // Same ids as `index` but in a different order. Removing 1000 moves 1039 to the front, and
    // 1000 then goes back in at the end.
    VectorIndex reordered = index_with_rows(40);
    reordered.remove(1000);
    ASSERT_TRUE(reordered.add(sparse_vector(0), std::vector<std::uint64_t>{1000}).ok());

    /// Reseals `bytes` after a change, so that the check behind the
    /// checksum is reached.
    const auto resealed = [](std::string bytes) {
        // The exact values file ends with a 4-byte checksum of everything before it. This replaces
        // it with a fresh one.
        bytes.resize(bytes.size() - 4);
        bytes += u32_bytes(file_checksum(bytes));
        return bytes;
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::string binding;
        const VectorIndex* target;
        const char* error;
    };
    std::string flipped = exact;
    flipped[exact.size() / 2] = static_cast<char>(flipped[exact.size() / 2] ^ 1);
    std::string unordered = exact;
    // Offset at which the two dimensions are overwritten, per the comment on the next line.
    const std::size_t dimensions_at = 32 + 7 + 12 * 40;
    put_u32(unordered, dimensions_at, 0x00050005U);  // row 0's first two dimensions equal
    std::string nan_value = exact;
    // The last 4-byte word before the checksum.
    put_u32(nan_value, exact.size() - 8, 0x7FC00000U);
    const Case cases[] = {
        {"empty", "", "binding", &index, "not an exact values file"},
        {"bad magic", "X" + exact.substr(1), "binding", &index, "not an exact values file"},
        {"flipped byte", flipped, "binding", &index, "exact values checksum mismatch"},
        {"truncated", exact.substr(0, exact.size() - 1), "binding", &index, "exact values checksum mismatch"},
        {"other binding", exact, "other", &index, "exact values belong to another index"},
        {"other row order", exact, "binding", &reordered, "exact values belong to another index"},
        {"dimensions out of order", resealed(unordered), "binding", &index, "exact values are malformed"},
        {"value not finite", resealed(nan_value), "binding", &index, "exact values are malformed"},
        {"value count", resealed(exact.substr(0, exact.size() - 10) + exact.substr(exact.size() - 4)), "binding",
         &index, "exact values are truncated"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh load, so an earlier case cannot leave values behind. A
        // refused file must leave `has_exact_values` false.
        auto loaded = VectorIndex::load(c.target->serialize());
        ASSERT_TRUE(loaded.ok());
        auto taken = loaded->index.load_exact_values(c.bytes, c.binding);
        EXPECT_EQ(taken.ok() ? "taken" : taken.error().to_string(), c.error) << c.name;
        EXPECT_FALSE(loaded->index.has_exact_values()) << c.name;
    }
}

TEST(VectorIndexExactValues, RestoredFromTheCallersVectors) {
    VectorIndex index = index_with_rows(50);
    auto loaded = VectorIndex::load(index.serialize());
    ASSERT_TRUE(loaded.ok());
    VectorIndex& copy = loaded->index;
    // A non-finite value in any row refuses the whole restore, and no values are kept.
    auto bad = copy.restore_exact_values([](std::uint64_t id, std::span<float> out) {
        if (id == 1033) out[5] = std::nanf("");
    });
    EXPECT_EQ(bad.ok() ? "restored" : bad.error().to_string(), "vector holds a value that is not finite");
    EXPECT_FALSE(copy.has_exact_values());

    std::vector<std::uint64_t> asked;
    auto restored = copy.restore_exact_values([&](std::uint64_t id, std::span<float> out) {
        asked.push_back(id);
        const auto row = sparse_vector(static_cast<std::uint32_t>(id - 1000));
        std::copy(row.begin(), row.end(), out.begin());
    });
    ASSERT_TRUE(restored.ok());
    // The callback is asked for each row once, in the index's row order.
    EXPECT_EQ(asked, copy.ids());
    // Values rebuilt from the caller's floats match those the original index kept when it was
    // given the same rows.
    for (const std::uint64_t id : index.ids()) EXPECT_EQ(pairs(copy.exact_values(id)), pairs(index.exact_values(id)));
}

}  // namespace
}  // namespace zorla::memory_index
