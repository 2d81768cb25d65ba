/*
 * Tests the pure helpers in daemon/collections: picking queued or running runs, reading the newest
 * telemetry lines, ordering feature flags, splitting OTLP header strings and splitting version
 * numbers. Each test feeds in edge-case inputs and compares a joined string or a vector with the
 * exact expected result.
 */
#include "daemon/collections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorla::daemon {
namespace {

// Joins the event names with ";" so a whole sequence compares as one string; for example, A then B
// gives "A;B;".
std::string events_text(const std::vector<records::TelemetryEvent>& events) {
    std::string text;
    for (const auto& event : events) text += event.event + ";";
    return text;
}

// Statuses must match byte for byte, so "Running" and the padded "queued" values are left out. The
// runs that are kept stay in input order, giving r0, r2, r6.
TEST(CollectQueuedOrRunning, ExactStatusesInInputOrder) {
    std::vector<records::RunRecord> runs(7);
    const char* statuses[] = {"running", "completed", "queued", "Running", " queued", "queued ", "running"};
    for (std::size_t i = 0; i < runs.size(); ++i) {
        runs[i].id = "r" + std::to_string(i);
        runs[i].status = statuses[i];
    }
    std::string ids;
    for (const auto* run : collect_queued_or_running(runs)) ids += run->id + ";";
    EXPECT_EQ(ids, "r0;r2;r6;");
}

// parse_telemetry_lines reads up to limit lines from the end and returns them newest first.
// collect_telemetry_batch then puts them back oldest first, so limit 2 over A, B, C gives C;B; and
// then B;C;.
TEST(ParseTelemetryLines, LastLinesNewestFirst) {
    const std::string a = R"({"event":"A"})";
    const std::string b = R"({"event":"B"})";
    const std::string c = R"({"event":"C"})";
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {a + "\n" + b + "\n" + c + "\n", 2, "C;B;"},
        {a + "\n" + b + "\n" + c, 2, "C;B;"},
        {a + "\r\n" + b + "\r\n", 250, "B;A;"},
        // A bad or empty line is skipped but counts towards the limit.
        {a + "\n" + b + "\n\n", 2, "B;"},
        {a + "\nnot json\n" + c + "\n", 2, "C;"},
        {a + "\n" + b + "\n" + c + "\n", 0, ""},
        {"", 250, ""},
        {"\n", 250, ""},
    };
    for (const auto& c_ : cases) {
        EXPECT_EQ(events_text(parse_telemetry_lines(c_.text, c_.limit)), c_.expected) << c_.text;
    }
    EXPECT_EQ(events_text(collect_telemetry_batch(parse_telemetry_lines(a + "\n" + b + "\n" + c + "\n", 2))),
              "B;C;");
}

// With 300 lines and a limit of 250, e51 through e300 are kept. A corrupt last line takes one of
// the 250 slots, which leaves 249 events.
TEST(ParseTelemetryLines, ThreeHundredLinesKeepTheLast250) {
    std::string text;
    for (int i = 1; i <= 300; ++i) text += R"({"event":"e)" + std::to_string(i) + "\"}\n";
    auto batch = collect_telemetry_batch(parse_telemetry_lines(text, 250));
    ASSERT_EQ(batch.size(), 250u);
    EXPECT_EQ(batch.front().event, "e51");
    EXPECT_EQ(batch.back().event, "e300");
    text += "{corrupt\n";
    EXPECT_EQ(collect_telemetry_batch(parse_telemetry_lines(text, 250)).size(), 249u);
}

// Keys compare as raw bytes, so the uppercase Zeta sorts before the lowercase keys and the key
// starting with byte 0xC3 sorts last. Equal keys keep their input order, so beta/1 comes before
// beta/2.
TEST(SortFeatureFlags, StableByKeyBytes) {
    std::vector<records::FeatureFlag> flags;
    for (const auto& [key, variant] : std::vector<std::pair<std::string, std::string>>{
             {"beta", "1"}, {"alpha", "1"}, {"b", "1"}, {"beta", "2"}, {"Zeta", "1"}, {"\xc3\xa9", "1"}}) {
        flags.push_back({key, true, variant});
    }
    std::string order;
    for (const auto& flag : sort_feature_flags(flags)) order += flag.key + "/" + *flag.variant + ";";
    EXPECT_EQ(order, "Zeta/1;alpha/1;b/1;beta/1;beta/2;\xc3\xa9/1;");
    EXPECT_EQ(flags.front().key, "beta");  // the input is left alone
}

// The string is split on commas, then each piece on its first '='. Keys and values are trimmed, a
// piece with an empty key or no '=' is dropped, and duplicate keys are both kept.
TEST(CollectOtlpHeaders, PiecesWithAKey) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(collect_otlp_headers(" a = b ,c=,=d,e"), (Pairs{{"a", "b"}, {"c", ""}}));
    EXPECT_EQ(collect_otlp_headers("k=v=w,k=x"), (Pairs{{"k", "v=w"}, {"k", "x"}}));
    EXPECT_EQ(collect_otlp_headers(""), Pairs{});
    EXPECT_EQ(collect_otlp_headers(",,"), Pairs{});
}

// Each dot-separated piece becomes its leading digits, or 0 when it has none. "3rc1" gives 3, an
// empty piece gives 0, and a piece larger than the 64-bit maximum gives 0.
TEST(CollectVersionParts, LeadingDigitsOfEachPiece) {
    using Parts = std::vector<std::uint64_t>;
    EXPECT_EQ(collect_version_parts("10.0.3"), (Parts{10, 0, 3}));
    EXPECT_EQ(collect_version_parts("x.1"), (Parts{0, 1}));
    EXPECT_EQ(collect_version_parts("1..2"), (Parts{1, 0, 2}));
    EXPECT_EQ(collect_version_parts("3rc1.4"), (Parts{3, 4}));
    EXPECT_EQ(collect_version_parts(""), (Parts{0}));
    EXPECT_EQ(collect_version_parts("18446744073709551615.18446744073709551616"),
              (Parts{18446744073709551615u, 0}));
}

}  // namespace
}  // namespace zorla::daemon
