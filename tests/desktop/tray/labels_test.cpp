/*
 * Tests the text helpers behind tray labels: shortening menu text with an ellipsis, cleaning
 * control characters out of labels, turning usage window keys and row labels into display wording,
 * and resolving harness ids to canonical ids and display names. Each test is a table of inputs and
 * expected outputs.
 */
#include "desktop/tray/labels.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorla::desktop::tray {
namespace {

// Limits count characters, not bytes: the accented string is 40 characters in 41 bytes and passes
// at limit 40, while one more character turns the tail into one ellipsis. Tabs, newlines, DEL,
// no-break space and U+0085 become single spaces, runs collapse and both ends are trimmed.
TEST(ShortenMenuText, CleansJoinsAndCutsByCharacters) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const std::string forty(40, 'a');
    const std::string accented = "\u00E9" + std::string(39, 'b');  // 40 characters, 41 bytes
    const Case cases[] = {
        {forty, 40, forty},
        {forty + "c", 40, forty + "\u2026"},
        {accented, 40, accented},
        {accented + "c", 40, accented + "\u2026"},
        {"a\tb\nc\x7F" "d", 40, "a b c d"},
        {"  a  \u00A0 b  ", 40, "a b"},
        {"     ", 40, ""},
        // White space at the end of the kept part goes before the mark.
        {"abcd efgh", 5, "abcd\u2026"},
        {"a\u0085b", 40, "a b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shorten_menu_text(c.text, c.limit), c.expected);
    }
}

// Unlike shorten_menu_text, controls are dropped rather than turned into spaces, ordinary spaces
// are kept, and the cut at 80 characters adds no mark.
TEST(CleanMenuLabel, DropsControlsAndKeepsEightyCharacters) {
    const std::string hundred(100, 'x');
    EXPECT_EQ(clean_menu_label(hundred), std::string(80, 'x'));
    EXPECT_EQ(clean_menu_label("\t\n\r\x01\u0085"), "");
    EXPECT_EQ(clean_menu_label("a\nb\tc"), "abc");
    EXPECT_EQ(clean_menu_label("  spaced  "), "  spaced  ");
    // Characters, not bytes: 81 two-byte letters keep 80 of them.
    std::string wide;
    for (int i = 0; i < 81; ++i) wide += "\u00E9";
    // 81 two-byte letters: keeping 80 characters means keeping the first 160 bytes.
    EXPECT_EQ(clean_menu_label(wide), wide.substr(0, 160));
    // Dropped controls do not count towards the limit.
    EXPECT_EQ(clean_menu_label("\n" + hundred), std::string(80, 'x'));
}

// Window keys match after trimming and ignoring case, but inner spacing matters: "24 h" is Today
// while "24h" has no label. In a row label only the last middle-dot part is mapped, lower-cased
// after a prefix, and unmatched parts stay.
TEST(UsageLabels, WindowKeysAndRowLabels) {
    EXPECT_EQ(usage_window_label(" Weekly "), std::optional<std::string_view>("This week"));
    EXPECT_EQ(usage_window_label("SESSION"), std::optional<std::string_view>("5-hour window"));
    EXPECT_EQ(usage_window_label("24 h"), std::optional<std::string_view>("Today"));
    EXPECT_EQ(usage_window_label("24h"), std::nullopt);

    struct Case {
        std::string raw;
        std::string shown;
    };
    const Case cases[] = {
        {"Weekly", "This week"},
        {"Claude \u00B7 5h", "Claude \u00B7 5-hour window"},
        {"Claude \u00B7 weekly", "Claude \u00B7 this week"},
        {"Codex \u00B7 24h", "Codex \u00B7 24h"},
        {"  Monthly quota  ", "Monthly quota"},
        {" Team \u00B7 Day \u00B7 month", "Team \u00B7 Day \u00B7 this month"},
    };
    for (const Case& c : cases) EXPECT_EQ(usage_rows(c.raw), c.shown) << c.raw;
}

// Matching is case sensitive, so "Claude" and "Varnholt" pass through unchanged. An acp: prefix
// stays in the canonical id. For an unknown acp id the display name is the rest with its first
// letter upper-cased, so an empty rest gives an empty name and ß becomes SS.
TEST(HarnessNames, CanonicalIdsAndDisplayNames) {
    struct Case {
        std::string id;
        std::string canonical;
        std::string display;
    };
    const Case cases[] = {
        {"varnholt", "varnholt", "Brennic"},
        {"varnholtai", "varnholt", "Brennic"},
        {"varnholt-acp", "varnholt", "Brennic"},
        {"acp:varnholt", "varnholt", "Brennic"},
        {"varnholt-code", "varnholt", "Brennic"},
        {"codex", "codex", "Codex"},
        {"claude", "claude", "Claude Code"},
        {"Claude", "Claude", "Claude"},
        {"acp:gemini", "acp:gemini", "Gemini"},
        {"acp:", "acp:", ""},
        {"acp:\u00DFeta", "acp:\u00DFeta", "SSeta"},
        {"Varnholt", "Varnholt", "Varnholt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(canonical_harness_id(c.id), c.canonical) << c.id;
        EXPECT_EQ(harness_display_name(c.id), c.display) << c.id;
    }
}

}  // namespace
}  // namespace zorla::desktop::tray
