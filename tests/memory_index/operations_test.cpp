/*
 * Exercises the memory index operations on a state started in a TempDir: syncing a document set,
 * searching among allowed IDs, and writing status and sync results as JSON. A sync compares the
 * new set with the held one by ID and text and reports added, updated, removed and unchanged
 * counts. A sync that changes nothing writes no files unless the state is not cached. The tests
 * also check that rejected input leaves the state as it was, that a failed save still succeeds
 * with a warning, that search checks its arguments in a fixed order, and that JSON keys come out
 * in byte order.
 */
#include "memory_index/operations.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_index/encoder.hpp"
#include "memory_index/manifest.hpp"
#include "memory_index/service.hpp"
#include "support/temp_dir.hpp"

namespace zorla::memory_index {
namespace {

using testing::TempDir;

// Starts a fresh index whose files live directly in dir.
MemoryIndexState start(const TempDir& dir) {
    auto state = start_memory_index(dir.path());
    EXPECT_TRUE(state.ok()) << state.error().to_string();
    return std::move(*state);
}

// Flattens the four counts, the item count and the cached flag into one line, so each sync is
// checked with one string.
std::string counts(const Result<MemorySyncResult>& result) {
    if (!result.ok()) return "error: " + result.error().to_string();
    return "added " + std::to_string(result->added) + ", updated " + std::to_string(result->updated) + ", removed " +
           std::to_string(result->removed) + ", unchanged " + std::to_string(result->unchanged) + ", items " +
           std::to_string(result->status.item_count) + (result->status.cached ? ", cached" : ", not cached");
}

// Lists hit IDs in rank order, each followed by a semicolon.
std::string hits_text(const Result<std::vector<records::MemorySearchHit>>& hits) {
    if (!hits.ok()) return "error: " + hits.error().to_string();
    std::string out;
    for (const auto& hit : hits.value()) out += hit.id + ";";
    return out;
}

std::vector<records::Document> documents(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    std::vector<records::Document> out;
    for (const auto& [id, text] : pairs) out.push_back({id, text});
    return out;
}

const std::vector<records::Document> k_three = {
    {"m1", "The cat sat on the mat"}, {"m2", "Dogs chase cats in the park"}, {"m3", "Quarterly tax filing is due"}};

TEST(SyncMemoryDocuments, CountsWhatChanged) {
    TempDir dir;
    MemoryIndexState state = start(dir);
    // A fresh state is already cached, so an empty first sync writes no manifest.
    EXPECT_EQ(counts(sync_memory_documents(state, {})), "added 0, updated 0, removed 0, unchanged 0, items 0, cached");
    EXPECT_FALSE(std::filesystem::exists(dir / "memory-index.json"));

    EXPECT_EQ(counts(sync_memory_documents(state, k_three)), "added 3, updated 0, removed 0, unchanged 0, items 3, cached");
    // Kept so the manifest can be put back after the next check removes it.
    const std::string manifest = testing::read_file(dir / "memory-index.json");

    // The same documents, in another order: nothing to do, nothing written.
    std::filesystem::remove(dir / "memory-index.json");
    std::vector<records::Document> reversed(k_three.rbegin(), k_three.rend());
    EXPECT_EQ(counts(sync_memory_documents(state, reversed)), "added 0, updated 0, removed 0, unchanged 3, items 3, cached");
    EXPECT_FALSE(std::filesystem::exists(dir / "memory-index.json"));
    testing::write_file(dir / "memory-index.json", manifest);

    // One changed text is removed and added again: only its row moves to
    // the end of the vector index.
    const std::vector<std::uint64_t> before = state.index.ids();
    EXPECT_EQ(counts(sync_memory_documents(state, documents({{"m1", "The cat sat on the mat"},
                                                             {"m2", "Dogs chase cats in the park!"},
                                                             {"m3", "Quarterly tax filing is due"}}))),
              "added 0, updated 1, removed 0, unchanged 2, items 3, cached");
    // m2's row, second before, is now last; the other two keep their relative order.
    EXPECT_EQ(state.index.ids(), (std::vector<std::uint64_t>{before[0], before[2], before[1]}));

    // m1 and m2 are removed, m3 is unchanged and m4 is added.
    EXPECT_EQ(counts(sync_memory_documents(state, documents({{"m3", "Quarterly tax filing is due"}, {"m4", "?!"}}))),
              "added 1, updated 0, removed 2, unchanged 1, items 2, cached");
    EXPECT_EQ(state.index.size(), 2U);
    // The punctuation-only text of m4 is stored as k_dimensions zeros.
    EXPECT_EQ(state.index.reconstruct(memory_vector_id("m4")), std::vector<float>(k_dimensions, 0.0F));

    // Emptying a non-empty collection does write: the manifest lists no documents and the
    // fingerprint equals that of an empty collection.
    EXPECT_EQ(counts(sync_memory_documents(state, {})), "added 0, updated 0, removed 2, unchanged 0, items 0, cached");
    EXPECT_EQ(state.index.size(), 0U);
    EXPECT_EQ(state.fingerprint, memory_collection_fingerprint({}));
    EXPECT_NE(testing::read_file(dir / "memory-index.json").find("\"documents\":[]"), std::string::npos);
}

TEST(SyncMemoryDocuments, AFailedRuleLeavesTheStateAndItsWarnings) {
    TempDir dir;
    MemoryIndexState state = start(dir);
    ASSERT_TRUE(sync_memory_documents(state, k_three).ok());
    // A warning set by hand shows whether a rejected sync touches the warnings.
    state.warnings = {"earlier warning"};
    const std::string fingerprint = state.fingerprint;
    // The duplicate is refused before any part of the state changes.
    EXPECT_EQ(counts(sync_memory_documents(state, documents({{"a", "1"}, {"a", "2"}}))), "error: duplicate memory ID a");
    EXPECT_EQ(state.fingerprint, fingerprint);
    EXPECT_EQ(state.collection.size(), 3U);
    EXPECT_EQ(state.warnings, std::vector<std::string>{"earlier warning"});
    // A successful sync replaces the warnings, here with none.
    ASSERT_TRUE(sync_memory_documents(state, k_three).ok());
    EXPECT_TRUE(state.warnings.empty());
}

TEST(SyncMemoryDocuments, AFailedSaveStillSucceeds) {
    TempDir dir;
    MemoryIndexState state = start(dir);
    // A folder in the place of the vector file makes every save fail.
    std::filesystem::create_directories(dir / "memory.kqx" / "busy");
    auto first = sync_memory_documents(state, k_three);
    // The sync itself succeeds; only the cached flag and the caching warning record the failed
    // save.
    EXPECT_EQ(counts(first), "added 3, updated 0, removed 0, unchanged 0, items 3, not cached");
    EXPECT_EQ(first->status.warnings, std::vector<std::string>{std::string(k_caching_warning)});
    auto second = sync_memory_documents(state, documents({{"m1", "x"}}));
    // A second failed save still reports a single warning, not two.
    EXPECT_EQ(counts(second), "added 0, updated 1, removed 2, unchanged 0, items 1, not cached");
    EXPECT_EQ(second->status.warnings.size(), 1U);
    // No manifest is written while the vector file cannot be saved.
    EXPECT_FALSE(std::filesystem::exists(dir / "memory-index.json"));

    // The same documents while not cached: saved again, now successfully.
    std::filesystem::remove_all(dir / "memory.kqx");
    auto third = sync_memory_documents(state, documents({{"m1", "x"}}));
    // Nothing changed, yet the uncached state is saved, the state becomes cached and the warning
    // is cleared.
    EXPECT_EQ(counts(third), "added 0, updated 0, removed 0, unchanged 1, items 1, cached");
    EXPECT_TRUE(third->status.warnings.empty());
    EXPECT_TRUE(std::filesystem::exists(dir / "memory-index.json"));
}

TEST(SearchMemoryIndex, ChecksItsArgumentsInOrder) {
    TempDir dir;
    MemoryIndexState state = start(dir);
    ASSERT_TRUE(sync_memory_documents(state, k_three).ok());
    // 20001 allowed IDs are one over the ID limit, and 16385 bytes are one over the query limit.
    const std::vector<std::string> many(20001, "m1");
    const std::string long_query(16385, 'q');
    // The query length is checked first, even with too many IDs and an out-of-range limit.
    EXPECT_EQ(hits_text(search_memory_index(state, long_query, many, 101)), "error: memory query exceeds 16384 bytes");
    // Next comes the ID count, here with a valid limit of 0.
    EXPECT_EQ(hits_text(search_memory_index(state, "cat", many, 0)), "error: too many allowed memory IDs");
    EXPECT_EQ(hits_text(search_memory_index(state, "cat", {"m1"}, 101)),
              "error: memory search limit must be between 0 and 100");
    // The bounds are inclusive: a 16384-byte query and a limit of 100 pass.
    EXPECT_EQ(hits_text(search_memory_index(state, std::string(16384, 'q'), {"m1"}, 100)), "");
    // A zero limit, no allowed IDs, a punctuation-only query and IDs the index lacks all succeed
    // with no hits; IDs are case-sensitive, so "M1" does not find "m1".
    EXPECT_EQ(hits_text(search_memory_index(state, "cat", {"m1"}, 0)), "");
    EXPECT_EQ(hits_text(search_memory_index(state, "cat", {}, 5)), "");
    EXPECT_EQ(hits_text(search_memory_index(state, "...", {"m1"}, 5)), "");
    EXPECT_EQ(hits_text(search_memory_index(state, "cat", {"m9", "M1"}, 5)), "");
}

TEST(SearchMemoryIndex, RanksAmongAllowedIdsOnly) {
    TempDir dir;
    MemoryIndexState state = start(dir);
    ASSERT_TRUE(sync_memory_documents(state, documents({{"a", "the cat sat on the mat"},
                                                        {"b", "a cat"},
                                                        {"c", "cat cat cat"},
                                                        {"d", "tax forms"},
                                                        {"e", "cat"}}))
                    .ok());
    // An unknown ID and a repeated one are skipped, not reported as errors.
    auto all = search_memory_index(state, "cat", {"a", "b", "c", "d", "e", "a", "zz"}, 20);
    ASSERT_TRUE(all.ok());
    // "d" shares nothing with the query: its score is exactly 0 and it is
    // not a hit.
    EXPECT_EQ(hits_text(all), "e;c;b;a;");
    for (std::size_t i = 0; i < all->size(); ++i) {
        EXPECT_GT((*all)[i].score, 0.0F);
        if (i > 0) {
            EXPECT_GE((*all)[i - 1].score, (*all)[i].score);
        }
    }
    // Narrowing the allowed IDs keeps the relative order of the remaining hits.
    EXPECT_EQ(hits_text(search_memory_index(state, "cat", {"a", "b"}, 20)), "b;a;");
    // A limit of 1 keeps only the top-ranked allowed hit.
    EXPECT_EQ(hits_text(search_memory_index(state, "cat", {"a", "b", "c"}, 1)), "c;");
    // A repeated id counts once toward k.
    EXPECT_EQ(hits_text(search_memory_index(state, "cat", {"b", "b", "d"}, 2)), "b;");
}

TEST(SearchMemoryIndex, WorkedExampleScore) {
    TempDir dir;
    MemoryIndexState state = start(dir);
    ASSERT_TRUE(sync_memory_documents(state, documents({{"a", "Hello, World!"}})).ok());
    auto hits = search_memory_index(state, "hello", {"a"}, 20);
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 1U);
    // Compared exactly; the process test expects this same float printed as 0.6666666865348816.
    EXPECT_EQ((*hits)[0].score, 2.0F / 3.0F);
}

TEST(MemoryIndexStatus, WritesEveryKeyInByteOrder) {
    // Every status field is set to a non-default value, so each key's output can be seen.
    MemoryIndexStatus status;
    status.cached = false;
    status.fingerprint = "f";
    status.item_count = 2;
    status.warnings = {"w1", "w\"2"};
    std::string out;
    json::Writer writer(out, json::Style::compact);
    write_memory_status(writer, status);
    const std::string limits =
        R"({"collectionTextBytes":16777216,"documentBytes":32768,"documentTokens":4096,"documents":20000,)"
        R"("queryBytes":16384,"queryTokens":512,"requestBytes":33554432,"results":100})";
    // Fixed fields such as bitWidth, dimensions, encoder, engine, limits and version appear beside
    // the set ones, and the quote inside a warning is escaped.
    EXPECT_EQ(out, R"({"bitWidth":4,"cached":false,"dimensions":1536,"encoder":"zorla-lexical-tokens-bigrams-v1",)"
                   R"("engine":"keldra","fingerprint":"f","itemCount":2,"limits":)" +
                       limits + R"(,"version":"1.1.2","warnings":["w1","w\"2"]})");

    MemorySyncResult sync;
    sync.status = status;
    sync.added = 1;
    sync.removed = 2;
    sync.unchanged = 3;
    sync.updated = 4;
    out.clear();
    json::Writer sync_writer(out, json::Style::compact);
    write_memory_sync_result(sync_writer, sync);
    // The sync result is one flat object: its four counts are merged among the status keys in byte
    // order, not nested.
    EXPECT_EQ(out, R"({"added":1,"bitWidth":4,"cached":false,"dimensions":1536,"encoder":"zorla-lexical-tokens-bigrams-v1",)"
                   R"("engine":"keldra","fingerprint":"f","itemCount":2,"limits":)" +
                       limits + R"(,"removed":2,"unchanged":3,"updated":4,"version":"1.1.2","warnings":["w1","w\"2"]})");
}

}  // namespace
}  // namespace zorla::memory_index
