/*
 * Tests build_tray_menu_model, which turns a TrayMenuInput snapshot into the tray menu as a tree
 * of entries. It also tests the helpers behind quota rows, status dots and short labels. Most
 * tests render the tree with outline as indented text, one line per entry, and compare it whole,
 * or fetch single entries by id with find. signed_in_running sets context generation "g1", which
 * appears inside member and need ids such as member:g1:0.
 */
#include "desktop/tray/menu_model.hpp"

#include <gtest/gtest.h>

#include "util/rfc3339.hpp"

namespace zorla::desktop::tray {
namespace {

/// One line per entry: indentation, kind mark, id, label and the flags that
/// differ from an item's defaults.
void outline(const std::vector<TrayMenuEntry>& entries, std::string& out, int depth = 0) {
    // Separators print as --- with no id. Other entries show only flags that differ from defaults:
    // disabled, a box only for check items, and an accelerator in angle brackets. Children follow,
    // indented two more spaces per level.
    for (const TrayMenuEntry& e : entries) {
        out += std::string(static_cast<std::size_t>(depth) * 2, ' ');
        if (e.kind == EntryKind::separator) {
            out += "---\n";
            continue;
        }
        out += e.id + " | " + e.label;
        if (!e.enabled) out += " [disabled]";
        if (e.kind == EntryKind::check_item) out += e.checked ? " [x]" : " [ ]";
        if (e.accelerator) out += " <" + *e.accelerator + ">";
        out += "\n";
        outline(e.children, out, depth + 1);
    }
}

std::string outline(const std::vector<TrayMenuEntry>& entries) {
    std::string out;
    outline(entries, out);
    return out;
}

// Depth-first over all nested children, returning the first match. A null result lets a test
// assert that an entry is absent.
const TrayMenuEntry* find(const std::vector<TrayMenuEntry>& entries, std::string_view id) {
    for (const TrayMenuEntry& e : entries) {
        if (e.id == id) return &e;
        if (const TrayMenuEntry* inner = find(e.children, id)) return inner;
    }
    return nullptr;
}

TrayMember member(std::string id, std::string status, bool working = false) {
    TrayMember m;
    m.id = id;
    m.name = "N" + id;
    m.status = std::move(status);
    m.working = working;
    return m;
}

TrayMenuInput signed_in_running() {
    TrayMenuInput input;
    input.summary.connected = true;
    input.summary.signed_in = true;
    input.summary.running = true;
    input.context_generation = "g1";
    return input;
}

// A default input, not connected, still yields the whole fixed menu. The account and service rows
// are placeholders, Start and launch-at-login are disabled, and no quick chat entry appears. The
// title shows a single dot of value 5.
TEST(TrayMenuModel, NotConnectedWithoutQuickChat) {
    TrayMenuInput input;
    const auto model = build_tray_menu_model(input);
    EXPECT_EQ(outline(model),
              "open | Zorla \u00B7 connecting\u2026 <CmdOrCtrl+O>\n"
              "---\n"
              "settings | Settings\u2026 <CmdOrCtrl+,>\n"
              "account | Account\n"
              "  account-email | Checking account\u2026 [disabled]\n"
              "services | Services\n"
              "  services-status | Starting\u2026 [disabled]\n"
              "  start | Start services [disabled]\n"
              "  ---\n"
              "  launch-at-login | Launch at login [disabled] [ ]\n"
              "  logs | Open logs folder\n"
              "help | Help\n"
              "  update | Check for updates\u2026\n"
              "  report-bug | Report a bug\u2026\n"
              "  give-feedback | Give feedback\u2026\n"
              "  ---\n"
              "  about | About Varnholt Zorla\n"
              "---\n"
              "quit | Quit Varnholt Zorla <CmdOrCtrl+Q>\n");
    EXPECT_EQ(model[0].decoration, TrayMenuDecoration(StatusDots{{5}}));
    EXPECT_EQ(model[0].tooltip, "Opens the Zorla window.");
}

// Signed out, the account submenu is replaced by sign-in rows: one near the top, worded for
// headroom because show_headroom is set, and a plain one further down. Quick chat sits at index 3
// with its shortcut. With services stopped, Start moves up to index 1 and is enabled. Every member
// then shows a dot of 4, whatever its status.
TEST(TrayMenuModel, SignedOutAndStoppedSections) {
    TrayMenuInput out;
    out.summary.connected = true;
    out.show_headroom = true;
    out.quick_chat_enabled = true;
    const auto signed_out = build_tray_menu_model(out);
    EXPECT_EQ(signed_out[0].label, "Zorla \u00B7 signed out");
    EXPECT_EQ(signed_out[1].id, "login");
    EXPECT_EQ(signed_out[1].label, "Sign in to see headroom");
    EXPECT_EQ(signed_out[3].id, "quick-chat");
    EXPECT_EQ(signed_out[3].accelerator, "CmdOrCtrl+Shift+K");
    EXPECT_EQ(find(signed_out, "account"), nullptr);
    EXPECT_EQ(signed_out[5].id, "login");
    EXPECT_EQ(signed_out[5].label, "Sign in\u2026");

    TrayMenuInput stopped = signed_in_running();
    stopped.summary.running = false;
    stopped.summary.members = {member("a", "working"), member("b", "idle")};
    const auto model = build_tray_menu_model(stopped);
    EXPECT_EQ(model[0].label, "Zorla is stopped");
    EXPECT_EQ(model[0].decoration, TrayMenuDecoration(StatusDots{{4, 4}}));
    EXPECT_EQ(model[1].id, "start");
    EXPECT_EQ(model[1].tooltip, "Starts your zorla again.");
    EXPECT_EQ(find(model, "services-status")->label, "Stopped");
    EXPECT_TRUE(find(model, "start")->enabled);
    EXPECT_FALSE(find(model, "launch-at-login")->enabled);
    EXPECT_EQ(find(model, "account-email")->label, "Signed in");
}

// The title counts working and ready members, skipping archived ones, and says no one is available
// when there are members but none of either kind. The dots use the same values as the member
// ranks: 1 working, 2 ready, 3 paused, 4 offline. No listed members gives a single dot of 5.
TEST(TrayMenuModel, TitleTable) {
    struct Case {
        std::vector<TrayMember> members;
        std::string title;
        std::vector<std::uint8_t> dots;
    };
    const Case cases[] = {
        {{}, "Zorla \u00B7 no members yet", {5}},
        {{member("a", "working"), member("b", "idle")}, "Zorla \u00B7 1 working, 1 ready", {1, 2}},
        {{member("a", "working")}, "Zorla \u00B7 1 working", {1}},
        {{member("a", "idle"), member("b", "")}, "Zorla \u00B7 2 ready", {2, 2}},
        {{member("a", "paused"), member("b", "gone")}, "Zorla \u00B7 no one available", {3, 4}},
        {{member("a", "archived")}, "Zorla \u00B7 no members yet", {5}},
    };
    for (const Case& c : cases) {
        TrayMenuInput input = signed_in_running();
        input.summary.members = c.members;
        const auto model = build_tray_menu_model(input);
        EXPECT_EQ(model[0].label, c.title);
        EXPECT_EQ(model[0].decoration, TrayMenuDecoration(StatusDots{c.dots})) << c.title;
    }
}

// Up to seven dots pass unchanged. With eight, the seventh slot becomes 6 and the rest are
// dropped, so eight idle members give six 2s and a 6. The marker stays when services stop and the
// dots turn to 4.
TEST(TrayMenuModel, StatusDotCompaction) {
    EXPECT_EQ(compact_status_dots({1, 2, 3, 4, 0, 1, 2}), (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 1, 2}));
    EXPECT_EQ(compact_status_dots({1, 2, 3, 4, 0, 1, 2, 3}), (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 1, 6}));
    EXPECT_EQ(compact_status_dots({}), std::vector<std::uint8_t>{});
    TrayMenuInput input = signed_in_running();
    for (int i = 0; i < 8; ++i) input.summary.members.push_back(member(std::to_string(i), "idle"));
    EXPECT_EQ(build_tray_menu_model(input)[0].decoration, TrayMenuDecoration(StatusDots{{2, 2, 2, 2, 2, 2, 6}}));
    input.summary.running = false;
    EXPECT_EQ(build_tray_menu_model(input)[0].decoration, TrayMenuDecoration(StatusDots{{4, 4, 4, 4, 4, 4, 6}}));
}

