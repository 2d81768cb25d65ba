/*
 * Tests member_status_entries, which turns each tray member into an entry with a status line, a
 * sort rank (lower sorts first) and a badge. The builders make a signed-in, running input and a
 * route whose primary engine is blocked, optionally with an active fallback. Each table case then
 * adds break, waiting and routing state for member "a" and checks the single entry it gets.
 */
#include "desktop/tray/member_status.hpp"

#include <gtest/gtest.h>

#include "util/rfc3339.hpp"

namespace zorla::desktop::tray {
namespace {

// Names are "N" plus the id, so expected text can be written from ids alone.
TrayMember member(std::string id, std::string status, bool working = false, std::uint64_t queued = 0) {
    TrayMember m;
    m.id = id;
    m.name = "N" + id;
    m.status = std::move(status);
    m.working = working;
    m.queued_jobs = queued;
    return m;
}

TrayMenuInput running_input(std::vector<TrayMember> members) {
    TrayMenuInput input;
    input.summary.connected = true;
    input.summary.signed_in = true;
    input.summary.running = true;
    input.summary.members = std::move(members);
    return input;
}

// A given fallback becomes both the active fallback and the only listed one.
MemberRouting blocked(std::string primary, std::optional<std::string> reason,
                      std::optional<std::string> fallback = std::nullopt) {
    MemberRouting route;
    route.primary = std::move(primary);
    route.block_reason = std::move(reason);
    route.active_fallback = std::move(fallback);
    if (route.active_fallback) route.fallbacks = {*route.active_fallback};
    return route;
}

struct StatusCase {
    const char* what;
    TrayMember member;
    std::optional<MemberRouting> route;
    bool on_break = false;
    bool waiting = false;
    std::string status;
    std::uint8_t rank;
    std::uint8_t badge;
};

// The table fixes precedence. A need from the member gives "Waiting for you" over any blocked
// route, and a break gives Paused even while working. Status words are trimmed and
// case-insensitive, and unknown words read Offline. A blocked primary with no fallback stops a
// ready member. An offline member, or a ready member with a fallback, keeps its usual text.
// Working on a fallback takes badge 2 instead of 1.
TEST(MemberStatusEntries, StatusTable) {
    const StatusCase cases[] = {
        {"capitalised working with spaces", member("a", "  Working "), {}, false, false, "Working", 1, 1},
        {"busy", member("a", "busy"), {}, false, false, "Working", 1, 1},
        {"working flag with queue", member("a", "idle", true, 2), {}, false, false, "Working \u00B7 2 more queued", 1, 1},
        {"on break wins over working", member("a", "working", true), {}, true, false, "Paused", 3, 4},
        {"paused words", member("a", "SUSPENDED"), {}, false, false, "Paused", 3, 4},
        {"empty status ready", member("a", ""), {}, false, false, "Ready", 2, 3},
        {"ready with queue", member("a", "", false, 3), {}, false, false, "Ready \u00B7 3 queued", 2, 3},
        {"available", member("a", "Available"), {}, false, false, "Ready", 2, 3},
        {"unknown word offline", member("a", "sleeping"), {}, false, false, "Offline", 4, 5},
        {"waiting beats a blocked engine", member("a", "idle"), blocked("varnholt", "quota"), false, true,
         "Waiting for you", 0, 0},
        {"ready, quota without fallback", member("a", "idle"), blocked("varnholt", "quota"), false, false,
         "Stopped: Brennic limit reached", 3, 4},
        {"ready, timeout without fallback", member("a", "idle"), blocked("codex", "timeout"), false, false,
         "Stopped: Codex did not respond", 3, 4},
        {"offline stays offline when blocked", member("a", "gone"), blocked("codex", "timeout"), false, false, "Offline",
         4, 5},
        {"working on a fallback, no reason", member("a", "working"), blocked("claude", std::nullopt, "codex"), false,
         false, "On Codex while Claude Code is out", 1, 2},
        {"working on a fallback, overload", member("a", "working"), blocked("claude", "overload", "acp:gemini"), false,
         false, "On Gemini while Claude Code is overloaded", 1, 2},
        {"ready member on a fallback reads ready", member("a", "idle"), blocked("claude", "quota", "codex"), false,
         false, "Ready", 2, 3},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.what);
        TrayMenuInput input = running_input({c.member});
        if (c.route) input.member_routing["a"] = *c.route;
        if (c.on_break) input.members_on_break.insert("a");
        // Only the member id of the need matters here; its question text is a placeholder.
        if (c.waiting) input.needs.push_back({"a", "?", "", false});
        const auto entries = member_status_entries(input);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].status, c.status);
        EXPECT_EQ(entries[0].rank, c.rank);
        EXPECT_EQ(entries[0].badge, c.badge);
    }
}

