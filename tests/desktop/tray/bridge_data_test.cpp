/*
 * Tests the pure readers behind the tray's bridge data: pending questions and permissions, model
 * routes and their blocks in a health map, clamped millisecond conversion, and the phone status
 * line. Each test feeds parsed JSON and compares exact values, so malformed shapes and edge values
 * show what each reader drops, clamps or falls back to.
 */
#include "desktop/tray/bridge_data.hpp"

#include <gtest/gtest.h>

namespace zorla::desktop::tray {
namespace {

json::Value parse(const char* text) { return json::Value::parse(text); }

TEST(ReadPendingItems, QuestionsAndPermissions) {
    json::Value questions = parse(R"({"pending":[]})");
    // 25 entries with a non-object at index 2: the result runs in order from m0 to m19, with m2
    // skipped, giving 19 items, and the later entries are dropped.
    for (int i = 0; i < 25; ++i) {
        if (i == 2) {
            questions["pending"].push_back("not an object");
        } else {
            questions["pending"].push_back({{"agentId", "m" + std::to_string(i)}, {"question", "q"}, {"createdAt", "t"}});
        }
    }
    const auto items = read_pending_items(questions, false);
    ASSERT_EQ(items.size(), 19u);
    EXPECT_EQ(items[0], (NeedsItem{"m0", "q", "t", false}));
    EXPECT_EQ(items.back().member_id, "m19");

    // For permissions a blank description falls back to the tool ("a"), a non-blank one is kept
    // untrimmed ("b"), and entries without both are dropped ("c", "d"), as is a numeric agentId. A
    // numeric createdAt yields "".
    const auto permissions = read_pending_items(parse(R"({"pending":[
        {"agentId":"a","description":"   ","tool":"shell","createdAt":5},
        {"agentId":"b","description":"  Run tests ","tool":"shell"},
        {"agentId":"c"},
        {"agentId":7,"tool":"x"},
        {"agentId":"d","question":"ignored for permissions"}]})"),
                                                true);
    ASSERT_EQ(permissions.size(), 2u);
    EXPECT_EQ(permissions[0], (NeedsItem{"a", "shell", "", true}));
    EXPECT_EQ(permissions[1], (NeedsItem{"b", "  Run tests ", "", true}));

    // A null value or a non-array "pending" yields no items.
    EXPECT_TRUE(read_pending_items(json::Value(), false).empty());
    EXPECT_TRUE(read_pending_items(parse(R"({"pending":{}})"), false).empty());
}

TEST(KeepPreviousNeeds, KeepsOneKindInOrder) {
    const std::vector<NeedsItem> previous = {{"a", "1", "", false}, {"b", "2", "", true}, {"c", "3", "", false}};
    // Filters by the permission flag and keeps the original order.
    EXPECT_EQ(keep_previous_needs(previous, false), (std::vector<NeedsItem>{previous[0], previous[2]}));
    EXPECT_EQ(keep_previous_needs(previous, true), (std::vector<NeedsItem>{previous[1]}));
}

TEST(ModelRoutes, FlatAndNestedShapes) {
    EXPECT_EQ(read_model_route(parse(R"({"id":"codex","provider":"p","model":"m"})")), (ModelRoute{"codex", "p", "m"}));
    // In the nested shape the id and model come from "harness", but the top-level provider "p"
    // wins over the harness's "x".
    EXPECT_EQ(read_model_route(parse(R"({"provider":"p","harness":{"id":"claude","model":"m","provider":"x"}})")),
              (ModelRoute{"claude", "p", "m"}));
    EXPECT_EQ(read_model_route(json::Value()), (ModelRoute{}));
    // Fields of the wrong type are read as empty.
    EXPECT_EQ(read_model_route(parse(R"({"id":1,"provider":null})")), (ModelRoute{}));
}