// A single need is placed straight into the top menu at index 1 with no needs-you entry. Its id
// joins the generation and member id, and its badge is the member badge with 0, the waiting rank.
TEST(TrayMenuModel, NeedsSection) {
    TrayMenuInput input = signed_in_running();
    input.summary.members = {member("a", "idle"), member("b", "working"), member("c", "idle")};
    input.needs = {{"b", "Deploy now?", "2026-01-01", false}};
    auto model = build_tray_menu_model(input);
    ASSERT_EQ(model[1].id, "needs:g1:b");
    EXPECT_EQ(model[1].label, "Nb is asking: Deploy now?");
    EXPECT_EQ(model[1].tooltip, "Opens Nb's chat in Zorla to answer.");
    EXPECT_EQ(model[1].detail, std::nullopt);
    EXPECT_EQ(model[1].decoration, TrayMenuDecoration(MemberBadge{"b", 0}));
    EXPECT_EQ(find(model, "needs-you"), nullptr);

    // Nine items: the eight newest in a submenu, equal keys in input order.
    input.needs.clear();
    // Nine needs alternate between member a and x, which is not a member and so reads "A member".
    // Their dates cycle over five days, and item 3 is an approval. Sorting is newest date first,
    // with equal dates in input order: q4, then q3 and q8, q2 and q7, q1 and q6, then q0. Only
    // eight are kept, so q5 is dropped.
    for (int i = 0; i < 9; ++i) {
        NeedsItem item{i % 2 ? "x" : "a", "q" + std::to_string(i), "2026-01-0" + std::to_string(i % 5), i == 3};
        input.needs.push_back(item);
    }
    // The 50-character approval text is cut to 40 plus an ellipsis in the label, while detail
    // keeps all 50.
    input.needs[3].text = std::string(50, 'p');
    model = build_tray_menu_model(input);
    const TrayMenuEntry* list = find(model, "needs-you-list");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->label, "9 things in your Inbox");
    EXPECT_EQ(list->decoration, TrayMenuDecoration(InboxMarker{}));
    // Ten children: the eight needs, a separator, and needs-you with its shortcut.
    ASSERT_EQ(list->children.size(), 10u);
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < 8; ++i) labels.push_back(list->children[i].label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Na is asking: q4",
                                                "A member needs approval: " + std::string(40, 'p') + "\u2026",
                                                "Na is asking: q8", "Na is asking: q2", "A member is asking: q7",
                                                "A member is asking: q1", "Na is asking: q6", "Na is asking: q0"}));
    EXPECT_EQ(list->children[1].detail, "A member needs approval: " + std::string(50, 'p'));
    EXPECT_EQ(list->children[1].tooltip, "Opens A member's chat in Zorla to approve or decline.");
    EXPECT_EQ(list->children[8].kind, EntryKind::separator);
    EXPECT_EQ(list->children[9].id, "needs-you");
    EXPECT_EQ(list->children[9].accelerator, "CmdOrCtrl+1");
}

