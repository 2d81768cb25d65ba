/*
 * Builds the tray menu as a tree of TrayMenuEntry values from one TrayMenuInput.
 * build_tray_menu_model computes the member status entries once and passes them to the title line,
 * the needs list, the member list and the usage block, so all of these agree on ranks and names.
 * The usage block takes the account row and the harness rows from quota_rows and groups members
 * under each engine by routing. It then picks one headroom title from the exhausted or tightest
 * window. The fixed sections for settings, account, services, help and quit always follow, and
 * small builders at the end make the items.
 */
#include "desktop/tray/menu_model.hpp"

#include <algorithm>
#include <functional>

#include "desktop/bootstrap/ownership_and_usage.hpp"
#include "desktop/tray/labels.hpp"
#include "desktop/tray/member_status.hpp"
#include "util/rfc3339.hpp"
#include "util/unicode_case.hpp"

namespace zorla::desktop::tray {

// Only the asked text is cleaned and cut to limit; the member name and wording are added whole, so
// the result can be longer than limit.
std::string needs_wording(const NeedsItem& item, std::string_view name, std::size_t limit) {
    const std::string text = shorten_menu_text(item.text, limit);
    if (item.is_permission) return std::string(name) + " needs approval: " + text;
    return std::string(name) + " is asking: " + text;
}

namespace {

// Key of the account usage row; it also decides which row may offer "Upgrade plan…" and which row
// skips the moved-members tail in the headroom title.
constexpr std::string_view k_account_key = "varnholt";
constexpr std::string_view k_account_source = "Brennic";
// At most this many members sit at the top level. Any more and every member is also listed in an
// "All members" submenu.
constexpr std::size_t k_members_shown = 5;
// At most this many needs appear in the Inbox submenu, newest first.
constexpr std::size_t k_needs_shown = 8;

std::string sep() { return std::string(k_part_separator); }

// These builders take the entry by value and return the changed copy, so they nest, as in
// with_tooltip(with_accelerator(...)).
TrayMenuEntry disabled(TrayMenuEntry entry) {
    entry.enabled = false;
    return entry;
}

TrayMenuEntry with_accelerator(TrayMenuEntry entry, std::string accelerator) {
    entry.accelerator = std::move(accelerator);
    return entry;
}

TrayMenuEntry with_tooltip(TrayMenuEntry entry, std::string tooltip) {
    entry.tooltip = std::move(tooltip);
    return entry;
}

/// A usage row with the members that use its engine.
struct UsageGroup {
    UsageRow row;
    // Names of shown members whose primary engine is this row's key.
    std::vector<std::string> users;
    // Names of members whose primary is elsewhere but whose fallbacks include this engine.
    std::vector<std::string> backups;
    /// Member name and the label of the fallback it runs on.
    std::vector<std::pair<std::string, std::string>> moved;
    // Set when a working member (rank below 2) currently runs on this engine: on its active
    // fallback if it has one, else on its primary.
    bool busy = false;
};

// ---- title line ----------------------------------------------------------------

std::pair<std::string, std::vector<std::uint8_t>> title_line(const TrayMenuInput& input,
                                                             const std::vector<MemberStatusEntry>& members) {
    const TraySummary& summary = input.summary;
    // Connection and sign-in states are checked first and show the single no-member-state dot
    // whatever the members are.
    if (!summary.connected) return {"Zorla \u00B7 connecting\u2026", {k_dot_no_member_state}};
    if (!summary.signed_in) return {"Zorla \u00B7 signed out", {k_dot_no_member_state}};
    if (!summary.running) {
        // When services are stopped every dot is code 4, the offline rank, compacted once there
        // are more than seven.
        if (members.empty()) return {"Zorla is stopped", {4}};
        return {"Zorla is stopped", compact_status_dots(std::vector<std::uint8_t>(members.size(), 4))};
    }
    if (members.empty()) return {"Zorla \u00B7 no members yet", {k_dot_no_member_state}};
    std::size_t working = 0;
    std::size_t ready = 0;
    std::vector<std::uint8_t> ranks;
    for (const MemberStatusEntry& member : members) {
        // Ranks 0 (waiting) and 1 count as working, rank 2 as ready, and ranks 3 and 4 as neither.
        // For example, ranks {0,1,2,4} give "2 working, 1 ready", and all-paused members give "no
        // one available".
        if (member.rank < 2) ++working;
        if (member.rank == 2) ++ready;
        ranks.push_back(member.rank);
    }
    std::string title;
    if (working > 0 && ready > 0) {
        title = "Zorla" + sep() + std::to_string(working) + " working, " + std::to_string(ready) + " ready";
    } else if (working > 0) {
        title = "Zorla" + sep() + std::to_string(working) + " working";
    } else if (ready > 0) {
        title = "Zorla" + sep() + std::to_string(ready) + " ready";
    } else {
        title = "Zorla" + sep() + "no one available";
    }
    return {title, compact_status_dots(std::move(ranks))};
}

// ---- needs and members -----------------------------------------------------------

TrayMenuEntry needs_entry(const NeedsItem& item, const TrayMenuInput& input,
                          const std::vector<MemberStatusEntry>& members) {
    // The name is looked up among shown entries first, then among all members (archived ones
    // included), else it stays "A member".
    std::string name = "A member";
    auto shown = std::find_if(members.begin(), members.end(),
                              [&](const MemberStatusEntry& m) { return m.id == item.member_id; });
    if (shown != members.end()) {
        name = shown->name;
    } else {
        for (const TrayMember& member : input.summary.members) {
            if (member.id == item.member_id) {
                name = member.name;
                break;
            }
        }
    }
    TrayMenuEntry entry =
        menu_item("needs:" + input.context_generation + ":" + item.member_id, needs_wording(item, name, 40));
    // The 160-character wording becomes the detail only when it differs from the label, in effect
    // when the text was cut at 40.
    set_detail(entry, needs_wording(item, name, 160));
    entry.tooltip = item.is_permission ? "Opens " + name + "'s chat in Zorla to approve or decline."
                                       : "Opens " + name + "'s chat in Zorla to answer.";
    // Badge 0 is the "waiting for you" code, the same one member_status_entries gives such
    // members.
    entry.decoration = MemberBadge{item.member_id, 0};
    return entry;
}

void append_needs(std::vector<TrayMenuEntry>& out, const TrayMenuInput& input,
                  const std::vector<MemberStatusEntry>& members) {
    if (input.needs.empty()) return;
    // A single need goes straight into the top level; two or more are grouped in a submenu.
    if (input.needs.size() == 1) {
        out.push_back(needs_entry(input.needs.front(), input, members));
        return;
    }
    // References are sorted so input.needs is not copied. Newest created_at comes first, and ties
    // keep input order.
    std::vector<std::reference_wrapper<const NeedsItem>> sorted(input.needs.begin(), input.needs.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const NeedsItem& a, const NeedsItem& b) {
        return a.created_at > b.created_at;
    });
    std::vector<TrayMenuEntry> children;
    for (std::size_t i = 0; i < sorted.size() && i < k_needs_shown; ++i)
        children.push_back(needs_entry(sorted[i].get(), input, members));
    children.push_back(menu_separator());
    children.push_back(with_tooltip(with_accelerator(menu_item("needs-you", "Open Inbox"), "CmdOrCtrl+1"),
                                    "Opens your Inbox in Zorla: everything waiting on you."));
    // Counts every need, not only the shown ones; 12 needs give "12 things in your Inbox" with 8
    // listed.
    TrayMenuEntry list = menu_submenu("needs-you-list", inbox_count_label(input.needs.size()), std::move(children));
    list.decoration = InboxMarker{};
    out.push_back(std::move(list));
}

TrayMenuEntry member_entry(const MemberStatusEntry& member, const TrayMenuInput& input) {
    TrayMenuEntry entry =
        menu_item("member:" + input.context_generation + ":" + member.id, member.name + sep() + member.status);
    entry.tooltip = input.quick_chat_enabled ? "Opens Quick Chat with " + member.name + "."
                                             : "Opens a chat with " + member.name + " in Zorla.";
    // The detail is turned to commas so that set_detail, which compares against
    // with_commas(label), sees both in the same form.
    if (member.detail) set_detail(entry, with_commas(member.name + sep() + *member.detail));
    entry.decoration = MemberBadge{member.id, member.badge};
    return entry;
}

void append_members(std::vector<TrayMenuEntry>& out, const TrayMenuInput& input,
                    const std::vector<MemberStatusEntry>& members) {
    if (members.empty()) {
        out.push_back(menu_item("add-member", "Add a member\u2026"));
        return;
    }
    // The first five go at the top. With six or more, the submenu lists every member, including
    // those five, followed by the add item.
    for (std::size_t i = 0; i < members.size() && i < k_members_shown; ++i) out.push_back(member_entry(members[i], input));
    if (members.size() > k_members_shown) {
        std::vector<TrayMenuEntry> all;
        for (const MemberStatusEntry& member : members) all.push_back(member_entry(member, input));
        all.push_back(menu_separator());
        all.push_back(menu_item("add-member", "Add a member\u2026"));
        out.push_back(
            menu_submenu("all-members", "All members (" + std::to_string(members.size()) + ")", std::move(all)));
    }
}

// ---- usage block ----------------------------------------------------------------------

std::vector<UsageGroup> usage_groups(const TrayMenuInput& input, const std::vector<MemberStatusEntry>& members) {
    std::vector<UsageGroup> groups;
    for (UsageRow& row : quota_rows(input)) {
        // quota_rows returns a fresh vector, so each row is moved into its group.
        UsageGroup group{std::move(row), {}, {}, {}, false};
        for (const MemberStatusEntry& member : members) {
            // Offline members (rank 4), and all members when routing is empty, never count as
            // users, backups or busy.
            if (member.rank == 4 || input.member_routing.empty()) continue;
            auto found = input.member_routing.find(member.id);
            if (found == input.member_routing.end()) continue;
            const MemberRouting& route = found->second;
            const bool by_primary = canonical_harness_id(route.primary) == group.row.key;
            const bool by_fallback = std::any_of(route.fallbacks.begin(), route.fallbacks.end(), [&](const std::string& id) {
                return canonical_harness_id(id) == group.row.key;
            });
            // A primary match wins, so a member is never both user and backup of one row. Users on
            // an active fallback are also recorded in moved with the fallback's display name.
            if (by_primary) {
                group.users.push_back(member.name);
                if (route.active_fallback)
                    group.moved.emplace_back(member.name, harness_display_name(*route.active_fallback));
            } else if (by_fallback) {
                group.backups.push_back(member.name);
            }
            // A member on a fallback runs only on that fallback's row, not on its primary's row.
            const bool runs_here = route.active_fallback ? canonical_harness_id(*route.active_fallback) == group.row.key
                                                         : by_primary;
            if (runs_here && member.rank < 2) group.busy = true;
        }
        groups.push_back(std::move(group));
    }
    // Busy groups come first, then groups with any user or backup, then unused ones. The sort is
    // stable, so quota_rows order holds within each class, with the account row ahead of the
    // harness rows.
    if (groups.size() >= 2) {
        auto rank = [](const UsageGroup& g) { return g.busy ? 0 : (!g.users.empty() || !g.backups.empty()) ? 1 : 2; };
        std::stable_sort(groups.begin(), groups.end(),
                         [&](const UsageGroup& a, const UsageGroup& b) { return rank(a) < rank(b); });
    }
    return groups;
}

// When routing is unknown, only the row label is shown. Otherwise, for example, label "X" with
// users {A,B} and backups {C} gives "X · A, B · backup for C".
std::string heading_label(const UsageGroup& group, bool routing_known) {
    if (!routing_known) return group.row.label;
    const std::string& label = group.row.label;
    if (!group.users.empty() && !group.backups.empty())
        return label + sep() + join_names(group.users) + sep() + "backup for " + join_names(group.backups);
    if (!group.users.empty()) return label + sep() + join_names(group.users);
    if (!group.backups.empty()) return label + sep() + "backup for " + join_names(group.backups);
    return label + sep() + "not used by anyone";
}

void append_group(std::vector<TrayMenuEntry>& out, const UsageGroup& group, const TrayMenuInput& input) {
    const UsageRow& row = group.row;
    out.push_back(disabled(menu_item("heading:" + row.key, heading_label(group, input.routing_known))));
    // An error line uses the row's source and the error cut to 40 characters; windows, if any, are
    // still listed after it.
    if (row.error) {
        out.push_back(disabled(
            menu_item("error:" + row.key, "Couldn't reach " + row.source + ": " + shorten_menu_text(*row.error, 40))));
    }
    // "No limits reported" appears only when the row has neither windows nor an error.
    if (row.windows.empty() && !row.error) out.push_back(disabled(menu_item("none:" + row.key, "No limits reported")));
    bool low = false;
    for (std::size_t i = 0; i < row.windows.size(); ++i) {
        const UsageRowWindow& window = row.windows[i];
        std::string label = window.known ? window.label + sep() + std::to_string(window.percent_left) + "% left"
                                         : window.label + sep() + "not reported";
        if (window.reset) label += sep() + "resets " + format_menu_timestamp(*window.reset, menu_clock(input));
        // The window id uses its index within the row, so ids stay unique per row.
        TrayMenuEntry entry = menu_item("usage-window:" + row.key + ":" + std::to_string(i), std::move(label));
        entry.decoration = Gauge{window.known, window.percent_left};
        out.push_back(std::move(entry));
        // A known window at 20% or less marks the row low, but only the account row adds the
        // upgrade item.
        if (window.known && window.percent_left <= 20) low = true;
    }
    if (row.key == k_account_key && low) out.push_back(menu_item("upgrade-plan", "Upgrade plan\u2026"));
}

struct HeadroomTitle {
    std::string label;
    Gauge gauge;
    std::optional<std::string> detail;
};

// The latest reset among the row's exhausted windows, the time by which all of them with a reset
// have reset.
std::optional<std::int64_t> first_back_time(const UsageGroup& group) { return latest_exhausted_reset(group.row); }

HeadroomTitle headroom_title(const std::vector<UsageGroup>& groups, const TrayMenuInput& input) {
    const MenuClock clock = menu_clock(input);
    // With no windows at all: any error gives "Headroom unavailable", no rows and no harness usage
    // give "Checking headroom…", and anything else gives "No limits to show".
    const bool any_window = std::any_of(groups.begin(), groups.end(), [](const UsageGroup& g) { return !g.row.windows.empty(); });
    if (!any_window) {
        if (std::any_of(groups.begin(), groups.end(), [](const UsageGroup& g) { return g.row.error.has_value(); }))
            return {"Headroom unavailable", {false, 0}, std::nullopt};
        if (groups.empty() && !input.harness_usage) return {"Checking headroom\u2026", {false, 0}, std::nullopt};
        return {"No limits to show", {false, 0}, std::nullopt};
    }

    std::vector<const UsageGroup*> relevant;
    for (const UsageGroup& group : groups) {
        // With routing known, only groups that someone uses or backs up count; with routing
        // unknown, every group counts.
        if (!input.routing_known || !group.users.empty() || !group.backups.empty()) relevant.push_back(&group);
    }
    std::vector<const UsageGroup*> exhausted;
    for (const UsageGroup* group : relevant) {
        // Exhausted means a known window at exactly 0%.
        if (std::any_of(group->row.windows.begin(), group->row.windows.end(),
                        [](const UsageRowWindow& w) { return w.known && w.percent_left == 0; }))
            exhausted.push_back(group);
    }
    // With one exhausted engine the title reads, for example, "S out until 14:00 · A, B on Y". It
    // says "on fallbacks" when the moved members use different fallbacks, and the tail is left off
    // for the account row.
    if (exhausted.size() == 1) {
        const UsageGroup& g = *exhausted.front();
        const std::optional<std::int64_t> back = first_back_time(g);
        const std::string until = back ? " until " + format_menu_timestamp(*back, clock) : std::string();
        std::string label = g.row.source + " out" + until;
        if (g.row.key != k_account_key && !g.moved.empty()) {
            std::vector<std::string> names;
            bool one_label = true;
            for (const auto& [name, fallback] : g.moved) {
                names.push_back(name);
                if (fallback != g.moved.front().second) one_label = false;
            }
            label += sep() + join_names(names) + " " + (one_label ? "on " + g.moved.front().second : "on fallbacks");
        }
        return {label, {true, 0}, std::nullopt};
    }
    // With two or more exhausted engines the title gives their count and the earliest back time
    // among those that have one.
    if (exhausted.size() >= 2) {
        std::optional<std::int64_t> earliest;
        for (const UsageGroup* group : exhausted) {
            if (auto back = first_back_time(*group); back && (!earliest || *back < *earliest)) earliest = back;
        }
        std::string label = std::to_string(exhausted.size()) + " engines out";
        if (earliest) label += sep() + "first back " + format_menu_timestamp(*earliest, clock);
        return {label, {true, 0}, std::nullopt};
    }

    // Measures are built in the same order as relevant and row.windows, so the indexes from the
    // bootstrap functions map back through relevant[group] and windows[window]. Unknown windows
    // leave percent_left unset, and negative resets are dropped before the unsigned conversion.
    std::vector<bootstrap::UsageWindowGroup> measures;
    for (const UsageGroup* group : relevant) {
        bootstrap::UsageWindowGroup windows;
        for (const UsageRowWindow& window : group->row.windows) {
            bootstrap::UsageWindowMeasure measure;
            if (window.known) measure.percent_left = window.percent_left;
            if (window.reset && *window.reset >= 0) measure.reset = static_cast<std::uint64_t>(*window.reset);
            windows.push_back(measure);
        }
        measures.push_back(std::move(windows));
    }
    const std::optional<bootstrap::KeptUsageWindow> start = bootstrap::first_known_usage_window(measures);
    // No known window among the relevant groups reads as plenty, with a full gauge.
    if (!start) return {"Plenty of headroom", {true, 100}, std::nullopt};
    const bootstrap::KeptUsageWindow tightest = bootstrap::tightest_usage_window(measures, *start);
    const UsageGroup& group = *relevant[tightest.group];
    const UsageRowWindow& window = group.row.windows[tightest.window];
    const std::string percent = std::to_string(window.percent_left) + "% left";
    const Gauge gauge{true, window.percent_left};
    // Above 50% left: plenty, with the tightest window in the detail. From 21% to 50%: for example
    // 35% in "This week" gives "Headroom · S 35% left this week". At 20% or below: "S low" plus
    // the reset when known.
    if (window.percent_left > 50) {
        return {"Plenty of headroom", gauge,
                "Plenty of headroom, tightest is " + group.row.source + " " + percent + " " + window_phrase(window.label)};
    }
    if (window.percent_left > 20)
        return {"Headroom" + sep() + group.row.source + " " + percent + " " + window_phrase(window.label), gauge, std::nullopt};
    if (window.reset) {
        return {group.row.source + " low" + sep() + percent + ", resets " + format_menu_timestamp(*window.reset, clock),
                gauge, std::nullopt};
    }
    return {group.row.source + " low" + sep() + percent, gauge, std::nullopt};
}

void append_usage_block(std::vector<TrayMenuEntry>& out, const TrayMenuInput& input,
                        const std::vector<MemberStatusEntry>& members) {
    const TraySummary& summary = input.summary;
    TrayMenuEntry refresh = menu_item("refresh", "Refresh now");
    TrayMenuEntry usage_settings = menu_item("usage-settings", "Usage settings\u2026");
    // With no account usage, no usage error and no harness usage, only a "Checking headroom…"
    // submenu holding Refresh is shown.
    if (!summary.account_usage && !summary.usage_error && !input.harness_usage) {
        TrayMenuEntry checking = menu_submenu("headroom", "Checking headroom\u2026", {std::move(refresh)});
        checking.decoration = Gauge{false, 0};
        out.push_back(std::move(checking));
        return;
    }
    const std::vector<UsageGroup> groups = usage_groups(input, members);
    std::vector<TrayMenuEntry> children;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // Separators go between groups, and one goes before Refresh only when some group added
        // entries.
        if (g > 0) children.push_back(menu_separator());
        append_group(children, groups[g], input);
    }
    if (!children.empty()) children.push_back(menu_separator());
    children.push_back(std::move(refresh));
    children.push_back(std::move(usage_settings));
    // The title is computed from the same sorted groups that fill the submenu.
    HeadroomTitle title = headroom_title(groups, input);
    TrayMenuEntry headroom = menu_submenu("headroom", std::move(title.label), std::move(children));
    headroom.decoration = title.gauge;
    if (title.detail) set_detail(headroom, std::move(*title.detail));
    out.push_back(std::move(headroom));
}

