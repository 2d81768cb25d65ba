/*
 * Checks MemoryIdLookup, built with rebuild from a table that maps vector IDs to memory IDs. find
 * gives null for any ID the table lacks, and find_each calls back once for each asked ID that is
 * held, in the order asked and with repeats, passing its vector ID and an ordinal below the table
 * size.
 */
#include "memory_index/state.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorla::memory_index {
namespace {

TEST(MemoryIdLookup, FindsEveryHeldIdAndNothingElse) {
    VectorIdTable table;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = "id-" + std::to_string(i);
        table.emplace(memory_vector_id(id), id);
    }
    MemoryIdLookup lookup;
    lookup.rebuild(table);
    EXPECT_EQ(lookup.size(), 1000U);

    std::vector<std::string> asked;
    // IDs are asked from 999 down; every third one is followed by an absent ID, and every seventh
    // is asked twice.
    for (int i = 999; i >= 0; --i) {
        asked.push_back("id-" + std::to_string(i));
        if (i % 3 == 0) asked.push_back("other-" + std::to_string(i));
        if (i % 7 == 0) asked.push_back("id-" + std::to_string(i));
    }
    std::vector<std::string> found;
    std::vector<bool> ordinals(1000, false);
    lookup.find_each(asked, [&](const MemoryIdLookup::Entry& entry) {
        found.push_back(*entry.id);
        EXPECT_EQ(entry.vector_id, memory_vector_id(*entry.id));
        ASSERT_LT(entry.ordinal, 1000U);
        ordinals[entry.ordinal] = true;
    });
    std::vector<std::string> expected;
    for (const auto& id : asked) {
        if (id.rfind("id-", 0) == 0) expected.push_back(id);
    }
    EXPECT_EQ(found, expected);
    // All 1000 ordinals were reported, so the 1000 held IDs have distinct ordinals.
    EXPECT_EQ(std::count(ordinals.begin(), ordinals.end(), true), 1000);

    for (const auto& id : expected) EXPECT_NE(lookup.find(id), nullptr) << id;
    EXPECT_EQ(lookup.find("id-1000"), nullptr);
    EXPECT_EQ(lookup.find(""), nullptr);

    MemoryIdLookup empty;
    EXPECT_EQ(empty.find("id-1"), nullptr);
    // An empty lookup never calls back.
    empty.find_each(asked, [](const MemoryIdLookup::Entry&) { ADD_FAILURE() << "found in an empty lookup"; });
}

}  // namespace
}  // namespace zorla::memory_index