// With no members, add-member sits at index 1. Five members are listed in the top menu, followed
// by a separator (the empty id), with no add-member. A sixth adds an "All members (6)" submenu
// listing all six, with add-member as its last child. N0 stays at index 1, and its tooltip
// switches to Quick Chat once that is enabled.
TEST(TrayMenuModel, MembersSection) {
    TrayMenuInput input = signed_in_running();
    auto ids = [](const std::vector<TrayMenuEntry>& model) {
        std::vector<std::string> out;
        for (const auto& e : model) out.push_back(e.id);
        return out;
    };
    auto model = build_tray_menu_model(input);
    EXPECT_EQ(model[1].id, "add-member");

    for (int i = 0; i < 5; ++i) input.summary.members.push_back(member(std::to_string(i), "idle"));
    model = build_tray_menu_model(input);
    const std::vector<std::string> top = ids(model);
    EXPECT_EQ(std::vector<std::string>(top.begin() + 1, top.begin() + 7),
              (std::vector<std::string>{"member:g1:0", "member:g1:1", "member:g1:2", "member:g1:3", "member:g1:4", ""}));
    EXPECT_EQ(find(model, "add-member"), nullptr);
    EXPECT_EQ(model[1].label, "N0 \u00B7 Ready");
    EXPECT_EQ(model[1].tooltip, "Opens a chat with N0 in Zorla.");
    // Badge 3 for an idle member is the ready badge from member_status_entries.
    EXPECT_EQ(model[1].decoration, TrayMenuDecoration(MemberBadge{"0", 3}));

    input.summary.members.push_back(member("5", "idle"));
    input.quick_chat_enabled = true;
    model = build_tray_menu_model(input);
    const TrayMenuEntry* all = find(model, "all-members");
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->label, "All members (6)");
    ASSERT_EQ(all->children.size(), 8u);
    EXPECT_EQ(all->children[5].id, "member:g1:5");
    EXPECT_EQ(all->children[7].id, "add-member");
    EXPECT_EQ(model[1].tooltip, "Opens Quick Chat with N0.");

    TrayMember titled = member("w", "working", true);
    titled.work_title = std::string(40, 'w');
    input.summary.members = {titled};
    model = build_tray_menu_model(input);
    // A member with a work title gets a detail joining its name and the full working line.
    EXPECT_EQ(model[1].detail, "Nw, Working on " + std::string(40, 'w'));
}