// ---- fixed sections --------------------------------------------------------------------

TrayMenuEntry account_entry(const TrayMenuInput& input) {
    const TraySummary& summary = input.summary;
    // Before connection the account submenu only says it is checking; signed out, it is a plain
    // sign-in item.
    if (!summary.connected) {
        return menu_submenu("account", "Account", {disabled(menu_item("account-email", "Checking account\u2026"))});
    }
    if (!summary.signed_in) return menu_item("login", "Sign in\u2026");
    std::vector<TrayMenuEntry> children;
    children.push_back(disabled(menu_item("account-email", summary.email ? "Signed in as " + *summary.email : "Signed in")));
    if (summary.account_usage) children.push_back(disabled(menu_item("account-plan", summary.account_usage->plan_label)));
    children.push_back(menu_item("manage-plan", "Manage plan\u2026"));
    children.push_back(menu_item("logout", "Sign out"));
    return menu_submenu("account", "Account", std::move(children));
}

TrayMenuEntry services_entry(const TrayMenuInput& input) {
    const TraySummary& summary = input.summary;
    std::string status;
    // Status order: not connected, stopped, running with no start time, running since the start
    // time.
    if (!summary.connected) {
        status = "Starting\u2026";
    } else if (!summary.running) {
        status = "Stopped";
    } else if (!summary.started_at) {
        status = "Running";
    } else {
        status = "Running since " + services_start_text(*summary.started_at, menu_clock(input));
    }
    std::vector<TrayMenuEntry> children;
    children.push_back(disabled(menu_item("services-status", std::move(status))));
    // The phone status line is shown only while services run.
    if (input.phone_status && summary.running) children.push_back(disabled(menu_item("services-phone", *input.phone_status)));
    if (summary.running) {
        children.push_back(menu_item("restart", "Restart services"));
        children.push_back(menu_item("stop", "Stop services"));
    } else {
        TrayMenuEntry start = menu_item("start", "Start services");
        // "Start services" stays disabled until connected.
        start.enabled = summary.connected;
        children.push_back(std::move(start));
    }
    children.push_back(menu_separator());
    TrayMenuEntry launch = menu_item("launch-at-login", "Launch at login");
    launch.kind = EntryKind::check_item;
    launch.checked = summary.launch_at_login;
    // The launch-at-login toggle shows the saved state but can be changed only while services run.
    launch.enabled = summary.running;
    children.push_back(std::move(launch));
    children.push_back(menu_item("logs", "Open logs folder"));
    return menu_submenu("services", "Services", std::move(children));
}

