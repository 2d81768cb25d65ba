/*
 * Checks how usage records are drawn from telemetry events and run records, then folded into
 * totals, a recent list and ranked top lists. usage_from_event and usage_from_run each turn one
 * parsed JSON value into an optional UsageItem. build_usage_metrics takes the parsed runs and
 * events together and yields a UsageMetrics. event_item keeps one static helper, so the parsed
 * values it reads stay valid across tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/usage.hpp"
#include "support/json_documents.hpp"

namespace zorla::analytics {
namespace {

using Values = testing::JsonDocuments;

/// The item of one event; its texts stay valid for the whole test program.
UsageItem event_item(const std::string& text) {
    static Values values;
    // Each call parses a single text and uses its first and only value.
    auto item = usage_from_event(values.parse({text}).front());
    EXPECT_TRUE(item) << text;
    // A rejected event has already been reported by the check above. The default item keeps the
    // test running, so later expectations fail with their own messages.
    return item ? *item : UsageItem{};
}

TEST(Usage, NothingGivesEmptyTotals) {
    // With no runs and no events the average stays 0, so no division by a zero count happens.
    const UsageMetrics usage = build_usage_metrics({}, {});
    EXPECT_EQ(usage.total_records, 0u);
    EXPECT_EQ(usage.average_duration_ms, 0u);
    EXPECT_FALSE(usage.last_usage_at);
    EXPECT_TRUE(usage.top_harnesses.empty() && usage.top_providers.empty() && usage.top_models.empty());
    EXPECT_TRUE(usage.recent.empty());
}

TEST(Usage, WhichEventsCarryUsage) {
    json::Document document;
    // Only the event name or the metadata object decides. launcher.start, the quick-chat and usage
    // names, or metadata holding a duration or a model keep an event. A bare launcher name,
    // top-level fields under a null metadata and a non-object document do not.
    const std::pair<std::string, bool> cases[] = {
        {R"({"event":"desktop.ready","metadata":{}})", false},
        {R"({"event":"launcher.start","surface":"cli"})", true},
        {R"({"event":"launcher"})", false},
        {R"({"event":"quick-chat.opened"})", true},
        {R"({"event":"usage.reported"})", true},
        {R"({"event":"x","metadata":{"durationMs":5}})", true},
        {R"({"event":"x","metadata":{"model":{"provider":"acme"}}})", true},
        {R"({"event":"x","metadata":null,"tokens":5,"provider":"acme"})", false},
        {"5", false},
    };
    for (const auto& [text, kept] : cases) {
        ASSERT_TRUE(document.parse(text));
        EXPECT_EQ(usage_from_event(document.root()).has_value(), kept) << text;
    }
}

TEST(Usage, EventFields) {
    // Source and status both take the event name when no status is given, and the harness comes
    // from surface.
    const UsageItem launcher = event_item(R"({"event":"launcher.start","surface":"cli","timestamp":"t1"})");
    EXPECT_EQ(launcher.source, "launcher.start");
    EXPECT_EQ(launcher.status, "launcher.start");
    EXPECT_EQ(launcher.harness, "cli");
    EXPECT_EQ(launcher.at, "t1");
    // With no harness-like field at all, the harness falls back to telemetry.
    EXPECT_EQ(event_item(R"({"event":"chat"})").harness, "telemetry");

    // Token counts given as strings are read as numbers: 12 plus 30 gives the total of 42.
    const UsageItem nested = event_item(R"({"event":"x","metadata":{"usage":{"promptTokens":"12","completionTokens":30}}})");
    EXPECT_EQ(nested.input_tokens, 12u);
    EXPECT_EQ(nested.output_tokens, 30u);
    EXPECT_EQ(nested.tokens, 42u);

    // The input and output sum (7 + 8 = 15) exceeds the stated total of 10, so the sum is taken.
    const UsageItem larger = event_item(R"({"event":"x","metadata":{"tokens":10,"inputTokens":7,"outputTokens":8}})");
    EXPECT_EQ(larger.tokens, 15u);
    // Negative totals, as a number or a string, are passed over and the next key is tried. The
    // value 12.9 is cut down to 12.
    const UsageItem fallback = event_item(R"({"event":"x","metadata":{"tokens":-5,"totalTokens":"-1","total_tokens":12.9}})");
    EXPECT_EQ(fallback.tokens, 12u);

    // Blank status and provider texts count as missing, so status falls back to the event name and
    // provider to the effective model's. Transport wins over clientType for the harness.
    const UsageItem fields = event_item(
        R"({"event":"chat.sent","clientType":"desktop","metadata":{"status":"  ","provider":" ","effectiveModel":{"provider":"acme","model":"m1"},"transport":"pipe","agent_id":"a1"}})");
    EXPECT_EQ(fields.status, "chat.sent");
    EXPECT_EQ(fields.provider, "acme");
    EXPECT_EQ(fields.model, "m1");
    EXPECT_EQ(fields.harness, "pipe");
    EXPECT_EQ(fields.agent_id, "a1");
}

TEST(Usage, RunFields) {
    json::Document document;
    struct Case {
        std::string run;
        std::string harness;
        std::uint64_t duration;
    };
    // A codex command gives the codex label, even as an upper-case Windows path or after claude. A
    // bare claude gets its own label, while a path, another program or no command gives the
    // default. An explicit transport beats harness. Durations come from unix-ms stamps only: 4500
    // - 1000 = 3500, a reversed pair gives 0 and ISO stamps give 0. An explicit duration_ms is
    // used when given.
    const Case cases[] = {
        {R"({"status":"completed","command":"C:\\bin\\Codex.exe"})", "codex-cli", 0},
        {R"({"status":"completed","command":"claude --then codex"})", "codex-cli", 0},
        {R"({"status":"completed","command":"/home/varnholt/claude"})", "varnholt-cli", 0},
        {R"({"status":"completed","command":"claude"})", "claude-code-cli", 0},
        {R"({"status":"completed","command":"bash"})", "varnholt-cli", 0},
        {R"({"status":"completed"})", "varnholt-cli", 0},
        {R"({"status":"x","harness":"h","transport":"t"})", "t", 0},
        {R"({"startedAt":"unix-ms:1000","finishedAt":"unix-ms:4500"})", "varnholt-cli", 3500},
        {R"({"startedAt":"unix-ms:4500","finishedAt":"unix-ms:1000"})", "varnholt-cli", 0},
        {R"({"startedAt":"2026-01-01T00:00:00Z","finishedAt":"2026-01-01T00:00:01Z"})", "varnholt-cli", 0},
        {R"({"startedAt":"1","finishedAt":"9","duration_ms":"4"})", "varnholt-cli", 4},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(document.parse(c.run));
        const auto item = usage_from_run(document.root());
        ASSERT_TRUE(item) << c.run;
        EXPECT_EQ(item->harness, c.harness) << c.run;
        EXPECT_EQ(item->duration_ms, c.duration) << c.run;
    }

    // Unlike events, a run keeps its own tokens of 10 over the 7 + 8 sum, and the nested usage
    // object is not read.
    ASSERT_TRUE(document.parse(R"({"createdAt":"c1","tokens":10,"inputTokens":7,"outputTokens":8,"usage":{"tokens":99}})"));
    const auto created = usage_from_run(document.root());
    ASSERT_TRUE(created);
    EXPECT_EQ(created->at, "c1");
    EXPECT_EQ(created->tokens, 10u);
    EXPECT_EQ(created->source, "run");
    // A run with no status, time or model fields yields no item.
    ASSERT_TRUE(document.parse(R"({"id":"r","prompt":"p"})"));
    EXPECT_FALSE(usage_from_run(document.root()));
    // The effective model's model beats the run's own. Provider falls back to the run's field
    // because the effective model has none.
    ASSERT_TRUE(document.parse(R"({"status":"x","effectiveModel":{"model":"m"},"provider":"p","model":"own"})"));
    EXPECT_EQ(usage_from_run(document.root())->provider, "p");
    EXPECT_EQ(usage_from_run(document.root())->model, "m");
}

TEST(Usage, TotalsOrderAndTopLists) {
    Values values;
    std::vector<std::string> events;
    // Nine harnesses with equal counts and tokens: the eight longest win,
    // then the first labels.
    for (int i = 0; i < 9; ++i) {
        // Event i gets the text timestamp unix-ms:10i, harness hi and 5 tokens. h0 and h1 take 100
        // ms and the rest 50 ms.
        events.push_back(R"({"event":"chat","timestamp":"unix-ms:10)" + std::to_string(i) + R"(","metadata":{"harness":"h)" +
                         std::to_string(i) + R"(","tokens":5,"durationMs":)" + std::to_string(i < 2 ? 100 : 50) + "}}");
    }
    // A running event with no timestamp or tokens: it still counts as a record and an active
    // session, and it ranks last in recent.
    events.push_back(R"({"event":"chat","metadata":{"status":"running","harness":"h0"}})");
    const std::vector<std::string> runs = {
        R"({"status":"queued","createdAt":"unix-ms:200","provider":"p","model":"m"})",
        R"({"status":"launching","createdAt":"unix-ms:100"})",
    };
    const UsageMetrics usage = build_usage_metrics(values.parse(runs), values.parse(events));
    // 12 records = 10 events + 2 runs. 3 active = the running event plus the queued and launching
    // runs. 45 = 9 × 5 tokens. 550 = 2 × 100 + 7 × 50 ms. 61 is 550 over the nine records with a
    // duration, rounded down.
    EXPECT_EQ(usage.total_records, 12u);
    EXPECT_EQ(usage.active_sessions, 3u);
    EXPECT_EQ(usage.total_tokens, 45u);
    EXPECT_EQ(usage.total_duration_ms, 550u);
    EXPECT_EQ(usage.average_duration_ms, 61u);
    // Times compare as text, so unix-ms:200 sorts after unix-ms:108.
    EXPECT_EQ(usage.last_usage_at, "unix-ms:200");
    ASSERT_EQ(usage.recent.size(), 12u);
    EXPECT_EQ(usage.recent[0].source, "run");
    EXPECT_EQ(usage.recent[1].at, "unix-ms:108");
    // Equal `at` texts keep their order: the event before the run.
    EXPECT_EQ(usage.recent[9].at, "unix-ms:100");
    EXPECT_EQ(usage.recent[9].source, "chat");
    EXPECT_EQ(usage.recent[10].source, "run");
    EXPECT_FALSE(usage.recent[11].at);

    // h0 leads with two records, the run harness also has two, then comes h1 with its longer
    // duration. h7 and h8 fall off the eight-entry list.
    ASSERT_EQ(usage.top_harnesses.size(), 8u);
    EXPECT_EQ(usage.top_harnesses[0].label, "h0");
    EXPECT_EQ(usage.top_harnesses[0].count, 2u);
    EXPECT_EQ(usage.top_harnesses[1].label, "varnholt-cli");
    EXPECT_EQ(usage.top_harnesses[2].label, "h1");
    EXPECT_EQ(usage.top_harnesses[7].label, "h6");
    // The running h0 event has no time, so last_at keeps the latest stamped one.
    EXPECT_EQ(usage.top_harnesses[0].last_at, "unix-ms:100");
    ASSERT_EQ(usage.top_providers.size(), 1u);
    EXPECT_EQ(usage.top_providers[0].label, "p");
    // Only the queued run names a provider and model, so those lists carry its time.
    EXPECT_EQ(usage.top_models[0].last_at, "unix-ms:200");
}

}  // namespace
}  // namespace zorla::analytics
