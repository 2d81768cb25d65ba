/*
 * Maps row ids to row numbers in an open-addressing table with linear probing. The table size is a
 * power of two. `home` multiplies the id by a constant and keeps the top bits selected by
 * `m_shift`, and a slot whose row is `k_empty` ends every probe. `assign` grows the table before
 * it would pass three quarters full, and `erase` closes holes by shifting later entries back
 * instead of leaving markers.
 */
#include "memory_index/vector_index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace zorla::memory_index {

// ---- IdRowMap -------------------------------------------------------------------------

std::size_t VectorIndex::IdRowMap::home(std::uint64_t id) const {
    // With 16 slots `m_shift` is 60, so the top 4 bits of the product give a home in 0..15.
    return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ULL) >> m_shift);
}

void VectorIndex::IdRowMap::prefetch(std::uint64_t id) const {
    if (m_count != 0) __builtin_prefetch(&m_slots[home(id)]);
}

std::optional<std::uint32_t> VectorIndex::IdRowMap::find(std::uint64_t id) const {
    // An empty map may have no slots at all, so no probe is started.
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
    // The shift is 64 minus log2 of the slot count, so home values cover exactly the table.
    m_shift = 64U - static_cast<unsigned>(std::countr_zero(slot_count));
    m_count = 0;
    for (const Slot& slot : old) {
        if (slot.row != k_empty) assign(slot.id, slot.row);
    }
}

void VectorIndex::IdRowMap::reserve(std::size_t count) {
    // The result is the smallest doubling of 16 whose three quarters hold `count`: for 100 that is
    // 256, since 128 holds only 96.
    std::size_t wanted = 16;
    while (wanted / 4 * 3 < count) wanted *= 2;
    if (wanted > m_slots.size()) grow(wanted);
}

void VectorIndex::IdRowMap::assign(std::uint64_t id, std::uint32_t row) {
    // Growing first keeps at least a quarter of the slots empty, so the probe below always ends.
    // An existing id keeps its slot and only has its row replaced.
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
        // The entry at j may stay only if its home lies cyclically in (hole, j]; otherwise it
        // moves into the hole and the hole moves to j.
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
    // A shift of 64 goes with zero slots. Lookups check `m_count` first, and `assign` grows before
    // it hashes.
    m_shift = 64;
}

}  // namespace zorla::memory_index
