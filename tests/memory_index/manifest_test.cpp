/*
 * Exercises the on-disk life of the memory index across three calls. start_memory_index loads a
 * folder, sync_memory_documents writes memory.kqx, memory.kqx.exact and memory-index.json, and
 * search_memory_index answers queries. Each test saves a folder with save_folder, damages or edits
 * one file, then restarts through restart or load, which capture item count, cached flag, warnings
 * and hits. A bad manifest gives an empty, uncached start with the manifest warning until a sync.
 * A bad vector file is rebuilt from the manifest texts and saved again with the index warning, and
 * a bad exact-values file is remade without any warning. In every damage case shown, the start
 * itself still succeeds.
 */
#include "memory_index/manifest.hpp"

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_index/encoder.hpp"
#include "memory_index/operations.hpp"
#include "memory_index/service.hpp"
#include "support/temp_dir.hpp"
#include "util/sha256.hpp"

namespace zorla::memory_index {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The documents are given out of id order, so sorting on save shows in the written manifest.
const std::vector<records::Document> k_documents = {{"m2", "Dogs chase cats"}, {"m1", "The cat sat on the mat"}};

/// Starts on `dir`, syncs `documents` and ends, leaving both files.
void save_folder(const TempDir& dir, const std::vector<records::Document>& documents = k_documents) {
    auto state = start_memory_index(dir.path());
    ASSERT_TRUE(state.ok()) << state.error().to_string();
    ASSERT_TRUE(sync_memory_documents(*state, documents).ok());
    // A successful sync writes the files and marks the state cached.
    ASSERT_TRUE(state->cached);
}

// Summary of one restart. When start_memory_index fails, ok stays false, error holds the message,
// and the other fields keep their defaults.
struct Started {
    bool ok = false;
    std::string error;
    std::size_t items = 0;
    bool cached = false;
    std::vector<std::string> warnings;
    std::vector<records::MemorySearchHit> hits;
};

Started restart(const TempDir& dir) {
    Started out;
    auto state = start_memory_index(dir.path());
    if (!state.ok()) {
        out.error = state.error().to_string();
        return out;
    }
    out.ok = true;
    out.items = state->collection.size();
    out.cached = state->cached;
    out.warnings = state->warnings;
    // The query matches both documents, so hits shows how many of them the restarted index can
    // find. A failed search leaves hits empty.
    auto hits = search_memory_index(*state, "cat chase", {"m1", "m2"}, 10);
    if (hits.ok()) out.hits = *hits;
    return out;
}

// Replaces the first occurrence of from. The assertion fails the test when the text is absent, so
// a damage case cannot quietly do nothing.
void edit_manifest(const TempDir& dir, const std::string& from, const std::string& to) {
    std::string manifest = read_file(dir / "memory-index.json");
    const auto at = manifest.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    manifest.replace(at, from.size(), to);
    write_file(dir / "memory-index.json", manifest);
}

// Each warning is wrapped in a one-element vector so it compares directly with a state's whole
// warning list.
const std::vector<std::string> k_manifest_warning = {std::string(k_manifest_recovery_warning)};
const std::vector<std::string> k_index_warning = {std::string(k_index_recovery_warning)};

TEST(SaveMemoryManifest, WritesTheManifestCompactlyInIdOrder) {
    TempDir dir;
    save_folder(dir);
    const std::string vectors = read_file(dir / "memory.kqx");
    EXPECT_EQ(vectors.size(), 1666516U);
    MemoryCollection collection = {{"m1", "The cat sat on the mat"}, {"m2", "Dogs chase cats"}};
    // The manifest is compact JSON with a fixed key order and documents sorted by id. The
    // fingerprint covers the documents, and indexSha256 covers the exact bytes of memory.kqx.
    EXPECT_EQ(read_file(dir / "memory-index.json"),
              R"({"version":1,"encoder":"zorla-lexical-tokens-bigrams-v1","dimensions":1536,"bitWidth":4,"fingerprint":")" +
                  memory_collection_fingerprint(collection) + R"(","indexSha256":")" + util::sha256_hex(vectors) +
                  R"(","documents":[{"id":"m1","text":"The cat sat on the mat"},{"id":"m2","text":"Dogs chase cats"}]})");

    // The same collection sent in another order writes the same bytes.
    TempDir other;
    // Reversed input order must give byte-identical manifest and vector files.
    save_folder(other, {k_documents[1], k_documents[0]});
    EXPECT_EQ(read_file(other / "memory-index.json"), read_file(dir / "memory-index.json"));
    EXPECT_EQ(read_file(other / "memory.kqx"), vectors);
}

