/*
 * Provides text helpers for tray menu entries. They walk UTF-8 text character by character through
 * `for_each_character`, which reports each character's byte start and length. Counting,
 * truncating, shortening and cleaning are all built on that walk, so cuts never fall inside a
 * multi-byte sequence. The remaining functions map usage window keys and engine ids to display
 * names.
 */
#include "desktop/tray/labels.hpp"

#include <array>
#include <utility>

#include "util/text.hpp"
#include "util/unicode_case.hpp"
#include "util/utf8.hpp"

namespace zorla::desktop::tray {

namespace {

// This covers the C0 controls, DEL and the C1 range. Characters below 0x20 include tab and
// newline.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

/// Calls `step(start, length, character)` for each character of `text`
/// until it answers false.
template <class Step>
void for_each_character(std::string_view text, Step&& step) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = 1;
        const char32_t c = util::decode_utf8_at(text, i, length);
        // The walk advances by the byte length the decoder reports, which is at least one, so the
        // loop always ends.
        if (!step(i, length, c)) return;
        i += length;
    }
}

}  // namespace

std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for_each_character(text, [&](std::size_t, std::size_t, char32_t) {
        ++count;
        return true;
    });
    return count;
}

std::string_view first_characters(std::string_view text, std::size_t count) {
    // `end` stays at the full size when `text` has no more than `count` characters. Otherwise it
    // is the byte start of character number `count`: "héllo" with 2 gives "hé", which is 3 bytes.
    std::size_t end = text.size();
    std::size_t seen = 0;
    for_each_character(text, [&](std::size_t start, std::size_t, char32_t) {
        if (seen == count) {
            end = start;
            return false;
        }
        ++seen;
        return true;
    });
    return text.substr(0, end);
}

std::string shorten_menu_text(std::string_view text, std::size_t limit) {
    std::string spaced;
    spaced.reserve(text.size());
    for_each_character(text, [&](std::size_t start, std::size_t length, char32_t c) {
        // Controls become spaces rather than being dropped, so "a\nb" splits into two words and
        // does not fuse into "ab".
        if (is_control(c)) {
            spaced += ' ';
        } else {
            spaced.append(text.substr(start, length));
        }
        return true;
    });
    std::string joined;
    joined.reserve(spaced.size());
    // Rejoining the whitespace-split pieces collapses every run of spaces into one and drops
    // leading and trailing spaces.
    for (std::string_view piece : util::split_whitespace(spaced)) {
        if (!joined.empty()) joined += ' ';
        joined.append(piece);
    }
    if (character_count(joined) <= limit) return joined;
    // The trim stops a space from landing before the ellipsis. "abcd efgh" with a limit of 5 cuts
    // to "abcd ", trims it and gives "abcd" plus the ellipsis.
    std::string shortened(util::trim(first_characters(joined, limit)));
    shortened.append(k_ellipsis);
    return shortened;
}

std::string clean_menu_label(std::string_view text) {
    constexpr std::size_t k_limit = 80;
    std::string out;
    out.reserve(text.size());
    std::size_t kept = 0;
    // Unlike `shorten_menu_text`, controls are dropped outright, and the text stops after 80 kept
    // characters with no ellipsis added.
    for_each_character(text, [&](std::size_t start, std::size_t length, char32_t c) {
        if (is_control(c)) return true;
        out.append(text.substr(start, length));
        return ++kept < k_limit;
    });
    return out;
}

std::optional<std::string_view> usage_window_label(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> k_labels{{
        {"5h", "5-hour window"},
        {"5 h", "5-hour window"},
        {"5-hour", "5-hour window"},
        {"session", "5-hour window"},
        {"day", "Today"},
        {"daily", "Today"},
        {"24 h", "Today"},
        {"week", "This week"},
        {"weekly", "This week"},
        {"month", "This month"},
        {"monthly", "This month"},
    }};
    // The key is trimmed and lowercased before the exact lookup, so " Weekly " matches "weekly".
    const std::string lowered = util::lowercase(util::trim(key));
    for (const auto& [name, label] : k_labels) {
        if (name == lowered) return label;
    }
    return std::nullopt;
}

std::string usage_rows(std::string_view raw_label) {
    if (auto label = usage_window_label(raw_label)) return std::string(*label);
    // When the whole label is not a known key, only the part after the last separator is looked
    // up. "Pro<separator>week" becomes "Pro<separator>this week", with the label's first letter
    // lowercased.
    const std::size_t separator = raw_label.rfind(k_part_separator);
    if (separator != std::string_view::npos) {
        if (auto label = usage_window_label(raw_label.substr(separator + k_part_separator.size()))) {
            std::string out(util::trim(raw_label.substr(0, separator)));
            out.append(k_part_separator);
            out.append(util::lowercase_first(*label));
            return out;
        }
    }
    return std::string(util::trim(raw_label));
}

// All listed aliases collapse to "varnholt". Any other id is returned as it stands.
std::string_view canonical_harness_id(std::string_view id) {
    for (std::string_view alias : {"varnholt", "varnholtai", "varnholt-acp", "acp:varnholt", "varnholt-code"}) {
        if (id == alias) return "varnholt";
    }
    return id;
}

std::string harness_display_name(std::string_view id) {
    const std::string_view canonical = canonical_harness_id(id);
    if (canonical == "codex") return "Codex";
    if (canonical == "claude") return "Claude Code";
    if (canonical == "varnholt") return "Brennic";
    constexpr std::string_view k_acp = "acp:";
    // An "acp:" id without a known name shows its remainder with a capital first letter: "acp:foo"
    // gives "Foo".
    if (canonical.starts_with(k_acp)) return util::uppercase_first(canonical.substr(k_acp.size()));
    return std::string(canonical);
}

}  // namespace zorla::desktop::tray