TrayMenuEntry help_entry() {
    std::vector<TrayMenuEntry> children;
    children.push_back(menu_item("update", "Check for updates\u2026"));
    children.push_back(menu_item("report-bug", "Report a bug\u2026"));
    children.push_back(menu_item("give-feedback", "Give feedback\u2026"));
    children.push_back(menu_separator());
    children.push_back(menu_item("about", "About Varnholt Zorla"));
    return menu_submenu("help", "Help", std::move(children));
}

}  // namespace

// Bundles the input's clock fields for the timestamp formatters used across the menu.
MenuClock menu_clock(const TrayMenuInput& input) {
    return {input.clock_known, input.utc_offset_seconds, input.now_seconds, input.twelve_hour_clock};
}

std::vector<TrayMenuEntry> build_tray_menu_model(const TrayMenuInput& input) {
    const std::vector<MemberStatusEntry> members = member_status_entries(input);
    const TraySummary& summary = input.summary;
    std::vector<TrayMenuEntry> out;

    auto [title, dots] = title_line(input, members);
    TrayMenuEntry open = with_tooltip(with_accelerator(menu_item("open", std::move(title)), "CmdOrCtrl+O"),
                                      "Opens the Zorla window.");
    open.decoration = StatusDots{std::move(dots)};
    out.push_back(std::move(open));

    // The top-level start item needs connected, signed in and stopped; needs, members and usage
    // need connected, signed in and running, so the two never appear together.
    if (summary.connected && summary.signed_in && !summary.running)
        out.push_back(with_tooltip(menu_item("start", "Start services"), "Starts your zorla again."));
    if (summary.connected && summary.signed_in && summary.running) {
        append_needs(out, input, members);
        append_members(out, input, members);
        if (input.show_headroom) append_usage_block(out, input, members);
    }
    // Signed out with headroom enabled, a sign-in prompt takes the usage block's place.
    if (summary.connected && !summary.signed_in && input.show_headroom)
        out.push_back(menu_item("login", "Sign in to see headroom"));
    out.push_back(menu_separator());
    if (input.quick_chat_enabled) {
        out.push_back(with_tooltip(with_accelerator(menu_item("quick-chat", "Quick chat"), "CmdOrCtrl+Shift+K"),
                                   "Opens Quick Chat with the member you last talked to."));
    }
    out.push_back(with_accelerator(menu_item("settings", "Settings\u2026"), "CmdOrCtrl+,"));
    out.push_back(account_entry(input));
    out.push_back(services_entry(input));
    out.push_back(help_entry());
    out.push_back(menu_separator());
    out.push_back(with_accelerator(menu_item("quit", "Quit Varnholt Zorla"), "CmdOrCtrl+Q"));
    return out;
}