TEST(SaveMemoryManifest, WritesWhatTheManifestRecordWriterWrites) {
    // The save writes the manifest straight from the state; it must be the
    // record's own form, escapes included.
    const std::vector<records::Document> tricky = {{"q\"uote", "line\nbreak\ttab \x01 \\ \xC3\xA9 \xF0\x9F\x98\x80 </script>"},
                                          {"\xC2\xA0space", ""},
                                          {"plain", "\x7F del"}};
    TempDir dir;
    save_folder(dir, tricky);
    auto read = records::deserialize_memory_manifest(read_file(dir / "memory-index.json"));
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    std::string expected;
    // Parsing the file and writing it back through the record writer must reproduce it byte for
    // byte.
    json::write_document(expected, *read, json::Style::compact);
    EXPECT_EQ(read_file(dir / "memory-index.json"), expected);
    ASSERT_EQ(read->documents.size(), 3U);
    // Index 1 because the save sorts ids by bytes: plain comes first and the id with a quote next.
    EXPECT_EQ(read->documents[1].id, "q\"uote");
    EXPECT_EQ(read->documents[1].text, tricky[0].text);
}

TEST(SaveMemoryManifest, ExactValuesThatCannotBeWrittenOnlyCostAWarningLine) {
    TempDir dir;
    // A non-empty directory occupies the exact-values path, so writing that file fails with EISDIR
    // while the other two files can still be written.
    write_file(dir / "memory.kqx.exact" / "inside", "a folder in the file's place");
    auto state = start_memory_index(dir.path());
    ASSERT_TRUE(state.ok()) << state.error().to_string();
    ::testing::internal::CaptureStderr();
    const auto synced = sync_memory_documents(*state, k_documents);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(synced.ok()) << synced.error().to_string();
    EXPECT_TRUE(state->cached);
    EXPECT_TRUE(state->warnings.empty());
    // The failure appears only as one stderr line. The sync succeeds, stays cached and adds no
    // warning to the state.
    EXPECT_EQ(said, "Zorla memory index exact values could not be persisted: " + Error::os(EISDIR).cause_text() +
                        "\n");
    EXPECT_TRUE(fs::exists(dir / "memory-index.json"));
}

TEST(LoadSavedMemoryIndex, TakesVerifiedFilesWithoutWriting) {
    TempDir dir;
    save_folder(dir);
    // The unchanged timestamp shows that the start read the verified pair without rewriting it.
    const auto written = fs::last_write_time(dir / "memory.kqx");
    const Started started = restart(dir);
    ASSERT_TRUE(started.ok) << started.error;
    EXPECT_EQ(started.items, 2U);
    EXPECT_TRUE(started.cached);
    EXPECT_TRUE(started.warnings.empty());
    EXPECT_EQ(started.hits.size(), 2U);
    EXPECT_EQ(fs::last_write_time(dir / "memory.kqx"), written);
}

