/*
 * Implements the tolerant lookups: a text must be a non-blank JSON string, and a count may come
 * from an unsigned integer, a non-negative float or a digit string. The first_* helpers walk a key
 * or path list and return the first member that passes, so a missing or wrongly typed member just
 * moves on to the next alternative. Times use the same digit rule as counts.
 */
#include "analytics/json_lookup.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "util/text.hpp"

namespace zorla::analytics {

namespace {

/// An optional "+" and one or more decimal digits fitting 64 bits.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (const char c : text) {
        // Checking every byte first matters because from_chars would accept "12ab" as 12 and stop
        // at "a", and the end pointer is never checked below.
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only overflow can fail here, since the text is all digits: "18446744073709551616" (2^64)
    // gives result_out_of_range and so nothing.
    if (parsed.ec != std::errc()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string_view> text_value(json::View value) {
    const auto text = value.string();
    if (!text || util::is_blank(*text)) return std::nullopt;
    return text;
}

std::optional<std::string_view> text_at(json::View object, std::string_view key) {
    return text_value(object.get(key));
}

std::optional<std::uint64_t> count_value(json::View value) {
    switch (value.kind()) {
    case json::View::Kind::unsigned_integer: return value.unsigned_value();
    case json::View::Kind::floating: {
        const double f = value.float_value();
        // The negated comparison rejects NaN as well as negatives, since every comparison with NaN
        // is false.
        if (!(f >= 0.0)) return std::nullopt;
        // The literal is exactly 2^64. Converting a double at or above it to uint64 is undefined,
        // so such values saturate: 1e20 gives the largest count, while 3.9 gives 3.
        if (f >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(f);
    }
    case json::View::Kind::string: return unsigned_decimal(util::trim(*value.string()));
    default: return std::nullopt;
    }
}

std::optional<std::string_view> first_text_by_keys(json::View object, Keys keys) {
    for (const std::string_view key : keys) {
        if (auto text = text_at(object, key)) return text;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> first_count_by_keys(json::View object, Keys keys) {
    for (const std::string_view key : keys) {
        if (auto count = count_value(object.get(key))) return count;
    }
    return std::nullopt;
}

std::optional<std::string_view> first_text_by_paths(json::View object, Paths paths) {
    for (const auto& [outer, inner] : paths) {
        if (auto text = text_at(object.get(outer), inner)) return text;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> first_count_by_paths(json::View object, Paths paths) {
    for (const auto& [outer, inner] : paths) {
        if (auto count = count_value(object.get(outer).get(inner))) return count;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_time_ms(std::string_view text) {
    text = util::trim(text);
    constexpr std::string_view prefix = "unix-ms:";
    // The size test keeps a bare "unix-ms:" out of this branch, and it then fails as plain digits
    // too. "unix-ms:+17" gives 17.
    if (text.size() > prefix.size() && text.starts_with(prefix)) return unsigned_decimal(text.substr(prefix.size()));
    return unsigned_decimal(text);
}

}  // namespace zorla::analytics