std::vector<UsageRow> quota_rows(const TrayMenuInput& input) {
    std::vector<UsageRow> rows;
    const TraySummary& summary = input.summary;
    // The account row needs sign-in and always comes before the harness rows.
    if (summary.signed_in && summary.account_usage) {
        const account_usage::AccountUsage& usage = *summary.account_usage;
        UsageRow row{std::string(k_account_key), std::string(k_account_source), usage.plan_label, {}, std::nullopt};
        // The four account windows are listed in this fixed order, each with its short name.
        const std::pair<const account_usage::QuotaWindow*, std::string_view> windows[] = {
            {&usage.window5h, "5 h"}, {&usage.window24h, "24 h"}, {&usage.week, "Week"}, {&usage.month, "Month"}};
        for (const auto& [window, short_name] : windows) {
            // Windows with no limit or a zero limit are skipped, so the division below never
            // divides by zero.
            if (!window->limit || *window->limit == 0) continue;
            std::uint64_t product = 0;
            // used×100 saturates instead of wrapping, and the used percent is capped at 100 so
            // percent_left stays between 0 and 100. For example, used 37 of limit 50 gives 3700/50
            // = 74 used and 26 left; used 80 of 50 gives 160, capped to 100, so 0 left. Integer
            // division rounds the used part down.
            if (__builtin_mul_overflow(window->used, std::uint64_t{100}, &product)) product = UINT64_MAX;
            const std::uint64_t used_percent = std::min<std::uint64_t>(100, product / *window->limit);
            UsageRowWindow shown;
            if (window->reset_at) shown.reset = util::parse_rfc3339_timestamp(*window->reset_at);
            shown.label = usage_rows(short_name);
            shown.known = true;
            shown.percent_left = static_cast<std::uint8_t>(100 - used_percent);
            row.windows.push_back(std::move(shown));
        }
        rows.push_back(std::move(row));
    } else if (summary.signed_in && summary.usage_error) {
        rows.push_back({std::string(k_account_key), std::string(k_account_source), std::string(k_account_source), {},
                        summary.usage_error});
    }
    if (input.harness_usage) rows.insert(rows.end(), input.harness_usage->begin(), input.harness_usage->end());
    return rows;
}