TEST(LoadSavedMemoryIndex, EmptyFolderStartsEmptyAndCached) {
    TempDir dir;
    const Started started = restart(dir);
    ASSERT_TRUE(started.ok);
    EXPECT_EQ(started.items, 0U);
    EXPECT_TRUE(started.cached);
    EXPECT_TRUE(started.warnings.empty());
    // An empty folder starts cached with nothing to load, and the start creates no files.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(LoadSavedMemoryIndex, ABadManifestStartsEmptyAndWaits) {
    struct Case {
        const char* name;
        void (*damage)(const TempDir&);
    };
    // Each case leaves the manifest unusable. It is missing or unparseable, has the wrong version,
    // encoder, dimensions or bit width, lacks the digest key, or has text that no longer matches
    // the fingerprint. The rest give it a duplicated id or make its path a directory or a link.
    const Case cases[] = {
        {"missing manifest", [](const TempDir& dir) { fs::remove(dir / "memory-index.json"); }},
        {"not JSON", [](const TempDir& dir) { write_file(dir / "memory-index.json", "{"); }},
        {"version 2", [](const TempDir& dir) { edit_manifest(dir, "\"version\":1", "\"version\":2"); }},
        {"other encoder", [](const TempDir& dir) { edit_manifest(dir, "bigrams-v1", "bigrams-v2"); }},
        {"768 dimensions", [](const TempDir& dir) { edit_manifest(dir, "\"dimensions\":1536", "\"dimensions\":768"); }},
        {"bit width 8", [](const TempDir& dir) { edit_manifest(dir, "\"bitWidth\":4", "\"bitWidth\":8"); }},
        {"no indexSha256", [](const TempDir& dir) { edit_manifest(dir, "\"indexSha256\"", "\"indexSha512\""); }},
        {"edited text", [](const TempDir& dir) { edit_manifest(dir, "Dogs chase", "Cats chase"); }},
        {"repeated id", [](const TempDir& dir) { edit_manifest(dir, "\"id\":\"m2\"", "\"id\":\"m1\""); }},
        {"manifest is a folder",
         [](const TempDir& dir) {
             fs::remove(dir / "memory-index.json");
             fs::create_directory(dir / "memory-index.json");
         }},
        {"manifest is a link",
         [](const TempDir& dir) {
             fs::rename(dir / "memory-index.json", dir / "elsewhere.json");
             fs::create_symlink(dir / "elsewhere.json", dir / "memory-index.json");
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        save_folder(dir);
        c.damage(dir);
        const Started started = restart(dir);
        ASSERT_TRUE(started.ok) << c.name << ": " << started.error;
        EXPECT_EQ(started.items, 0U) << c.name;
        EXPECT_FALSE(started.cached) << c.name;
        // Without a usable manifest there are no texts to rebuild from, so the start holds nothing
        // and stays uncached until a sync writes a new pair.
        EXPECT_EQ(started.warnings, k_manifest_warning) << c.name;
    }
}

TEST(LoadSavedMemoryIndex, AnExtraManifestKeyIsIgnored) {
    TempDir dir;
    save_folder(dir);
    std::string manifest = read_file(dir / "memory-index.json");
    // The key is inserted right after the opening brace, so it comes before every known key.
    manifest.insert(1, R"("comment":{"any":[1,2]},)");
    write_file(dir / "memory-index.json", manifest);
    const Started started = restart(dir);
    EXPECT_EQ(started.items, 2U);
    EXPECT_TRUE(started.cached);
    EXPECT_TRUE(started.warnings.empty());
}

TEST(LoadSavedMemoryIndex, ABadVectorFileIsRebuiltAndSaved) {
    struct Case {
        const char* name;
        void (*damage)(const TempDir&);
    };
    // Each case keeps the manifest intact but makes memory.kqx unusable. It is missing, has a
    // flipped bit, is truncated, comes from another folder, or matches the digest while holding
    // another row count.
    const Case cases[] = {
        {"missing", [](const TempDir& dir) { fs::remove(dir / "memory.kqx"); }},
        {"flipped byte",
         [](const TempDir& dir) {
             std::string bytes = read_file(dir / "memory.kqx");
             bytes[200] = static_cast<char>(bytes[200] ^ 1);
             write_file(dir / "memory.kqx", bytes);
         }},
        {"truncated",
         [](const TempDir& dir) {
             std::string bytes = read_file(dir / "memory.kqx");
             write_file(dir / "memory.kqx", bytes.substr(0, bytes.size() - 1));
         }},
        // A file of another folder: intact, but not the one the manifest names.
        {"swapped",
         [](const TempDir& dir) {
             TempDir other;
             save_folder(other, {{"x", "other text"}});
             fs::copy_file(other / "memory.kqx", dir / "memory.kqx", fs::copy_options::overwrite_existing);
         }},
        // A checksum-consistent file with another row count: the manifest
        // digest is updated too, so the shape check has to catch it.
        {"other shape",
         [](const TempDir& dir) {
             TempDir other;
             save_folder(other, {{"x", "other text"}});
             const std::string bytes = read_file(other / "memory.kqx");
             write_file(dir / "memory.kqx", bytes);
             std::string manifest = read_file(dir / "memory-index.json");
             // 15 is the length of the key text "indexSha256":" including the opening quote, so at
             // points at the first of the 64 hex digits that follow.
             const auto at = manifest.find("\"indexSha256\":\"") + 15;
             manifest.replace(at, 64, util::sha256_hex(bytes));
             write_file(dir / "memory-index.json", manifest);
         }},
    };
    for (const auto& c : cases) {
        TempDir dir;
        save_folder(dir);
        const std::string good = read_file(dir / "memory.kqx");
        c.damage(dir);
        const Started started = restart(dir);
        ASSERT_TRUE(started.ok) << c.name << ": " << started.error;
        EXPECT_EQ(started.items, 2U) << c.name;
        EXPECT_TRUE(started.cached) << c.name;
        EXPECT_EQ(started.warnings, k_index_warning) << c.name;
        EXPECT_EQ(started.hits.size(), 2U) << c.name;
        // The rows are rebuilt from the manifest texts, so the saved file equals the original byte
        // for byte.
        EXPECT_EQ(read_file(dir / "memory.kqx"), good) << c.name;
        // The rebuilt pair verifies on the next start.
        const Started again = restart(dir);
        EXPECT_TRUE(again.cached && again.warnings.empty()) << c.name;
    }
}

// A vector file without a manifest is not loaded. A sync, even of no documents, writes a fresh
// manifest and clears the warning.
TEST(LoadSavedMemoryIndex, OnlyAVectorFileWaitsForASync) {
    TempDir dir;
    save_folder(dir);
    fs::remove(dir / "memory-index.json");
    auto state = start_memory_index(dir.path());
    ASSERT_TRUE(state.ok());
    EXPECT_FALSE(state->cached);
    EXPECT_EQ(state->warnings, k_manifest_warning);
    auto synced = sync_memory_documents(*state, {});
    ASSERT_TRUE(synced.ok());
    EXPECT_TRUE(synced->status.cached);
    EXPECT_TRUE(synced->status.warnings.empty());
    EXPECT_TRUE(fs::exists(dir / "memory-index.json"));
    EXPECT_EQ(read_file(dir / "memory.kqx").size(), 1666516U);
}

TEST(LoadSavedMemoryIndex, ASaveCutBetweenItsTwoWritesIsRepaired) {
    // The new vector file was written, the manifest write failed: the
    // folder holds the previous manifest beside a newer `memory.kqx`.
    TempDir dir;
    save_folder(dir);
    const std::string manifest = read_file(dir / "memory-index.json");
    // A second save with a third document leaves a newer vector file. Restoring the older manifest
    // afterwards creates the digest mismatch of an interrupted save.
    save_folder(dir, {{"m1", "The cat sat on the mat"}, {"m2", "Dogs chase cats"}, {"m3", "cat food"}});
    write_file(dir / "memory-index.json", manifest);
    const Started started = restart(dir);
    ASSERT_TRUE(started.ok);
    // The manifest decides what is loaded: its two documents are kept, and the vector file is
    // rebuilt to match them.
    EXPECT_EQ(started.items, 2U);
    EXPECT_EQ(started.warnings, k_index_warning);
    EXPECT_TRUE(started.cached);
}

TEST(LoadSavedMemoryIndex, AFailedRecoverySaveLeavesTheStateUncached) {
    TempDir dir;
    save_folder(dir);
    fs::remove(dir / "memory.kqx");
    // The manifest survives, but nothing can be written next to it.
    fs::create_directories(dir / "memory.kqx" / "busy");
    const Started started = restart(dir);
    ASSERT_TRUE(started.ok);
    EXPECT_EQ(started.items, 2U);
    EXPECT_FALSE(started.cached);
    // The failed save appends the caching warning after the recovery warning and leaves cached
    // false, while the two documents stay loaded.
    EXPECT_EQ(started.warnings, (std::vector<std::string>{std::string(k_index_recovery_warning),
                                                          std::string(k_caching_warning)}));
}

/// What a start on `dir` holds and answers, for comparing starts.
struct Loaded {
    std::size_t items = 0;
    bool cached = false;
    std::vector<std::string> warnings;
    bool exact = false;
    std::vector<std::pair<std::string, float>> hits;
};

// Uses EXPECT rather than ASSERT so it can return a default Loaded on failure, because ASSERT
// returns only from void functions.
Loaded load(const TempDir& dir) {
    Loaded out;
    auto state = start_memory_index(dir.path());
    EXPECT_TRUE(state.ok()) << state.error().to_string();
    if (!state.ok()) return out;
    out.items = state->collection.size();
    out.cached = state->cached;
    out.warnings = state->warnings;
    out.exact = state->index.has_exact_values();
    // Hits are kept as id and score pairs so two starts can be compared exactly, order included.
    auto hits = search_memory_index(*state, "cat chase the", {"m1", "m2"}, 10);
    EXPECT_TRUE(hits.ok());
    if (hits.ok()) {
        for (const auto& hit : *hits) out.hits.emplace_back(hit.id, hit.score);
    }
    return out;
}

TEST(LoadSavedMemoryIndex, TakesTheExactValuesFileOrMakesItAgain) {
    // The exact values only change scores and order, never the state: each
    // start has them, answers alike, and leaves the two files as they are.
    struct Case {
        const char* name;
        void (*change)(const TempDir& dir, const TempDir& other);
    };
    // The cases are intact, missing, one bit flipped, truncated, and replaced by the well-formed
    // exact values of a folder with different text.
    const Case cases[] = {
        {"intact", [](const TempDir&, const TempDir&) {}},
        {"missing", [](const TempDir& dir, const TempDir&) { fs::remove(dir / "memory.kqx.exact"); }},
        {"one byte changed",
         [](const TempDir& dir, const TempDir&) {
             std::string bytes = read_file(dir / "memory.kqx.exact");
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 4);
             write_file(dir / "memory.kqx.exact", bytes);
         }},
        {"truncated",
         [](const TempDir& dir, const TempDir&) {
             const std::string bytes = read_file(dir / "memory.kqx.exact");
             write_file(dir / "memory.kqx.exact", bytes.substr(0, bytes.size() - 7));
         }},
        {"of another folder",
         [](const TempDir& dir, const TempDir& other) {
             fs::copy_file(other / "memory.kqx.exact", dir / "memory.kqx.exact", fs::copy_options::overwrite_existing);
         }},
    };
    // One text differs from k_documents, so this folder's exact values are valid but belong to
    // another collection.
    const std::vector<records::Document> other_documents = {{"m1", "The cat sat on the mat"}, {"m2", "Dogs chase cats away"}};
    for (const Case& c : cases) {
        TempDir dir;
        TempDir other;
        save_folder(dir);
        save_folder(other, other_documents);
        const std::string good = read_file(dir / "memory.kqx.exact");
        const std::string vectors = read_file(dir / "memory.kqx");
        const std::string manifest = read_file(dir / "memory-index.json");
        // Taken before the change so each case compares against an intact start of the same
        // folder.
        const Loaded before = load(dir);
        c.change(dir, other);

        const Loaded after = load(dir);
        EXPECT_EQ(after.items, 2U) << c.name;
        EXPECT_TRUE(after.cached) << c.name;
        EXPECT_TRUE(after.warnings.empty()) << c.name;
        EXPECT_TRUE(after.exact) << c.name;
        EXPECT_EQ(after.hits, before.hits) << c.name;
        // The exact-values file is written back to its saved bytes, even when it was removed or
        // altered, while the vector file and manifest stay untouched.
        EXPECT_EQ(read_file(dir / "memory.kqx.exact"), good) << c.name;
        EXPECT_EQ(read_file(dir / "memory.kqx"), vectors) << c.name;
        EXPECT_EQ(read_file(dir / "memory-index.json"), manifest) << c.name;
    }
}

TEST(LoadSavedMemoryIndex, SearchScoresAreExactProductsAfterEveryKindOfStart) {
    TempDir dir;
    save_folder(dir);
    const auto query = encode_memory_text("cat chase the", k_query_token_limit);
    ASSERT_TRUE(query.has_value());
    // Reference score: the float dot product of the query vector and a freshly encoded document
    // vector, summed in slot order.
    const auto exact_score = [&](const std::string& id) {
        const std::string text = id == "m1" ? k_documents[1].text : k_documents[0].text;
        const auto memory = encode_memory_text(text, k_document_token_limit);
        float sum = 0.0F;
        for (std::size_t d = 0; d < k_dimensions; ++d) sum += (*query)[d] * (*memory)[d];
        return sum;
    };
    const auto check = [&](const char* name) {
        const Loaded loaded = load(dir);
        ASSERT_EQ(loaded.hits.size(), 2U) << name;
        // Equality rather than nearness: every kind of start must produce the same float as this
        // direct sum.
        for (const auto& [id, score] : loaded.hits) EXPECT_EQ(score, exact_score(id)) << name << " " << id;
        // Hits come in descending score order.
        EXPECT_GE(loaded.hits[0].second, loaded.hits[1].second) << name;
    };
    check("from the files");
    fs::remove(dir / "memory.kqx.exact");
    check("values encoded again");
    // A vector file that does not match: rebuilt, saved, exact values too.
    std::string vectors = read_file(dir / "memory.kqx");
    // The flipped byte breaks the digest. Removing the exact values as well makes recovery produce
    // both files.
    vectors[200] = static_cast<char>(vectors[200] ^ 1);
    write_file(dir / "memory.kqx", vectors);
    fs::remove(dir / "memory.kqx.exact");
    {
        auto state = start_memory_index(dir.path());
        ASSERT_TRUE(state.ok());
        EXPECT_EQ(state->warnings, k_index_warning);
        // Recovery writes a new exact-values file beside the rebuilt vector file during the start
        // itself.
        EXPECT_TRUE(fs::exists(dir / "memory.kqx.exact"));
    }
    check("after the index recovery");
}

}  // namespace
}  // namespace zorla::memory_index