// Archived, disabled and removed members get no entry at all, even with a pending need; "
// Disabled" still matches after trimming and ignoring case.
TEST(MemberStatusEntries, LeftOutMembers) {
    TrayMenuInput input = running_input({member("a", "archived"), member("b", " Disabled"), member("c", "removed")});
    input.needs.push_back({"a", "still there?", "", false});
    EXPECT_TRUE(member_status_entries(input).empty());
}

// A 100-character title is cut to 32 plus an ellipsis in the status, and detail then carries the
// whole line. A short title fits, so detail stays empty.
TEST(MemberStatusEntries, WorkTitleShortenedWithWholeDetail) {
    TrayMember m = member("a", "working", true, 2);
    m.work_title = std::string(100, 't');
    const auto entries = member_status_entries(running_input({m}));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].status, "Working on " + std::string(32, 't') + "\u2026 \u00B7 2 more queued");
    EXPECT_EQ(entries[0].detail, "Working on " + std::string(100, 't') + " \u00B7 2 more queued");

    m.work_title = "Short";
    const auto short_entries = member_status_entries(running_input({m}));
    EXPECT_EQ(short_entries[0].status, "Working on Short \u00B7 2 more queued");
    EXPECT_EQ(short_entries[0].detail, std::nullopt);
}

// The return time first comes from blocked_until: 7200 s shows as 2h 00m. Once usage rows exist
// for the primary engine, they are used instead, even though they give an earlier time. The engine
// counts as back only when each window at 0 percent has reset, so the later of 600 s and 1800 s
// gives 30m. The window with 4 percent left at 9000 s is ignored.
TEST(MemberStatusEntries, FallbackBackTimeFromUsageThenBlock) {
    const std::int64_t now = *util::parse_rfc3339_timestamp("2026-03-04T10:00:00Z");
    TrayMenuInput input = running_input({member("a", "working")});
    input.now_seconds = static_cast<std::uint64_t>(now);
    MemberRouting route = blocked("claude", "quota", "codex");
    route.blocked_until = static_cast<std::uint64_t>(now + 7200);
    input.member_routing["a"] = route;
    EXPECT_EQ(member_status_entries(input)[0].status, "On Codex until Claude Code resets in 2h 00m");

    UsageRow row{"claude", "Claude Code", "Claude Code", {}, std::nullopt};
    row.windows.push_back({now + 600, "5-hour window", true, 0});
    row.windows.push_back({now + 1800, "This week", true, 0});
    row.windows.push_back({now + 9000, "Today", true, 4});
    input.harness_usage = std::vector<UsageRow>{row};
    EXPECT_EQ(member_status_entries(input)[0].status, "On Codex until Claude Code resets in 30m");
}

// Entries sort by rank first: waiting q leads, and idle r comes last despite the newest activity.
// Inside a rank, newer last_activity goes first: w2 at 200 comes before w1 and w3 at 100, and the
// tie keeps input order. w4, which never sets an activity, ends the working group.
TEST(MemberStatusEntries, StableSortByRankThenActivity) {
    TrayMember w1 = member("w1", "working");
    TrayMember w2 = member("w2", "working");
    TrayMember w3 = member("w3", "working");
    TrayMember w4 = member("w4", "working");
    w1.last_activity = 100;
    w2.last_activity = 200;
    w3.last_activity = 100;
    TrayMember r = member("r", "idle");
    r.last_activity = 999;
    TrayMember q = member("q", "idle");
    TrayMenuInput input = running_input({r, w4, w1, w2, w3, q});
    input.needs.push_back({"q", "?", "", false});
    std::vector<std::string> order;
    for (const auto& entry : member_status_entries(input)) order.push_back(entry.id);
    EXPECT_EQ(order, (std::vector<std::string>{"q", "w2", "w1", "w3", "w4", "r"}));
}

}  // namespace
}  // namespace zorla::desktop::tray
