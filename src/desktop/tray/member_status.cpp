/*
 * Turns each tray member into a status entry with a text, a rank and a badge. Archived, disabled
 * and removed members are skipped. Each remaining member gets a category from its trimmed,
 * lower-cased status, then takes the first matching case in a fixed order: waiting on the user,
 * stopped engine, offline, paused, ready, on a fallback, working. Pending needs, the break set,
 * routing and usage rows all come from the one TrayMenuInput. The entries are then stable-sorted
 * by rank and recent activity before they are returned.
 */
#include "desktop/tray/member_status.hpp"

#include <algorithm>
#include <unordered_set>

#include "desktop/tray/labels.hpp"
#include "util/text.hpp"
#include "util/unicode_case.hpp"

namespace zorla::desktop::tray {

namespace {

// Order of tests in category_of: paused beats working, and working beats ready; any status word
// not listed falls to offline.
enum class Category { paused, working, ready, offline };

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

// Membership in members_on_break wins over any status word, and member.working makes a member
// working even when its status says idle. An empty status counts as ready.
Category category_of(const TrayMember& member, std::string_view status, const TrayMenuInput& input) {
    if (input.members_on_break.contains(member.id) ||
        is_one_of(status, {"on-break", "hold", "break", "paused", "suspended"}))
        return Category::paused;
    if (member.working || is_one_of(status, {"working", "busy"})) return Category::working;
    if (is_one_of(status, {"", "online", "idle", "ready", "active", "available"})) return Category::ready;
    return Category::offline;
}

/// When the member's primary engine is back: the latest exhausted reset of
/// its usage row, else the end of its block.
std::optional<std::int64_t> back_time(const MemberRouting& route, const TrayMenuInput& input) {
    // Usage rows are keyed by canonical id, so the primary is canonicalised before matching; an
    // "acp:varnholt" primary matches the "varnholt" row.
    const std::string_view key = canonical_harness_id(route.primary);
    for (const UsageRow& row : quota_rows(input)) {
        if (row.key != key) continue;
        if (auto reset = latest_exhausted_reset(row)) return reset;
        // Only the first row with the matching key is examined. If it has no exhausted window with
        // a reset, the loop stops and blocked_until is used instead of later rows.
        break;
    }
    if (route.blocked_until) return saturating_signed(*route.blocked_until);
    return std::nullopt;
}

// Empty for zero queued jobs; 3 gives " · 3 more queued".
std::string queue_suffix(std::uint64_t queued) {
    if (queued == 0) return {};
    return std::string(k_part_separator) + std::to_string(queued) + " more queued";
}

// Pairs an entry with its member's last activity, which is only a sort key and is dropped once
// sorting is done.
struct Ranked {
    MemberStatusEntry entry;
    std::optional<std::int64_t> last_activity;
};

}  // namespace

std::string_view member_problem_label(std::string_view reason) {
    if (reason == "sign-in") return "needs sign-in";
    if (reason == "startup") return "could not start";
    if (reason == "timeout") return "did not respond";
    if (reason == "quota") return "is out";
    if (reason == "overload") return "is overloaded";
    return "keeps failing";
}

std::vector<MemberStatusEntry> member_status_entries(const TrayMenuInput& input) {
    // Views into input.needs, valid for the whole call because input is held by reference
    // throughout.
    std::unordered_set<std::string_view> waiting;
    for (const NeedsItem& item : input.needs) waiting.insert(item.member_id);

    std::vector<Ranked> ranked;
    ranked.reserve(input.summary.members.size());
    for (const TrayMember& member : input.summary.members) {
        const std::string status = util::lowercase(util::trim(member.status));
        // Status is matched after trimming and lower-casing, so " Archived " is skipped too.
        if (is_one_of(status, {"archived", "disabled", "removed"})) continue;
        const Category category = category_of(member, status, input);
        const MemberRouting* route = nullptr;
        // With empty routing the lookup is skipped, route stays null, and every route-based case
        // below is passed over.
        if (!input.member_routing.empty()) {
            auto found = input.member_routing.find(member.id);
            if (found != input.member_routing.end()) route = &found->second;
        }

        MemberStatusEntry entry{member.id, member.name, {}, std::nullopt, 0, 0};
        const bool active = category == Category::working || category == Category::ready;
        // A pending need overrides every other case, including offline and paused.
        if (waiting.contains(member.id)) {
            entry.status = "Waiting for you";
            entry.rank = 0;
            entry.badge = 0;
        } else if (active && route && route->block_reason && !route->active_fallback) {
            const std::string_view problem =
                *route->block_reason == "quota" ? "limit reached" : member_problem_label(*route->block_reason);
            entry.status = "Stopped: " + harness_display_name(route->primary) + " " + std::string(problem);
            entry.rank = 3;
            entry.badge = 4;
        } else if (category == Category::offline) {
            entry.status = "Offline";
            entry.rank = 4;
            entry.badge = 5;
        } else if (category == Category::paused) {
            entry.status = "Paused";
            entry.rank = 3;
            entry.badge = 4;
        } else if (category == Category::ready) {
            entry.status = member.queued_jobs > 0
                               ? "Ready" + std::string(k_part_separator) + std::to_string(member.queued_jobs) + " queued"
                               : "Ready";
            entry.rank = 2;
            entry.badge = 3;
        } else if (route && route->active_fallback) {
            const std::string fallback = harness_display_name(*route->active_fallback);
            const std::string primary = harness_display_name(route->primary);
            // With a back time the text says when the primary resets. Without one it names the
            // problem, and a missing reason is read as quota, giving "is out".
            if (auto back = back_time(*route, input)) {
                entry.status = "On " + fallback + " until " + primary + " resets " +
                               format_menu_timestamp(*back, menu_clock(input));
            } else {
                entry.status = "On " + fallback + " while " + primary + " " +
                               std::string(member_problem_label(route->block_reason.value_or("quota")));
            }
            entry.rank = 1;
            entry.badge = 2;
        } else if (member.work_title) {
            const std::string suffix = queue_suffix(member.queued_jobs);
            // The menu line is cut to 32 characters and the detail to 160. The detail is kept only
            // when the two differ, so a title that fits in 32 characters gives no detail.
            entry.status = "Working on " + shorten_menu_text(*member.work_title, 32) + suffix;
            std::string detail = "Working on " + shorten_menu_text(*member.work_title, 160) + suffix;
            if (detail != entry.status) entry.detail = std::move(detail);
            entry.rank = 1;
            entry.badge = 1;
        } else {
            entry.status = "Working" + queue_suffix(member.queued_jobs);
            entry.rank = 1;
            entry.badge = 1;
        }
        ranked.push_back({std::move(entry), member.last_activity});
    }

    // Within a rank, members with activity come before those without, and later activity comes
    // first. Two absent values compare false, so stable_sort keeps their input order.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (a.entry.rank != b.entry.rank) return a.entry.rank < b.entry.rank;
        if (a.last_activity.has_value() != b.last_activity.has_value()) return a.last_activity.has_value();
        return a.last_activity.has_value() && *a.last_activity > *b.last_activity;
    });
    std::vector<MemberStatusEntry> entries;
    entries.reserve(ranked.size());
    for (Ranked& r : ranked) entries.push_back(std::move(r.entry));
    return entries;
}

}  // namespace zorla::desktop::tray
