#pragma once

// The tray menu as plain data: `build_tray_menu_model` turns one
// `TrayMenuInput` into the ordered entries of the menu (items, check items,
// separators, submenus), each with a stable text id that the click handler
// acts on. The model performs no input or output, reads no clock of its
// own and keeps nothing between calls. Pure functions, any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/tray/time_texts.hpp"
#include "desktop/tray/usage_summary.hpp"

namespace zorla::desktop::tray {

/// One member's engine routing, as the web server reports it.
struct MemberRouting {
    /// End of the block on the primary route, unix seconds.
    std::optional<std::uint64_t> blocked_until;
    /// Harness id of the primary route.
    std::string primary;
    std::vector<std::string> fallbacks;
    /// The fallback the member runs on while its primary is blocked.
    std::optional<std::string> active_fallback;
    /// "quota", "sign-in", "startup", "timeout", "overload", ...
    std::optional<std::string> block_reason;

    friend bool operator==(const MemberRouting&, const MemberRouting&) = default;
};

/// A question or permission request waiting on the user.
struct NeedsItem {
    std::string member_id;
    /// The question, or a permission request's description or tool name.
    std::string text;
    /// Compared as bytes.
    std::string created_at;
    bool is_permission = false;

    friend bool operator==(const NeedsItem&, const NeedsItem&) = default;
};

struct UsageRowWindow {
    /// Unix seconds.
    std::optional<std::int64_t> reset;
    std::string label;
    bool known = false;
    /// 0 to 100; meaningful when `known`.
    std::uint8_t percent_left = 0;

    friend bool operator==(const UsageRowWindow&, const UsageRowWindow&) = default;
};

/// One usage source: the account, or one agent harness.
struct UsageRow {
    /// Harness id ("varnholt" for the account).
    std::string key;
    /// Display name of the source.
    std::string source;
    /// Heading text.
    std::string label;
    std::vector<UsageRowWindow> windows;
    std::optional<std::string> error;

    friend bool operator==(const UsageRow&, const UsageRow&) = default;
};

struct TrayMenuInput {
    bool clock_known = false;
    std::int64_t utc_offset_seconds = 0;
    std::uint64_t now_seconds = 0;
    bool twelve_hour_clock = false;
    /// One line on the paired phone.
    std::optional<std::string> phone_status;
    TraySummary summary;
    std::map<std::string, MemberRouting> member_routing;
    std::vector<NeedsItem> needs;
    std::set<std::string> members_on_break;
    /// The current context generation, "locked" without one.
    std::string context_generation = "locked";
    /// Absent when not fetched.
    std::optional<std::vector<UsageRow>> harness_usage;
    /// Member routing was loaded: headings name who uses each engine.
    bool routing_known = false;
    bool show_headroom = false;
    bool quick_chat_enabled = false;
};

/// Dot codes of the title's status dots: a member's rank (0 waiting for the
/// user, 1 working, 2 ready, 3 paused or stopped, 4 offline), 5 no member
/// state, 6 more members than shown.
inline constexpr std::uint8_t k_dot_no_member_state = 5;
inline constexpr std::uint8_t k_dot_more_members = 6;

struct MemberBadge {
    std::string member_id;
    /// 0 to 5: waiting, working, on a fallback, ready, paused or stopped,
    /// offline.
    std::uint8_t state = 0;
    friend bool operator==(const MemberBadge&, const MemberBadge&) = default;
};
struct StatusDots {
    std::vector<std::uint8_t> codes;
    friend bool operator==(const StatusDots&, const StatusDots&) = default;
};
struct Gauge {
    bool known = false;
    std::uint8_t percent_left = 0;
    friend bool operator==(const Gauge&, const Gauge&) = default;
};
struct InboxMarker {
    friend bool operator==(const InboxMarker&, const InboxMarker&) = default;
};
using TrayMenuDecoration = std::variant<MemberBadge, StatusDots, Gauge, InboxMarker>;

enum class EntryKind { item, check_item, separator, submenu };

struct TrayMenuEntry {
    std::string id;
    std::string label;
    /// A longer wording of the label (kept only when it differs from the
    /// label with every " · " replaced by ", ").
    std::optional<std::string> detail;
    std::optional<std::string> tooltip;
    EntryKind kind = EntryKind::item;
    /// For a check item.
    bool checked = false;
    /// For a submenu.
    std::vector<TrayMenuEntry> children;
    std::optional<TrayMenuDecoration> decoration;
    std::optional<std::string> accelerator;
    bool enabled = true;

    friend bool operator==(const TrayMenuEntry&, const TrayMenuEntry&) = default;
};

/// The top-level entries of the tray menu, in order.
std::vector<TrayMenuEntry> build_tray_menu_model(const TrayMenuInput& input);

/// The usage rows the menu shows: the account's row, then `harness_usage`.
std::vector<UsageRow> quota_rows(const TrayMenuInput& input);

/// The clock fields of the input.
MenuClock menu_clock(const TrayMenuInput& input);

/// "<name> needs approval: <text>" for a permission request, "<name> is
/// asking: <text>" for a question, the text shortened to `limit`
/// characters.
std::string needs_wording(const NeedsItem& item, std::string_view name, std::size_t limit);

/// "1 thing in your Inbox", "{} things in your Inbox".
std::string inbox_count_label(std::size_t count);

/// Up to 7 codes as they are; from 8 on, the first 6 and the code 6.
std::vector<std::uint8_t> compact_status_dots(std::vector<std::uint8_t> codes);

/// "", "a", "a, b", "a, b, c", "a, b, c +2".
std::string join_names(const std::vector<std::string>& names);

/// "today", "this week", "this month", "in the 5-hour window", or the
/// label in parentheses with its first character lower-cased.
std::string window_phrase(std::string_view label);

/// The latest reset among the windows of `row` that are known, at 0% left
/// and have a reset.
std::optional<std::int64_t> latest_exhausted_reset(const UsageRow& row);

// ---- entry helpers ------------------------------------------------------------

TrayMenuEntry menu_item(std::string id, std::string label);
TrayMenuEntry menu_submenu(std::string id, std::string label, std::vector<TrayMenuEntry> children);
TrayMenuEntry menu_separator();
/// Sets `detail` unless it equals the label with every " · " replaced by
/// ", ".
void set_detail(TrayMenuEntry& entry, std::string detail);

/// `text` with every " · " replaced by ", ".
std::string with_commas(std::string_view text);

}  // namespace zorla::desktop::tray
