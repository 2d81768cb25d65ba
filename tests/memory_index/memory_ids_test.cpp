/*
 * Tests the memory ID rules: vector IDs taken from the first eight digest bytes, validation and
 * byte-order sorting of document collections with per-document, count and total-size limits, the
 * vector-ID-to-memory-ID table, size-bounded cache file reads, and atomic file replacement.
 * collect flattens a collection result into one string, so a single comparison checks order,
 * content and error message together. The file-system tests work inside a TempDir and check what
 * remains in it with leftovers.
 */
#include "memory_index/memory_ids.hpp"

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/without_access_override.hpp"

namespace zorla::memory_index {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Joins each id=text pair with a trailing semicolon, in the order the result yields them, or gives
// "error: " and the message; e.g. {{"b","2"},{"a","1"}} gives "a=1;b=2;".
std::string collect(std::vector<records::Document> documents) {
    auto result = collect_memory_documents(std::move(documents));
    if (!result.ok()) return "error: " + result.error().to_string();
    std::string out;
    for (const auto& [id, text] : *result) out += id + "=" + text + ";";
    return out;
}

// Names come in directory iteration order, which is unspecified, so a caller comparing more than
// one name sorts them first.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

TEST(MemoryVectorId, IsTheFirstEightDigestBytesLittleEndian) {
    // Digest bytes are read with the first byte as the least significant, so in the empty-input
    // case below e3 lands in the lowest byte.
    EXPECT_EQ(memory_vector_id("abc"), 0xEACF018FBF1678BAULL);
    EXPECT_EQ(memory_vector_id("abc"), 16919744041952114874ULL);
    // SHA-256("") begins e3 b0 c4 42 98 fc 1c 14.
    EXPECT_EQ(memory_vector_id(""), 0x141CFC9842C4B0E3ULL);
}

TEST(CollectMemoryDocuments, OrdersByIdAndChecksEachRule) {
    struct Case {
        std::vector<records::Document> documents;
        std::string expected;
    };
    const std::string id_message = "error: memory ID must contain 1-256 bytes without control characters";
    // 128 copies of a two-byte UTF-8 sequence make exactly 256 bytes, the longest allowed ID; the
    // next case adds one ASCII byte to make 257.
    std::string two_byte_id;
    for (int i = 0; i < 128; ++i) two_byte_id += "\xC3\xA9";
    // Sorting is by raw bytes: "B" comes before any lowercase ID, "a" before "ab", and the
    // multi-byte ID after every ASCII one. Tab, newline, DEL and the C1 controls U+0085 and U+009F
    // are refused, but U+00A0 (C2 A0) is not a control and is accepted. Text of exactly 32768
    // bytes passes and 32769 fails.
    const Case cases[] = {
        {{}, ""},
        {{{"b", "2"}, {"a", "1"}, {"B", "3"}, {"\xC3\xA9", "4"}, {"ab", "5"}}, "B=3;a=1;ab=5;b=2;\xC3\xA9=4;"},
        {{{two_byte_id, "x"}}, two_byte_id + "=x;"},
        {{{two_byte_id + "a", "x"}}, id_message},
        {{{"", "x"}}, id_message},
        {{{"a\tb", "x"}}, id_message},
        {{{"a\nb", "x"}}, id_message},
        {{{"a\x7F", "x"}}, id_message},
        {{{"a\xC2\x85", "x"}}, id_message},
        {{{"a\xC2\x9F", "x"}}, id_message},
        {{{"a\xC2\xA0", "x"}}, "a\xC2\xA0=x;"},
        {{{"m", std::string(32768, 't')}}, "m=" + std::string(32768, 't') + ";"},
        {{{"m 1", std::string(32769, 't')}}, "error: memory m 1 exceeds 32768 text bytes"},
        {{{"a", "1"}, {"b", "2"}, {"a", "3"}}, "error: duplicate memory ID a"},
        // The size checks come before the repeat check.
        {{{"a", "1"}, {"a", std::string(32769, 't')}}, "error: memory a exceeds 32768 text bytes"},
        // The first failing document decides.
        {{{"", "x"}, {"a", std::string(32769, 't')}}, id_message},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collect(c.documents), c.expected) << c.documents.size() << " documents";
    }
}

TEST(CollectMemoryDocuments, CountAndTotalLimits) {
    std::vector<records::Document> documents;
    // Twenty thousand documents is the most allowed.
    for (int i = 0; i < 20000; ++i) documents.push_back({"m" + std::to_string(i), "t"});
    EXPECT_TRUE(collect_memory_documents(documents).ok());
    documents.push_back({"", ""});  // bad, but the count is checked first
    EXPECT_EQ(collect(documents), "error: memory collection exceeds 20000 documents");

    // Ids count toward the total: 512 documents of a 6-byte id and 32762
    // bytes of text make exactly 16 MiB; one more byte crosses it.
    std::vector<records::Document> full;
    for (int i = 0; i < 512; ++i) {
        std::string id = std::to_string(i);
        // Zero-pads i, at most 511, to four digits, so every id is "id" plus four digits, six
        // bytes.
        id.insert(0, 4 - id.size(), '0');
        full.push_back({"id" + id, std::string(32762, 'x')});
    }
    EXPECT_TRUE(collect_memory_documents(full).ok());
    // The one-byte id "z" with empty text brings the total to 16777217.
    full.push_back({"z", ""});
    EXPECT_EQ(collect(full), "error: memory collection text exceeds 16777216 bytes");
}

