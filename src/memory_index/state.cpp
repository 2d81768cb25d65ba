/*
 * Builds and searches the open-addressing table that maps memory ids to vector ids and ordinals,
 * and keeps the state's collection, id table and that table in step.
 */
#include "memory_index/state.hpp"

#include <bit>
#include <functional>

namespace zorla::memory_index {

std::uint64_t MemoryIdLookup::hash_of(std::string_view id) { return std::hash<std::string_view>{}(id); }

void MemoryIdLookup::rebuild(const VectorIdTable& table) {
    // The slot count doubles from 16 until the table is at most half full, so every probe meets an
    // empty slot: 20 ids give 64 slots.
    std::size_t slots = 16;
    while (slots / 2 < table.size()) slots *= 2;
    m_slots.assign(slots, Entry{});
    m_count = 0;
    const std::size_t mask = slots - 1;
    for (const auto& [vector_id, memory_id] : table) {
        // The entry points at the id string inside the table, and ordinals follow the table's
        // order from 0.
        Entry entry{hash_of(memory_id), vector_id, &memory_id, static_cast<std::uint32_t>(m_count++)};
        // Linear probing with wrap-around; the slot count is a power of two, so the mask replaces
        // a modulo.
        std::size_t at = entry.hash & mask;
        while (m_slots[at].id != nullptr) at = (at + 1) & mask;
        m_slots[at] = entry;
    }
}

const MemoryIdLookup::Entry* MemoryIdLookup::find(std::string_view id) const {
    // An empty lookup returns at once, which also avoids probing a default one that has no slots.
    if (m_count == 0) return nullptr;
    return probe(id, hash_of(id));
}

const MemoryIdLookup::Entry* MemoryIdLookup::probe(std::string_view id, std::uint64_t hash) const {
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const Entry& entry = m_slots[at];
        if (entry.id == nullptr) return nullptr;
        // Comparing hashes first avoids most string comparisons.
        if (entry.hash == hash && *entry.id == id) return &entry;
    }
}

void adopt_memory_collection(MemoryIndexState& state, MemoryCollection collection, VectorIdTable vector_ids,
                             std::string fingerprint) {
    state.collection = std::move(collection);
    // The table is moved in before the rebuild so the entries point into the state's own table.
    state.vector_ids = std::move(vector_ids);
    state.vector_id_of.rebuild(state.vector_ids);
    state.fingerprint = std::move(fingerprint);
}

void add_memory_warning(MemoryIndexState& state, const std::string& text) {
    for (const auto& warning : state.warnings) {
        if (warning == text) return;
    }
    state.warnings.push_back(text);
}

}  // namespace zorla::memory_index
