// The document must accept exactly what the strict reader accepts and give
// the same values: each text is read both ways and compared, and a table
// holds what both must give for the texts whose reading matters most.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/document.hpp"
#include "json/reader.hpp"

namespace zorla::json {
namespace {

std::optional<Value> strict(std::string_view text) {
    Reader reader(text);
    Value value;
    if (!reader.read_value(value) || !reader.end_document()) return std::nullopt;
    return value;
}

std::string nested(int depth, std::string_view open, std::string_view close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += "1";
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(Document, AcceptsExactlyWhatTheStrictReaderAccepts) {
    const std::vector<std::string> texts = {
        // plain forms
        R"({"event":"queue.created","metadata":{"tokens":12,"ok":true,"none":null}})", "5", "-7", "0", "\"text\"",
        "[]", "{}", " \t\r\n[1 , 2]\r\n", "true", "false", "null",
        // numbers the common forms leave to the strict reader
        "-0", "1.5", "12.9", "1e3", "1E+2", "-1.5e-7", "18446744073709551615", "18446744073709551616",
        "-9223372036854775808", "-9223372036854775809", "1e400", "01", "1.", ".5", "-", "+1", "1e", "0x10",
        // strings and escapes
        R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u00e9\u0000")", R"("\ud83d\ude00")", R"("\ud83d")", R"("\ude00")",
        R"("\ud83dx")", R"("\x")", "\"tab\there\"", "\"unterminated", "\"caf\xc3\xa9\"",
        // keys
        R"({"a":1,"a":2})", R"({"k\u0065y":1})", R"({"a" 1})", R"({1:2})", R"({"a":1,})", "[1,]", "[1 2]",
        // documents that do not end where they should
        "", " ", "{} {}", "1 x", "nul", "tru", "[", "{", "{\"a\":",
        // nesting at and past the strict reader's limit
        nested(127, "[", "]"), nested(128, "[", "]"), nested(127, "{\"a\":", "}"), nested(128, "{\"a\":", "}"),
    };
    Document document;
    for (const std::string& text : texts) {
        const auto expected = strict(text);
        const bool parsed = document.parse(text);
        ASSERT_EQ(parsed, expected.has_value()) << text;
        if (parsed) {
            EXPECT_EQ(document.root().to_value(), *expected) << text;
        }
    }
}

TEST(Document, GivesTheValuesOfTheStandard) {
    // The expected value as nlohmann::json writes it (members in key
    // order), or nothing for a text both readers refuse.
    const struct {
        std::string text;
        std::optional<std::string> value;
    } cases[] = {
        {R"({"event":"queue.created","metadata":{"tokens":12,"ok":true,"none":null}})",
         R"({"event":"queue.created","metadata":{"none":null,"ok":true,"tokens":12}})"},
        {" \t\r\n[1 , 2]\r\n", "[1,2]"},
        {"-7", "-7"},
        {"1.5", "1.5"},
        {"1e3", "1000.0"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9.223372036854776e+18"},
        {R"("a\"b\\c\/d\n")", R"("a\"b\\c/d\n")"},
        {R"("\u00e9")", "\"\xc3\xa9\""},
        {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
        {R"({"k\u0065y":1})", R"({"key":1})"},
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {"01", std::nullopt},
        {"1.", std::nullopt},
        {".5", std::nullopt},
        {"+1", std::nullopt},
        {"0x10", std::nullopt},
        {R"("\x")", std::nullopt},
        {"\"unterminated", std::nullopt},
        {"[1,]", std::nullopt},
        {R"({"a":1,})", std::nullopt},
        {"{} {}", std::nullopt},
        {"", std::nullopt},
        {nested(127, "[", "]"), nested(127, "[", "]")},
        {nested(128, "[", "]"), std::nullopt},
    };
    Document document;
    for (const auto& c : cases) {
        const auto read = strict(c.text);
        ASSERT_EQ(read.has_value(), c.value.has_value()) << c.text;
        ASSERT_EQ(document.parse(c.text), c.value.has_value()) << c.text;
        if (!c.value) continue;
        EXPECT_EQ(read->dump(), *c.value) << c.text;
        EXPECT_EQ(document.root().to_value().dump(), *c.value) << c.text;
    }
}

TEST(Document, LooksUpMembersAndNumbers) {
    Document document;
    ASSERT_TRUE(document.parse(R"({"a":1,"b":{"c":"x\ny"},"a":-3,"f":2.5,"big":18446744073709551616,"z":-0})"));
    const View root = document.root();
    EXPECT_EQ(root.get("a").kind(), View::Kind::negative_integer);
    EXPECT_EQ(root.get("a").signed_value(), -3);
    EXPECT_EQ(root.get("b").get("c").string(), "x\ny");
    EXPECT_EQ(root.get("f").float_value(), 2.5);
    EXPECT_EQ(root.get("big").kind(), View::Kind::floating);
    EXPECT_EQ(root.get("z").kind(), View::Kind::floating);
    EXPECT_TRUE(root.get("missing").missing());
    EXPECT_TRUE(root.get("a").get("x").missing());
    EXPECT_FALSE(root.get("b").string());

    // A document is reused: the next text replaces the last.
    ASSERT_TRUE(document.parse("[1,\"two\"]"));
    std::vector<std::string> seen;
    document.root().for_each_element([&](View element) { seen.push_back(element.to_value().dump()); });
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "\"two\""}));
    EXPECT_FALSE(document.parse("[1,"));
    EXPECT_TRUE(document.root().missing());
}

}  // namespace
}  // namespace zorla::json
