#pragma once

// The state of one memory index service: its vector index, its collection
// and what ties them to the files of the index folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "memory_index/memory_ids.hpp"
#include "memory_index/vector_index.hpp"

namespace zorla::memory_index {

/// Memory id to vector id for the documents of a collection, built from
/// its vector id table (whose texts it points into, so it is rebuilt
/// whenever the table is replaced). Each memory also gets an ordinal below
/// `size()`, so that a search can drop repeated allowed ids with one bit
/// per memory instead of sorting. Open addressing on the ids' hashes: a
/// search looks up to 20,000 ids, and this is its largest cost.
class MemoryIdLookup {
public:
    struct Entry {
        std::uint64_t hash = 0;
        std::uint64_t vector_id = 0;
        const std::string* id = nullptr;
        std::uint32_t ordinal = 0;
    };

    MemoryIdLookup() = default;
    // Copies would point into the original's table.
    MemoryIdLookup(const MemoryIdLookup&) = delete;
    MemoryIdLookup& operator=(const MemoryIdLookup&) = delete;
    MemoryIdLookup(MemoryIdLookup&&) = default;
    MemoryIdLookup& operator=(MemoryIdLookup&&) = default;

    void rebuild(const VectorIdTable& table);
    /// The entry of `id`, or null.
    const Entry* find(std::string_view id) const;
    /// Calls `found(entry)` for each of `ids` that is held, in order. Looks
    /// a few ids ahead so that their slots are in the cache when probed.
    template <class Found>
    void find_each(const std::vector<std::string>& ids, Found found) const;
    std::size_t size() const { return m_count; }

private:
    static std::uint64_t hash_of(std::string_view id);
    const Entry* probe(std::string_view id, std::uint64_t hash) const;

    std::vector<Entry> m_slots;
    std::size_t m_count = 0;
};

template <class Found>
void MemoryIdLookup::find_each(const std::vector<std::string>& ids, Found found) const {
    if (m_count == 0) return;
    constexpr std::size_t k_ahead = 8;
    const std::size_t mask = m_slots.size() - 1;
    std::uint64_t hashes[k_ahead];
    for (std::size_t i = 0; i < ids.size() + k_ahead; ++i) {
        // Id i - k_ahead is probed before id i takes its place in the ring.
        if (i >= k_ahead) {
            const std::size_t j = i - k_ahead;
            if (const Entry* entry = probe(ids[j], hashes[j % k_ahead])) found(*entry);
        }
        if (i < ids.size()) {
            hashes[i % k_ahead] = hash_of(ids[i]);
            __builtin_prefetch(&m_slots[hashes[i % k_ahead] & mask]);
        }
    }
}

/// Owned by the request loop and handed by reference to each operation;
/// touched by that one thread only.
///
/// Invariant between requests: `index` holds exactly one row per document
/// of `collection`, under the document's vector id; `vector_ids` maps each
/// of these ids back to its memory id and `vector_id_of` is its inverse;
/// `fingerprint` is `memory_collection_fingerprint(collection)`.
struct MemoryIndexState {
    VectorIndex index;
    /// The folder given on the command line, unchanged.
    std::filesystem::path index_dir;
    std::string fingerprint;
    /// Each text at most once, in the order added.
    std::vector<std::string> warnings;
    VectorIdTable vector_ids;
    /// The inverse of `vector_ids`, so that a search need not hash its
    /// allowed ids with SHA-256 again.
    MemoryIdLookup vector_id_of;
    MemoryCollection collection;
    /// Whether the two files of the folder hold exactly this state.
    bool cached = true;
    /// The contents of the last save, kept for their capacity: fresh
    /// buffers of this size cost a page fault per 4 KiB on every save.
    std::string saved_vectors;
    std::string saved_manifest;
    std::string saved_exact;
};

/// Replaces the collection and its tables in one step.
void adopt_memory_collection(MemoryIndexState& state, MemoryCollection collection, VectorIdTable vector_ids,
                             std::string fingerprint);

/// Adds `text` to the warnings unless it is there already.
void add_memory_warning(MemoryIndexState& state, const std::string& text);

}  // namespace zorla::memory_index