// Singular only for exactly one; zero gives "0 things in your Inbox".
std::string inbox_count_label(std::size_t count) {
    if (count == 1) return "1 thing in your Inbox";
    return std::to_string(count) + " things in your Inbox";
}

// Up to seven codes pass through unchanged. More are cut to six plus the more-members code, so the
// result never exceeds seven; nine codes become six plus the marker.
std::vector<std::uint8_t> compact_status_dots(std::vector<std::uint8_t> codes) {
    if (codes.size() <= 7) return codes;
    codes.resize(6);
    codes.push_back(k_dot_more_members);
    return codes;
}

// At most three names are spelled out; five names give "A, B, C +2".
std::string join_names(const std::vector<std::string>& names) {
    std::string joined;
    for (std::size_t i = 0; i < names.size() && i < 3; ++i) {
        if (i > 0) joined += ", ";
        joined += names[i];
    }
    if (names.size() > 3) joined += " +" + std::to_string(names.size() - 3);
    return joined;
}

// The four known window labels become phrases. Any other label is wrapped in parentheses after
// util::lowercase_first.
std::string window_phrase(std::string_view label) {
    if (label == "Today") return "today";
    if (label == "This week") return "this week";
    if (label == "This month") return "this month";
    if (label == "5-hour window") return "in the 5-hour window";
    return "(" + util::lowercase_first(label) + ")";
}

