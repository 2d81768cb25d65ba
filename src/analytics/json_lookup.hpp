#pragma once

// The tolerant lookups the snapshot reads its inputs with. Inputs are
// free-form JSON written by several programs, so a value of the wrong kind
// counts as absent (and the next key of a list is tried) instead of being
// an error.

#include <cstdint>
#include <span>
#include <optional>
#include <string_view>
#include <utility>

#include "json/document.hpp"

namespace zorla::analytics {

/// A list of alternative keys, tried in order.
using Keys = std::span<const std::string_view>;
/// A list of alternative two-level key paths (`usage`.`tokens`, …).
using Path = std::pair<std::string_view, std::string_view>;
using Paths = std::span<const Path>;

/// The text rule: a JSON string that is not blank after trimming Unicode
/// white space, kept exactly as written (untrimmed); nothing otherwise.
std::optional<std::string_view> text_value(json::View value);
/// `text_value` of an object's member; nothing for a value that is not an
/// object or lacks the key.
std::optional<std::string_view> text_at(json::View object, std::string_view key);

/// The count rule: a non-negative integer as is; a float of zero or more
/// truncated (2^64 and above give the largest count); a text that, trimmed,
/// is an optional "+" and decimal digits fitting 64 bits. Nothing else.
std::optional<std::uint64_t> count_value(json::View value);

/// The first key (or path) that yields a text / a count by the rules above.
std::optional<std::string_view> first_text_by_keys(json::View object, Keys keys);
std::optional<std::uint64_t> first_count_by_keys(json::View object, Keys keys);
std::optional<std::string_view> first_text_by_paths(json::View object, Paths paths);
std::optional<std::uint64_t> first_count_by_paths(json::View object, Paths paths);

/// "unix-ms:<digits>" or the digits alone (trimmed, optional "+"), as
/// milliseconds since 1970; nothing for any other form (RFC 3339 included).
std::optional<std::uint64_t> parse_time_ms(std::string_view text);

/// Substring test on bytes; an empty needle is always contained.
inline bool text_contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

}  // namespace zorla::analytics
