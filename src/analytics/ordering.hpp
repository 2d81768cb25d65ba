#pragma once

// Newest first, the one order of the snapshot's lists: the greater `at`
// text (compared byte by byte, a prefix before the longer text) first,
// entries without a text after all others, equal ones in their input order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorla::analytics {

/// Whether `a` comes before `b`, newest first (not for equal texts).
inline bool newer_at(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
    if (!a) return false;
    if (!b) return true;
    return *a > *b;
}

/// Where a candidate stands among others with the same `at` text: the
/// place it would have in the one list the snapshot's order is defined on,
/// without that list being made. First by `source` (the rank of the input
/// it comes from), then, for runs, by their `createdAt` newest first, then
/// by `index` (its place within the input, as the list takes it).
struct ListPosition {
    std::uint8_t source = 0;
    std::optional<std::string> created;
    std::uint64_t index = 0;
};

inline bool listed_before(const ListPosition& a, const ListPosition& b) {
    if (a.source != b.source) return a.source < b.source;
    if (newer_at(a.created, b.created)) return true;
    if (newer_at(b.created, a.created)) return false;
    return a.index < b.index;
}

/// The first `limit` entries, newest first, of a list that is offered one
/// entry at a time in any order, each with its `at` text and its
/// `ListPosition`: what a stable sort of the whole list by `at` puts first,
/// holding no more than `limit` entries at once.
template <class Value>
class NewestFirst {
public:
    explicit NewestFirst(std::size_t limit) : m_limit(limit) {}

    /// Whether an entry with `at` and `position` would be kept: callers
    /// make the entry only then.
    bool admits(const std::optional<std::string_view>& at, const ListPosition& position) const {
        if (m_entries.size() < m_limit) return true;
        if (m_limit == 0) return false;
        return before(at, position, m_entries[last()]);
    }

    void offer(Value value, std::optional<std::string> at, ListPosition position) {
        if (!admits(at, position)) return;
        Entry entry{std::move(value), std::move(at), std::move(position)};
        if (m_entries.size() < m_limit) {
            m_entries.push_back(std::move(entry));
        } else {
            m_entries[last()] = std::move(entry);
        }
    }

    /// Offers every entry `other` kept.
    void merge(NewestFirst&& other) {
        for (Entry& entry : other.m_entries) offer(std::move(entry.value), std::move(entry.at), std::move(entry.position));
        other.m_entries.clear();
    }

    /// The kept values, newest first.
    std::vector<Value> take() && {
        std::sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) {
            return before(optional_view(a.at), a.position, b);
        });
        std::vector<Value> values;
        values.reserve(m_entries.size());
        for (Entry& entry : m_entries) values.push_back(std::move(entry.value));
        return values;
    }

private:
    struct Entry {
        Value value;
        std::optional<std::string> at;
        ListPosition position;
    };

    static std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
        if (!text) return std::nullopt;
        return std::string_view(*text);
    }

    static bool before(const std::optional<std::string_view>& at, const ListPosition& position, const Entry& entry) {
        const std::optional<std::string_view> other = optional_view(entry.at);
        if (newer_at(at, other)) return true;
        if (newer_at(other, at)) return false;
        return listed_before(position, entry.position);
    }

    /// The entry every other one comes before.
    std::size_t last() const {
        std::size_t found = 0;
        for (std::size_t i = 1; i < m_entries.size(); ++i) {
            if (before(optional_view(m_entries[found].at), m_entries[found].position, m_entries[i])) found = i;
        }
        return found;
    }

    std::size_t m_limit;
    std::vector<Entry> m_entries;
};

}  // namespace zorla::analytics