// Returns nothing when no known, exhausted window carries a reset.
std::optional<std::int64_t> latest_exhausted_reset(const UsageRow& row) {
    std::optional<std::int64_t> latest;
    for (const UsageRowWindow& window : row.windows) {
        if (window.known && window.percent_left == 0 && window.reset && (!latest || *window.reset > *latest))
            latest = window.reset;
    }
    return latest;
}

TrayMenuEntry menu_item(std::string id, std::string label) {
    TrayMenuEntry entry;
    entry.id = std::move(id);
    entry.label = std::move(label);
    return entry;
}

TrayMenuEntry menu_submenu(std::string id, std::string label, std::vector<TrayMenuEntry> children) {
    TrayMenuEntry entry = menu_item(std::move(id), std::move(label));
    entry.kind = EntryKind::submenu;
    entry.children = std::move(children);
    return entry;
}

TrayMenuEntry menu_separator() {
    TrayMenuEntry entry;
    entry.kind = EntryKind::separator;
    return entry;
}

// Replaces every " · " with ", "; "A · B · C" becomes "A, B, C", and text without a separator
// comes back unchanged.
std::string with_commas(std::string_view text) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(k_part_separator); at != std::string_view::npos;
         at = text.find(k_part_separator, from)) {
        out.append(text.substr(from, at - from));
        out += ", ";
        from = at + k_part_separator.size();
    }
    out.append(text.substr(from));
    return out;
}

void set_detail(TrayMenuEntry& entry, std::string detail) {
    // The detail is dropped when it only repeats the label in comma form, so an uncut text adds no
    // detail.
    if (detail != with_commas(entry.label)) entry.detail = std::move(detail);
}

}  // namespace zorla::desktop::tray