TEST(AssignMemoryVectorIds, MapsEachVectorIdBack) {
    const MemoryCollection collection = {{"abc", "1"}, {"def", "2"}};
    auto table = assign_memory_vector_ids(collection);
    ASSERT_TRUE(table.ok());
    EXPECT_EQ(table->size(), 2U);
    EXPECT_EQ(table->at(16919744041952114874ULL), "abc");
    EXPECT_EQ(table->at(memory_vector_id("def")), "def");
}

TEST(ReadMemoryCacheFile, ReadsRegularFilesWithinTheLimit) {
    TempDir dir;
    testing::write_file(dir / "file", "0123456789");
    std::string bytes;
    // A file exactly at the limit is read, so the limit is inclusive.
    auto exact = read_memory_cache_file(dir / "file", 10, bytes);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(bytes, "0123456789");

    auto over = read_memory_cache_file(dir / "file", 9, bytes);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().to_string(), "memory cache exceeds its size limit");

    // The same buffer again: nothing of the earlier file is left in it.
    testing::write_file(dir / "empty", "");
    auto empty = read_memory_cache_file(dir / "empty", 0, bytes);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(bytes, "");

    // OS failures are reported as the system error text followed by "(os error N)".
    auto missing = read_memory_cache_file(dir / "missing", 10, bytes);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");

    fs::create_symlink(dir / "file", dir / "link");
    fs::create_directory(dir / "folder");
    // A FIFO is refused on the open descriptor, without waiting for a writer.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A symlink is refused even though it points at a regular file; so are a directory and a FIFO.
    for (const char* name : {"link", "folder", "fifo"}) {
        auto refused = read_memory_cache_file(dir / name, 100, bytes);
        ASSERT_FALSE(refused.ok()) << name;
        EXPECT_EQ(refused.error().to_string(), "memory cache must be a regular file") << name;
    }
}

TEST(WriteFileAtomically, ReplacesTheTargetAndLeavesNoTemporary) {
    TempDir dir;
    ASSERT_TRUE(write_file_atomically(dir.path(), "memory.kqx", "first").ok());
    EXPECT_EQ(testing::read_file(dir / "memory.kqx"), "first");
    ASSERT_TRUE(write_file_atomically(dir.path(), "memory.kqx", "second").ok());
    EXPECT_EQ(testing::read_file(dir / "memory.kqx"), "second");
    // Only the target remains, so the temporary used for each write is gone.
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{"memory.kqx"});
}

TEST(WriteFileAtomically, FailureKeepsTheTargetWhole) {
    TempDir dir;
    ASSERT_TRUE(write_file_atomically(dir.path(), "memory-index.json", "old").ok());

    // The rename fails when the target is a non-empty folder: the
    // temporary was written and must be removed again.
    fs::create_directories(dir / "busy" / "child");
    // The rename onto a non-empty directory fails, the error carries no added context, and the
    // directory and its child survive.
    auto renamed = write_file_atomically(dir.path(), "busy", "new");
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error().contexts().size(), 0U);
    EXPECT_TRUE(fs::is_directory(dir / "busy" / "child"));

    // Creating the temporary fails in a read-only folder (for root too,
    // once its override of permissions is dropped).
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    // created is assigned inside the callback; dropped is the runner's own status, zero on success
    // and otherwise an OS error code.
    Result<void> created;
    const int dropped = testing::run_without_access_override(
        [&] { created = write_file_atomically(dir.path(), "memory-index.json", "new"); });
    // Permissions are restored before any assertion, so a failed check cannot leave the folder
    // read-only for the rest of the test and its cleanup.
    fs::permissions(dir.path(), fs::perms::owner_all);
    ASSERT_EQ(dropped, 0) << Error::os(dropped).cause_text();
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().to_string(), "Permission denied (os error 13)");
    // The earlier target keeps its old content, and nothing but the two earlier names is left
    // beside it.
    EXPECT_EQ(testing::read_file(dir / "memory-index.json"), "old");
    auto names = leftovers(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"busy", "memory-index.json"}));

    // A target folder that does not exist is reported with the plain OS error text.
    auto missing_folder = write_file_atomically(dir / "missing", "memory.kqx", "x");
    ASSERT_FALSE(missing_folder.ok());
    EXPECT_EQ(missing_folder.error().to_string(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zorla::memory_index