// The account submenu shows the email, the plan label and plan actions. Services report their
// start time in the 12-hour format once clock_known is set, and the phone status is shown as
// given. Launch at login is checked and enabled because the services are running.
TEST(TrayMenuModel, AccountAndServices) {
    TrayMenuInput input = signed_in_running();
    input.summary.email = "ada@example.com";
    account_usage::AccountUsage usage;
    usage.plan_label = "Brennic Pro";
    input.summary.account_usage = usage;
    input.summary.launch_at_login = true;
    input.phone_status = "Pixel reachable on Wi\u2011Fi";
    input.clock_known = true;
    input.now_seconds = static_cast<std::uint64_t>(*util::parse_rfc3339_timestamp("2026-03-04T10:00:00Z"));
    input.summary.started_at = *util::parse_rfc3339_timestamp("2026-03-04T08:30:00Z");
    input.twelve_hour_clock = true;
    const auto model = build_tray_menu_model(input);
    std::string services;
    // Only the two submenus are outlined, gathered into one list for the recursive outline.
    outline({*find(model, "account"), *find(model, "services")}, services);
    EXPECT_EQ(services,
              "account | Account\n"
              "  account-email | Signed in as ada@example.com [disabled]\n"
              "  account-plan | Brennic Pro [disabled]\n"
              "  manage-plan | Manage plan\u2026\n"
              "  logout | Sign out\n"
              "services | Services\n"
              "  services-status | Running since 8:30 am [disabled]\n"
              "  services-phone | Pixel reachable on Wi\u2011Fi [disabled]\n"
              "  restart | Restart services\n"
              "  stop | Stop services\n"
              "  ---\n"
              "  launch-at-login | Launch at login [x]\n"
              "  logs | Open logs folder\n");
}

// ---- usage block ------------------------------------------------------------------------

account_usage::QuotaWindow quota(std::uint64_t used, std::optional<std::uint64_t> limit,
                                 std::optional<std::string> reset = std::nullopt) {
    // reset_at stays the raw RFC 3339 text; quota_rows parses it into seconds.
    account_usage::QuotaWindow window;
    window.used = used;
    window.limit = limit;
    window.reset_at = std::move(reset);
    return window;
}

