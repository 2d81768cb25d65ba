#pragma once

// Newest first, the one order of the snapshot's lists: the greater `at`
// text (compared byte by byte, a prefix before the longer text) first,
// entries without a text after all others, equal ones in their input order.

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <optional>
#include <string_view>
#include <vector>

namespace zorla::analytics {

/// Whether `a` comes before `b`, newest first (not for equal texts).
inline bool newer_at(const std::optional<std::string_view>& a, const std::optional<std::string_view>& b) {
    if (!a) return false;
    if (!b) return true;
    return *a > *b;
}

/// The positions of the first `count` of `items` newest first, as a stable
/// sort by `item.at` would give them. Only those are put in order.
template <class Item>
std::vector<std::size_t> newest_first(const std::vector<Item>& items, std::size_t count) {
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    const std::size_t kept = std::min(order.size(), count);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(),
                      [&](std::size_t a, std::size_t b) {
                          if (newer_at(items[a].at, items[b].at)) return true;
                          if (newer_at(items[b].at, items[a].at)) return false;
                          return a < b;
                      });
    order.resize(kept);
    return order;
}

}  // namespace zorla::analytics