TEST(RouteBlock, BlocksOnlyAMatchingFutureEntry) {
    const std::uint64_t now_ms = 1'800'000'000'500;
    const ModelRoute varnholt{"varnholt", "", ""};
    json::Value health = json::Value::object();
    // Keys are JSON arrays held as strings; the second element ("m1") is not compared with the
    // route, and the empty provider and model match the empty strings.
    health[R"(["varnholt","m1","",""])"] = {{"blockedUntil", 1'800'000'000'500}};
    // blockedUntil equal to now does not block; one millisecond later it does, and
    // 1'800'000'000'501 ms is floored to 1'800'000'000 s. A missing reason becomes "runtime",
    // while an empty one is kept.
    EXPECT_EQ(route_block(health, now_ms, varnholt), std::nullopt);
    health[R"(["varnholt","m1","",""])"]["blockedUntil"] = 1'800'000'000'501;
    EXPECT_EQ(route_block(health, now_ms, varnholt), (RouteBlock{"runtime", 1'800'000'000}));
    health[R"(["varnholt","m1","",""])"]["reason"] = "";
    EXPECT_EQ(route_block(health, now_ms, varnholt), (RouteBlock{"", 1'800'000'000}));

    json::Value other = json::Value::object();
    // Surrounding spaces in the key are tolerated. The three-element key, the non-string element,
    // the other provider and the non-numeric blockedUntil are all skipped, leaving "quota" at
    // 1.9e12 ms, which is 1'900'000'000 s.
    other[R"( ["codex","x","openai","gpt"] )"] = {{"blockedUntil", 1.9e12}, {"reason", "quota"}};
    other[R"(["codex","x","openai"])"] = {{"blockedUntil", 1.9e12}};
    other[R"(["codex",1,"openai","gpt"])"] = {{"blockedUntil", 1.9e12}};
    other[R"(["codex","x","other","gpt"])"] = {{"blockedUntil", 1.9e12}};
    other[R"(["codex","y","openai","gpt"])"] = {{"blockedUntil", "soon"}};
    EXPECT_EQ(route_block(other, now_ms, {"codex", "openai", "gpt"}), (RouteBlock{"quota", 1'900'000'000}));
    EXPECT_EQ(route_block(other, now_ms, {"codex", "openai", "gpt4"}), std::nullopt);
    EXPECT_EQ(route_block(parse("[]"), now_ms, varnholt), std::nullopt);
}

TEST(SaturatingMilliseconds, NeverCastsOutOfRange) {
    // Truncates toward zero; negatives and NaN give 0, and values at or above 2^64 saturate.
    EXPECT_EQ(saturating_milliseconds(12.9), 12u);
    EXPECT_EQ(saturating_milliseconds(-5), 0u);
    EXPECT_EQ(saturating_milliseconds(std::nan("")), 0u);
    EXPECT_EQ(saturating_milliseconds(1e30), UINT64_MAX);
    EXPECT_EQ(saturating_milliseconds(18446744073709551616.0), UINT64_MAX);
}

TEST(PhoneStatusLine, LabelAndReachability) {
    struct Case {
        const char* data;
        std::optional<std::string> line;
    };
    // No devices, or a non-array "devices", gives no line; several give a count. A name longer
    // than 24 characters is cut to 24 plus an ellipsis. A "tunnel" route reads as relay,
    // "connected" must be boolean true, and a blank or missing name falls back to "Phone".
    const Case cases[] = {
        {R"({"devices":[]})", std::nullopt},
        {R"({"devices":{}})", std::nullopt},
        {R"({"devices":[{},{},{}]})", "3 phones not reachable"},
        {R"({"devices":[{"name":"Travel phone of the whole family"}],"routes":[{"kind":"tunnel","connected":true}]})",
         "Travel phone of the whol\u2026 reachable via relay"},
        {R"({"devices":[{"pairedAt":"1"}],"routes":[{"kind":"local","connected":"yes"}]})", "Phone not reachable"},
        {R"({"devices":[7],"routes":[{"kind":"local","connected":true},{"kind":"relay","connected":true}]})",
         "Phone reachable on Wi\u2011Fi and via relay"},
        {R"({"devices":[{"name":"  "}],"routes":[{"kind":"local","connected":true}]})", "Phone reachable on Wi\u2011Fi"},
    };
    // The input JSON is streamed so a failing case can be identified.
    for (const Case& c : cases) EXPECT_EQ(phone_status_line(parse(c.data)), c.line) << c.data;
}

}  // namespace
}  // namespace zorla::desktop::tray