// Percent left is (limit - used) / limit: 30 of 100 leaves 70. The zero-limit 24h window is
// dropped, leaving three windows. Use at or above the limit, including UINT64_MAX against 3, reads
// 0. Windows without reset_at get no reset time. The row's key and source come from the account,
// and its label from the plan.
TEST(TrayMenuModel, AccountQuotaRows) {
    TrayMenuInput input = signed_in_running();
    account_usage::AccountUsage usage;
    usage.plan_label = "Brennic Max";
    usage.window5h = quota(30, 100, "2026-01-02T03:04:05Z");
    usage.window24h = quota(5, 0);
    usage.week = quota(500, 100);
    usage.month = quota(UINT64_MAX, 3);
    input.summary.account_usage = usage;
    const auto rows = quota_rows(input);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].key, "varnholt");
    EXPECT_EQ(rows[0].source, "Brennic");
    EXPECT_EQ(rows[0].label, "Brennic Max");
    ASSERT_EQ(rows[0].windows.size(), 3u);
    EXPECT_EQ(rows[0].windows[0], (UsageRowWindow{util::parse_rfc3339_timestamp("2026-01-02T03:04:05Z"), "5-hour window", true, 70}));
    EXPECT_EQ(rows[0].windows[1], (UsageRowWindow{std::nullopt, "This week", true, 0}));
    EXPECT_EQ(rows[0].windows[2], (UsageRowWindow{std::nullopt, "This month", true, 0}));

    // With no account usage but a usage error, the account row comes first carrying the error
    // text, then the harness rows. Signed out, only the harness row remains.
    input.summary.account_usage.reset();
    input.summary.usage_error = "offline";
    input.harness_usage = std::vector<UsageRow>{{"codex", "Codex", "Codex", {}, "usage is not reported"}};
    const auto error_rows = quota_rows(input);
    ASSERT_EQ(error_rows.size(), 2u);
    EXPECT_EQ(error_rows[0], (UsageRow{"varnholt", "Brennic", "Brennic", {}, "offline"}));
    EXPECT_EQ(error_rows[1].key, "codex");

    input.summary.signed_in = false;
    EXPECT_EQ(quota_rows(input).size(), 1u);
}

struct HeadroomCase {
    const char* what;
    std::vector<UsageRow> rows;
    bool routing_known = false;
    std::string label;
    Gauge gauge;
    std::optional<std::string> detail;
};

UsageRow row(std::string key, std::string source, std::vector<UsageRowWindow> windows,
             std::optional<std::string> error = std::nullopt) {
    return {key, source, source, std::move(windows), std::move(error)};
}

// Builds a reported window with the given percent left, labelled for the week unless told
// otherwise.
UsageRowWindow known(std::uint8_t percent, std::optional<std::int64_t> reset = std::nullopt,
                     std::string label = "This week") {
    return {reset, std::move(label), true, percent};
}

