#pragma once

// The text rules of the tray: how usage windows, usage rows, harnesses and
// menu texts are worded, cleaned and shortened. Every limit counts
// characters (Unicode scalar values), never bytes. Pure functions, any
// thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorla::desktop::tray {

/// The ellipsis that ends a shortened text.
inline constexpr std::string_view k_ellipsis = "\u2026";
/// The separator of the parts of a tray text.
inline constexpr std::string_view k_part_separator = " \u00B7 ";

/// The number of characters of `text`; a byte that is not UTF-8 counts as
/// one.
std::size_t character_count(std::string_view text);

/// The first `count` characters of `text` (all of it when shorter).
std::string_view first_characters(std::string_view text, std::size_t count);

/// Control characters (below U+0020 and U+007F to U+009F) become spaces,
/// runs of white space one space, the ends are trimmed; a result longer
/// than `limit` characters keeps its first `limit` characters, less white
/// space at their end, followed by "…".
std::string shorten_menu_text(std::string_view text, std::size_t limit);

/// At most 80 characters of `text`, control characters (U+0000 to U+001F,
/// U+007F to U+009F) dropped; nothing is trimmed and no mark is added.
std::string clean_menu_label(std::string_view text);

/// The display label of a usage window key ("5h", "daily", "week", ...,
/// trimmed and compared lower-cased): "5-hour window", "Today", "This
/// week", "This month"; nothing for any other key ("24h" included).
std::optional<std::string_view> usage_window_label(std::string_view key);

/// The text shown for a usage row's raw label: the window label when the
/// whole text is a window key; "<part> · <label, first letter lowered>"
/// when the part after the last " · " is one; else the trimmed text.
std::string usage_rows(std::string_view raw_label);

/// "varnholt" for every id of the maker's agent CLI ("varnholt",
/// "varnholtai", "varnholt-acp", "acp:varnholt", "varnholt-code"); any
/// other id unchanged (a view of `id`).
std::string_view canonical_harness_id(std::string_view id);

/// "Codex", "Claude Code", "Brennic" for the canonical ids; for "acp:NAME"
/// the name with its first character upper-cased (empty for "acp:"); any
/// other id unchanged.
std::string harness_display_name(std::string_view id);

}  // namespace zorla::desktop::tray
