// The tray rendering: harness usage rows, the attention data a rendering
// uses, the menu's tree, and the needs notification memory.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "desktop/support/desktop_fixture.hpp"
#include "desktop/tray/fake_tray_ui.hpp"
#include "desktop/tray/attention.hpp"
#include "desktop/tray/rendering.hpp"
#include "util/rfc3339.hpp"

namespace zorla::desktop::tray {
namespace {

using testing::DesktopFixture;
using testing::find_node;

// The parameter order differs from the aggregate's: label, then usage, then the optional reset
// text, which the aggregate holds before the usage value.
core::UsageWindow window(std::string label, std::optional<double> used, std::optional<std::string> resets = {}) {
    return core::UsageWindow{std::move(label), std::move(resets), used};
}

// Each case expects source and label to be the same text and the key to be the raw id: the two
// exact ids get set names, an id differing only in case keeps its label, and other labels are cut
// to 80 characters and lose control characters, so tab and newline vanish and a label made only of
// them ends empty.
TEST(HarnessUsageRow, DisplayNameIsFixedForTheTwoKnownIdsExactly) {
    struct Case {
        std::string id;
        std::string label;
        std::string shown;
    };
    const std::string hundred(100, 'x');
    for (const Case& c : std::vector<Case>{
             {"claude", "whatever it says", "Claude Code"},
             {"codex", "", "Codex"},
             {"Claude", "Claude (beta)", "Claude (beta)"},
             {"other", hundred, std::string(80, 'x')},
             {"other", "\x01\x02\t\n", ""},
             {"other", "Tab\there\nand line", "Tabhereand line"},
         }) {
        // One window is passed so the row has usage to show; only the naming is under test.
        const UsageRow row = harness_usage_row(core::HarnessUsage{c.id, c.label, {window("5h", 10)}, {}});
        EXPECT_EQ(row.source, c.shown) << c.id;
        EXPECT_EQ(row.label, c.shown) << c.id;
        EXPECT_EQ(row.key, c.id);
    }
}

// percent_left is 100 minus the used value rounded half away from zero: 99.5 rounds to 100 and
// leaves 0, 0.5 rounds to 1 and leaves 99, 42.4 rounds to 42 and leaves 58. Values below 0 or
// above 100, NaN, infinity and a missing value mark the window unknown.
TEST(HarnessUsageRow, PercentLeftRoundsHalvesAwayFromZeroAndRefusesOutOfRange) {
    struct Case {
        std::optional<double> used;
        bool known;
        int left;
    };
    for (const Case& c : std::vector<Case>{
             {99.5, true, 0},
             {0.5, true, 99},
             {0.0, true, 100},
             {100.0, true, 0},
             {42.4, true, 58},
             {-0.5, false, 0},
             {100.5, false, 0},
             {std::nullopt, false, 0},
             {std::numeric_limits<double>::quiet_NaN(), false, 0},
             {std::numeric_limits<double>::infinity(), false, 0},
         }) {
        const UsageRowWindow w = usage_row_window(window("week", c.used));
        // A missing value prints as -1 in the failure message.
        EXPECT_EQ(w.known, c.known) << (c.used ? *c.used : -1);
        if (c.known) {
            EXPECT_EQ(w.percent_left, c.left) << *c.used;
        }
    }
}

TEST(HarnessUsageRow, WindowsLabelsAndResets) {
    core::HarnessUsage harness{"codex", "Codex", {}, {}};
    // Ten windows go in with usage 0 to 9; the row keeps only the first eight.
    for (int i = 0; i < 10; ++i) harness.windows.push_back(window("w" + std::to_string(i), i));
    // Label "5h" is rewritten to a readable name; other labels such as "w7" pass through
    // unchanged.
    harness.windows[0] = window("5h", 20, "2026-01-02T03:04:05Z");
    // An unparseable reset gives no reset time and puts no error on the row.
    harness.windows[1] = window("weekly", 20, "not a date");
    const UsageRow row = harness_usage_row(harness);
    ASSERT_EQ(row.windows.size(), 8u);
    EXPECT_EQ(row.windows[0].label, "5-hour window");
    EXPECT_EQ(row.windows[0].reset, util::parse_rfc3339_timestamp("2026-01-02T03:04:05Z"));
    EXPECT_EQ(row.windows[1].reset, std::nullopt);
    EXPECT_EQ(row.windows[7].label, "w7");
    // With windows present the row reports no error.
    EXPECT_EQ(row.error, std::nullopt);
}

TEST(HarnessUsageRow, WithoutWindowsTheMessageOrUsageIsNotReported) {
    // With no windows the message is shown with the embedded \x07 byte removed but its leading and
    // trailing spaces kept; a message of only spaces, or none, falls back to the same fixed text.
    EXPECT_EQ(harness_usage_row({"codex", "Codex", {}, "  Sign in\x07 to Codex "}).error, "  Sign in to Codex ");
    EXPECT_EQ(harness_usage_row({"codex", "Codex", {}, "   "}).error, "usage is not reported");
    EXPECT_EQ(harness_usage_row({"codex", "Codex", {}, std::nullopt}).error, "usage is not reported");
}

TEST(NeedsKey, JoinsKindMemberTimeAndTextUnescaped) {
    // The fields are member id, text, time and whether the item is a permission request.
    const NeedsItem question{"m1", "why: now", "2026-01-01", false};
    NeedsItem request = question;
    request.is_permission = true;
    // Questions start with 'q' and permission requests with 'a', and the colon inside the text is
    // kept as is, so two items differing only in kind still get different keys.
    EXPECT_EQ(needs_key(question), "q:m1:2026-01-01:why: now");
    EXPECT_EQ(needs_key(request), "a:m1:2026-01-01:why: now");
    // is_unseen_need is true when the item's key is missing from the given set.
    EXPECT_TRUE(is_unseen_need({needs_key(question)}, request));
    EXPECT_FALSE(is_unseen_need({needs_key(question)}, question));
}

// ---- the notification memory ---------------------------------------------------

TraySummary live_summary() {
    // Running, connected and signed in, with one member m1, so a need from m1 can be worded with
    // that member's name.
    TraySummary summary;
    summary.connected = summary.signed_in = summary.running = true;
    summary.members.push_back(TrayMember{{}, "m1", "Ada", "idle", {}, 0, false});
    return summary;
}

AttentionView with_needs(std::vector<NeedsItem> needs) {
    AttentionView view;
    view.needs = std::move(needs);
    return view;
}

const NeedsItem k_q1{"m1", "Which branch?", "2026-01-01T10:00:00Z", false};
// Member "ghost" is not in live_summary, so its need is worded without a name.
const NeedsItem k_q2{"ghost", "Deploy?", "2026-01-01T10:01:00Z", false};
const NeedsItem k_a1{"m1", "run rm", "2026-01-01T10:02:00Z", true};
const NeedsItem k_a2{"m1", "run ls", "2026-01-01T10:03:00Z", true};

TEST(NeedsMemory, FirstRenderingOfAGenerationOnlyRecordsThenNewItemsAreWorded) {
    core::TrayRenderState state;
    const std::optional<std::string> g = "gen-1";
    EXPECT_EQ(remember_needs(state, g, with_needs({k_q1}), true, live_summary()), std::nullopt);
    EXPECT_EQ(remember_needs(state, g, with_needs({k_q1}), true, live_summary()), std::nullopt);
    EXPECT_EQ(remember_needs(state, g, with_needs({k_q1, k_a1}), true, live_summary()),
              "Zorla: Ada needs approval: run rm");
    EXPECT_EQ(remember_needs(state, g, with_needs({k_q2}), true, live_summary()), "Zorla: A member is asking: Deploy?");
    // The remembered set is replaced by each rendering's needs, not merged: after the fourth call
    // only k_q2 is known, so k_q1, k_a1 and k_a2 count as new, and three new items give a count
    // instead of one sentence.
    EXPECT_EQ(remember_needs(state, g, with_needs({k_q2, k_q1, k_a1, k_a2}), true, live_summary()),
              "Zorla: 3 things in your Inbox");
}

TEST(NeedsMemory, PreferenceOffStillRenewsTheSet) {
    core::TrayRenderState state;
    const std::optional<std::string> g = "gen-1";
    // The empty first rendering of gen-1 records an empty set, so k_q1 would be new on the next
    // call.
    EXPECT_EQ(remember_needs(state, g, with_needs({}), true, live_summary()), std::nullopt);
    EXPECT_EQ(remember_needs(state, g, with_needs({k_q1}), false, live_summary()), std::nullopt);
    // k_q1 was recorded by the silent call, so it is not new here.
    EXPECT_EQ(remember_needs(state, g, with_needs({k_q1}), true, live_summary()), std::nullopt);
}

TEST(NeedsMemory, NoAttentionKeepsTheSetAnotherGenerationDropsIt) {
    core::TrayRenderState state;
    EXPECT_EQ(remember_needs(state, "gen-1", with_needs({}), true, live_summary()), std::nullopt);
    // Without attention data the set stays: the item is still new afterwards.
    EXPECT_EQ(remember_needs(state, "gen-1", std::nullopt, true, live_summary()), std::nullopt);
    EXPECT_EQ(remember_needs(state, "gen-1", with_needs({k_q1}), true, live_summary()),
              "Zorla: Ada is asking: Which branch?");
    // Another generation without attention: the set is dropped, and the
    // first rendering with attention data only records.
    EXPECT_EQ(remember_needs(state, "gen-2", std::nullopt, true, live_summary()), std::nullopt);
    EXPECT_EQ(state.seen_needs, std::nullopt);
    EXPECT_EQ(remember_needs(state, "gen-2", with_needs({k_q1, k_q2}), true, live_summary()), std::nullopt);
    // A missing generation counts as another generation too, so this call only records.
    EXPECT_EQ(remember_needs(state, std::nullopt, with_needs({k_q1}), true, live_summary()), std::nullopt);
}

TEST(NeedsMemory, NothingIsWordedWhileTheServicesAreNotRunning) {
    core::TrayRenderState state;
    TraySummary stopped = live_summary();
    stopped.running = false;
    EXPECT_EQ(remember_needs(state, "g", with_needs({}), true, stopped), std::nullopt);
    // While stopped no text is produced, yet k_q1 is still recorded, so the running call after it
    // finds nothing new.
    EXPECT_EQ(remember_needs(state, "g", with_needs({k_q1}), true, stopped), std::nullopt);
    EXPECT_EQ(remember_needs(state, "g", with_needs({k_q1}), true, live_summary()), std::nullopt);
}

// ---- refresh_tray on a shell ------------------------------------------------------

std::shared_ptr<const core::TrayAttention> attention_of(std::string generation, std::vector<NeedsItem> needs) {
    auto record = std::make_shared<core::TrayAttention>();
    record->generation = std::move(generation);
    record->needs = std::move(needs);
    record->phone_status = "Pixel reachable on Wi\u2011Fi";
    return record;
}

// Node ids embed the rendering's context as needs:<context>:<member>; a record from another
// generation contributes neither needs nor the phone row, and with no generation the context in
// the ids is "locked".
TEST(RefreshTray, UsesTheAttentionRecordOnlyForItsOwnGeneration) {
    DesktopFixture desktop;
    core::Shell& shell = *desktop.shell();
    const std::string g = desktop.ownership().generation;
    shell.tray_status.set(attention_of(g, {k_q1}));

    const RenderedTray own = refresh_tray(shell, live_summary(), g, 1'800'000'000);
    EXPECT_NE(find_node(own.menu, "needs:" + g + ":m1"), nullptr);
    EXPECT_NE(find_node(own.menu, "services-phone"), nullptr);

    const RenderedTray other = refresh_tray(shell, live_summary(), std::string("another"), 1'800'000'000);
    EXPECT_EQ(find_node(other.menu, "needs:another:m1"), nullptr);
    EXPECT_EQ(find_node(other.menu, "services-phone"), nullptr);

    // The initial tray: no generation, the context "locked", no attention.
    const RenderedTray initial = refresh_tray(shell, live_summary(), std::nullopt, 1'800'000'000);
    EXPECT_NE(find_node(initial.menu, "member:locked:m1"), nullptr);
    EXPECT_EQ(find_node(initial.menu, "needs:locked:m1"), nullptr);
}

TEST(RefreshTray, WordsANewNeedOnTheSecondRenderingOfTheSameGeneration) {
    DesktopFixture desktop;
    core::Shell& shell = *desktop.shell();
    const std::string g = desktop.ownership().generation;
    shell.tray_status.set(attention_of(g, {}));
    // The memory lives across calls on the same shell, so this call records the empty set and the
    // next one finds k_q1 new.
    EXPECT_EQ(refresh_tray(shell, live_summary(), g, 0).notification, std::nullopt);
    shell.tray_status.set(attention_of(g, {k_q1}));
    EXPECT_EQ(refresh_tray(shell, live_summary(), g, 0).notification, "Zorla: Ada is asking: Which branch?");
    EXPECT_EQ(refresh_tray(shell, live_summary(), g, 0).notification, std::nullopt);

    // Turning the attention dot setting off silences the notification even though k_q2 is new.
    desktop.write_settings(R"({"menuBarAttentionDot": false})");
    shell.tray_status.set(attention_of(g, {k_q1, k_q2}));
    EXPECT_EQ(refresh_tray(shell, live_summary(), g, 0).notification, std::nullopt);
}

TEST(RefreshTray, HarnessRowsFollowTheCacheAndAmpersandsAreDoubled) {
    DesktopFixture desktop;
    core::Shell& shell = *desktop.shell();
    const std::string g = desktop.ownership().generation;
    TraySummary summary = live_summary();
    summary.members[0].name = "Q&A";

    // No cache: the headroom waits for data.
    RenderedTray rendered = refresh_tray(shell, summary, g, 0);
    const auto* headroom = find_node(rendered.menu, "headroom");
    ASSERT_NE(headroom, nullptr);
    EXPECT_EQ(headroom->text, "Checking headroom\u2026");
    const auto* member = find_node(rendered.menu, "member:" + g + ":m1");
    ASSERT_NE(member, nullptr);
    // The '&' in the member name is doubled so the native menu shows it literally.
    EXPECT_TRUE(member->text.starts_with("Q&&A"));

    // A harness with no windows and no message renders a heading plus an error row built from its
    // display name and the fallback text.
    shell.harness_usage.set(std::vector<core::HarnessUsage>{{"claude", "Claude", {}, std::nullopt}});
    rendered = refresh_tray(shell, summary, g, 0);
    EXPECT_NE(find_node(rendered.menu, "heading:claude"), nullptr);
    const auto* error = find_node(rendered.menu, "error:claude");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text, "Couldn't reach Claude Code: usage is not reported");
}

}  // namespace
}  // namespace zorla::desktop::tray