// Errors alone read unavailable, and no windows read no limits. Any group at 0 is reported as out:
// a single group shows the later of its two resets (1h, not the 60 s one), and several groups show
// the earliest return. Above 50 percent reads plenty, with the tightest group only in detail. From
// 21 to 50 the title names it, and at 20 or below it is low, with its reset if one is known. A
// lower percent wins across groups, and equal percents go to the earlier reset. Windows that
// report nothing give a full gauge of 100.
TEST(TrayMenuModel, HeadroomTitleTable) {
    const std::int64_t now = 1'800'000'000;
    const std::string in_1h = "in 1h 00m";
    const UsageRowWindow unknown{std::nullopt, "Today", false, 0};
    const HeadroomCase cases[] = {
        {"errors only", {row("codex", "Codex", {}, "down")}, false, "Headroom unavailable", {false, 0}, std::nullopt},
        {"no groups", {}, false, "No limits to show", {false, 0}, std::nullopt},
        {"no windows", {row("codex", "Codex", {})}, false, "No limits to show", {false, 0}, std::nullopt},
        {"one out with reset", {row("codex", "Codex", {known(0, now + 3600), known(0, now + 60)})}, false,
         "Codex out until " + in_1h, {true, 0}, std::nullopt},
        {"one out without reset", {row("codex", "Codex", {known(0)})}, false, "Codex out", {true, 0}, std::nullopt},
        {"two out, one with reset",
         {row("codex", "Codex", {known(0)}), row("claude", "Claude Code", {known(0, now + 3600)})}, false,
         "2 engines out \u00B7 first back " + in_1h, {true, 0}, std::nullopt},
        {"two out, no reset", {row("codex", "Codex", {known(0)}), row("claude", "Claude Code", {known(0)})}, false,
         "2 engines out", {true, 0}, std::nullopt},
        {"nothing known", {row("codex", "Codex", {unknown})}, false, "Plenty of headroom", {true, 100}, std::nullopt},
        {"51%", {row("codex", "Codex", {known(51)})}, false, "Plenty of headroom", {true, 51},
         "Plenty of headroom, tightest is Codex 51% left this week"},
        {"50%", {row("codex", "Codex", {known(50, std::nullopt, "Today")})}, false,
         "Headroom \u00B7 Codex 50% left today", {true, 50}, std::nullopt},
        {"21%", {row("codex", "Codex", {known(21, std::nullopt, "Hourly burst")})}, false,
         "Headroom \u00B7 Codex 21% left (hourly burst)", {true, 21}, std::nullopt},
        {"20% with reset", {row("codex", "Codex", {known(20, now + 3600, "5-hour window")})}, false,
         "Codex low \u00B7 20% left, resets " + in_1h, {true, 20}, std::nullopt},
        {"20% without reset", {row("codex", "Codex", {known(20)})}, false, "Codex low \u00B7 20% left", {true, 20},
         std::nullopt},
        {"tightest: percent, then earlier reset",
         {row("codex", "Codex", {known(40, now + 300), known(40, now + 200)}), row("claude", "Claude Code", {known(10)})},
         false, "Claude Code low \u00B7 10% left", {true, 10}, std::nullopt},
        {"routing known: unused groups are not relevant",
         {row("codex", "Codex", {known(0)}), row("claude", "Claude Code", {known(80)})}, true, "Plenty of headroom",
         {true, 80}, "Plenty of headroom, tightest is Claude Code 80% left this week"},
    };
    // SCOPED_TRACE labels each failure with the case name, since all cases run inside one test.
    for (const HeadroomCase& c : cases) {
        SCOPED_TRACE(c.what);
        TrayMenuInput input = signed_in_running();
        input.now_seconds = now;
        input.show_headroom = true;
        input.harness_usage = c.rows;
        input.routing_known = c.routing_known;
        // When routing is known, one idle member routed to claude makes only the claude group
        // count as in use, so the exhausted codex group is ignored.
        if (c.routing_known) {
            input.summary.members = {member("m", "idle")};
            input.member_routing["m"] = MemberRouting{std::nullopt, "claude", {}, std::nullopt, std::nullopt};
        }
        const auto model = build_tray_menu_model(input);
        const TrayMenuEntry* headroom = find(model, "headroom");
        ASSERT_NE(headroom, nullptr);
        EXPECT_EQ(headroom->label, c.label);
        EXPECT_EQ(headroom->decoration, TrayMenuDecoration(c.gauge));
        EXPECT_EQ(headroom->detail, c.detail);
    }
}

// Each heading lists members whose primary is that engine, then "backup for" members on it as a
// fallback: a is on codex, and b lists claude. varnholtai joins the varnholt group. The offline d
// is left out. Only the account's weekly window exists: 80 of 100 used leaves 20 percent. It is
// the tightest, so it sets the title. Upgrade plan follows the account windows, and an unreported
// window reads "not reported".
TEST(TrayMenuModel, UsageBlockGroupsAndHeadings) {
    const std::int64_t now = 1'800'000'000;
    TrayMenuInput input = signed_in_running();
    input.now_seconds = now;
    input.show_headroom = true;
    input.routing_known = true;
    account_usage::AccountUsage usage;
    usage.plan_label = "Brennic Pro";
    usage.week = quota(80, 100, "2027-02-15T06:00:00Z");
    input.summary.account_usage = usage;
    input.harness_usage = std::vector<UsageRow>{row("codex", "Codex", {}, "usage is not reported"),
                                                row("claude", "Claude Code", {known(70), {std::nullopt, "Today", false, 0}})};
    input.summary.members = {member("a", "working"), member("b", "idle"), member("c", "idle"), member("d", "gone")};
    input.member_routing["a"] = {std::nullopt, "claude", {"codex"}, "codex", "quota"};
    input.member_routing["b"] = {std::nullopt, "varnholtai", {"claude"}, std::nullopt, std::nullopt};
    input.member_routing["c"] = {std::nullopt, "codex", {}, std::nullopt, std::nullopt};
    input.member_routing["d"] = {std::nullopt, "varnholt", {}, std::nullopt, std::nullopt};
    const auto model = build_tray_menu_model(input);
    const TrayMenuEntry* headroom = find(model, "headroom");
    ASSERT_NE(headroom, nullptr);
    // Codex is busy (a runs on it now), so it leads; then the account and
    // Claude Code in their order.
    EXPECT_EQ(outline(headroom->children),
              "heading:codex | Codex \u00B7 Nc \u00B7 backup for Na [disabled]\n"
              "error:codex | Couldn't reach Codex: usage is not reported [disabled]\n"
              "---\n"
              "heading:varnholt | Brennic Pro \u00B7 Nb [disabled]\n"
              "usage-window:varnholt:0 | This week \u00B7 20% left \u00B7 resets in 30d 22h\n"
              "upgrade-plan | Upgrade plan\u2026\n"
              "---\n"
              "heading:claude | Claude Code \u00B7 Na \u00B7 backup for Nb [disabled]\n"
              "usage-window:claude:0 | This week \u00B7 70% left\n"
              "usage-window:claude:1 | Today \u00B7 not reported\n"
              "---\n"
              "refresh | Refresh now\n"
              "usage-settings | Usage settings\u2026\n");
    EXPECT_EQ(headroom->label, "Brennic low \u00B7 20% left, resets in 30d 22h");
    // Index 4 is the account's weekly window, whose gauge shows its 20 percent left.
    EXPECT_EQ(headroom->children[4].decoration, TrayMenuDecoration(Gauge{true, 20}));
}

