/*
 * Checks the JSON lookup helpers. count_value turns one JSON value into an unsigned count or
 * nothing. The first_*_by_keys and first_count_by_paths helpers try keys or key paths in order and
 * return the first one that yields a value. parse_time_ms reads a millisecond time from text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "analytics/json_lookup.hpp"

namespace zorla::analytics {
namespace {

// Numbers are truncated toward zero (12.9 gives 12) and saturate at the largest uint64 (1e30). Any
// negative number gives nothing, even -0.5. Strings are trimmed, may start with one plus sign and
// must hold digits only; one past the uint64 range gives nothing instead of saturating.
TEST(JsonLookup, CountRule) {
    struct Case {
        std::string value;
        std::optional<std::uint64_t> count;
    };
    const Case cases[] = {
        {"42", 42},          {"-5", std::nullopt},   {"12.9", 12},           {"-0.5", std::nullopt},
        {"0.0", 0},          {"1e30", 18446744073709551615u},              {"\"42\"", 42},
        {"\" +42 \"", 42},   {"\"-1\"", std::nullopt}, {"\"4.5\"", std::nullopt}, {"\"1e3\"", std::nullopt},
        {"\"+\"", std::nullopt}, {"\"\"", std::nullopt}, {"\"18446744073709551616\"", std::nullopt},
        {"true", std::nullopt}, {"null", std::nullopt}, {"[1]", std::nullopt},
    };
    json::Document document;
    for (const Case& c : cases) {
        ASSERT_TRUE(document.parse(c.value)) << c.value;
        EXPECT_EQ(count_value(document.root()), c.count) << c.value;
    }
}

TEST(JsonLookup, FirstKeyThatYieldsWins) {
    json::Document document;
    ASSERT_TRUE(document.parse(
        R"({"tokens":-5,"totalTokens":"7","status":"  ","label":" x ","usage":{"inputTokens":"x","promptTokens":3}})"));
    const json::View object = document.root();
    constexpr std::string_view counts[] = {"tokens", "totalTokens"};
    // "tokens" holds -5, which yields no count, so the lookup moves on to "totalTokens" and reads
    // its text "7".
    EXPECT_EQ(first_count_by_keys(object, counts), 7u);
    constexpr std::string_view texts[] = {"status", "label"};
    // Blank texts do not count; a text is kept untrimmed.
    EXPECT_EQ(first_text_by_keys(object, texts), " x ");
    constexpr Path paths[] = {{"usage", "inputTokens"}, {"usage", "promptTokens"}};
    EXPECT_EQ(first_count_by_paths(object, paths), 3u);
    // Both paths fail: "nothing" is absent, and "status" holds a string, so the second step has no
    // object to go into.
    constexpr Path absent[] = {{"nothing", "tokens"}, {"status", "x"}};
    EXPECT_EQ(first_count_by_paths(object, absent), std::nullopt);
}

TEST(JsonLookup, TimeTexts) {
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"unix-ms:1000", 1000},       {" unix-ms:+4500 ", 4500}, {"4500", 4500},
        {"+12", 12},                  {"unix-ms:", std::nullopt}, {"unix-ms:-1", std::nullopt},
        {"2026-01-01T00:00:00Z", std::nullopt}, {"", std::nullopt}, {"unix-ms:18446744073709551616", std::nullopt},
    };
    for (const auto& [text, ms] : cases) EXPECT_EQ(parse_time_ms(text), ms) << text;
}

}  // namespace
}  // namespace zorla::analytics