// Without harness_usage, the block says it is still checking and offers only refresh. An empty
// list instead means there are no limits, and shows refresh plus usage settings. When every user
// of an exhausted engine runs on the same fallback, the title names that fallback. Once the
// fallbacks differ, it says "on fallbacks".
TEST(TrayMenuModel, UsageBlockWaitsAndMovedMembers) {
    TrayMenuInput input = signed_in_running();
    input.show_headroom = true;
    auto model = build_tray_menu_model(input);
    const TrayMenuEntry* headroom = find(model, "headroom");
    ASSERT_NE(headroom, nullptr);
    EXPECT_EQ(headroom->label, "Checking headroom\u2026");
    ASSERT_EQ(headroom->children.size(), 1u);
    EXPECT_EQ(headroom->children[0].id, "refresh");

    input.harness_usage = std::vector<UsageRow>{};
    model = build_tray_menu_model(input);
    headroom = find(model, "headroom");
    EXPECT_EQ(headroom->label, "No limits to show");
    EXPECT_EQ(outline(headroom->children), "refresh | Refresh now\nusage-settings | Usage settings\u2026\n");

    // An exhausted harness whose users moved to one fallback.
    input.routing_known = true;
    input.harness_usage = std::vector<UsageRow>{row("claude", "Claude Code", {known(0)})};
    input.summary.members = {member("a", "working"), member("b", "working")};
    input.member_routing["a"] = {std::nullopt, "claude", {"codex"}, "codex", "quota"};
    input.member_routing["b"] = {std::nullopt, "claude", {"codex"}, "codex", "quota"};
    EXPECT_EQ(find(build_tray_menu_model(input), "headroom")->label, "Claude Code out \u00B7 Na, Nb on Codex");
    input.member_routing["b"].active_fallback = "acp:gemini";
    EXPECT_EQ(find(build_tray_menu_model(input), "headroom")->label, "Claude Code out \u00B7 Na, Nb on fallbacks");
}

// Inbox wording is singular only for 1. join_names lists three names and counts the rest as +N.
// window_phrase gives "in the 5-hour window" but lower-cases the accented label and puts it in
// brackets. with_commas turns the middle-dot separators into commas.
TEST(TrayMenuModel, SmallHelpers) {
    EXPECT_EQ(inbox_count_label(1), "1 thing in your Inbox");
    EXPECT_EQ(inbox_count_label(0), "0 things in your Inbox");
    EXPECT_EQ(join_names({}), "");
    EXPECT_EQ(join_names({"a", "b", "c"}), "a, b, c");
    EXPECT_EQ(join_names({"a", "b", "c", "d", "e"}), "a, b, c +2");
    EXPECT_EQ(window_phrase("5-hour window"), "in the 5-hour window");
    EXPECT_EQ(window_phrase("\u00C9t\u00E9"), "(\u00E9t\u00E9)");
    EXPECT_EQ(with_commas("a \u00B7 b \u00B7 c"), "a, b, c");
}

}  // namespace
}  // namespace zorla::desktop::tray
