// The shared reading and writing rules, exercised through small records
// declared here, so that every rule is pinned once whatever record uses it.

#include "json/record.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/record_testing.hpp"

namespace zorla::json_test {

// Nested record reached through Probe's inner field; with a required id and a defaulted note it
// reads as an object or a two-element sequence, and a missing note comes back as an empty string.
struct Inner {
    std::string id;
    std::string note;
};

// Declaration order fixes both the order fields are written in and the element order of the
// sequence form, which must hold seven elements.
struct Probe {
    std::string text;
    // Sixteen bits wide, so 70000 is refused as an invalid value rather than truncated.
    std::uint16_t port = 0;
    std::optional<bool> flag;
    std::vector<std::string> tags;
    std::optional<zorla::json::Value> meta;
    // The member initializer and the seven() default both give 7, so the expected "count":7 texts
    // would not change if either one were dropped.
    std::uint64_t count = 7;
    std::optional<Inner> inner;
};

// A one-field record, kept so the length error's singular wording ("1 element") is pinned
// alongside Probe's plural.
struct OneField {
    std::string email;
};

// Denies unknown keys with two fields, which pins the "expected `alpha` or `beta`" wording of the
// unknown-field error.
struct Strict {
    std::string alpha;
    std::string beta;
};

// The one-field form of the same error reads "expected `only`", with no "or".
struct StrictOne {
    std::string only;
};

// With no fields and unknown keys denied, the error says "there are no fields", while "{}" reads
// and writes back as "{}".
struct Empty {};

// Every field is defaulted, so each case can set just the field it probes and the rest write back
// as 0 or 0.0.
struct Widths {
    std::uint8_t u8 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int32_t i32 = 0;
    // Held in 64 bits, but expects("usize") is what makes errors for this field name usize instead
    // of u64.
    std::uint64_t usize = 0;
    double ratio = 0.0;
};

// Keys not declared are gathered in extra and written back after the declared fields.
struct Kept {
    std::string id;
    zorla::json::ExtraFields extra;
};

// Default producer handed to defaulted() for count.
std::uint64_t seven() { return 7; }

}  // namespace zorla::json_test

namespace zorla::json {

// Each RecordInfo specialization describes one record to the shared reader and writer: name is the
// text after "struct" in errors, and fields lists the field descriptors in order.
template <>
struct RecordInfo<json_test::Inner> {
    using R = json_test::Inner;
    static constexpr std::string_view name = "Inner";
    // A missing id is a "missing field" error reported at the closing brace; a missing note takes
    // the member's default.
    static constexpr auto fields = std::tuple{required("id", &R::id), defaulted("note", &R::note)};
};

template <>
struct RecordInfo<json_test::Probe> {
    using R = json_test::Probe;
    static constexpr std::string_view name = "Probe";
    // Optional fields write null when absent unless omit_when_absent() is set, which leaves meta
    // and inner out of the compact form. In the sequence form, the length reported by an error
    // counts defaulted fields already passed over: ["t",5,null] stops at meta and reports 4,
    // because tags was counted by default.
    static constexpr auto fields = std::tuple{
        required("text", &R::text),
        required("port", &R::port),
        optional("flag", &R::flag),
        defaulted("tags", &R::tags),
        optional("meta", &R::meta).omit_when_absent(),
        defaulted("count", &R::count, json_test::seven),
        optional("inner", &R::inner).omit_when_absent(),
    };
};

template <>
struct RecordInfo<json_test::OneField> {
    using R = json_test::OneField;
    // The record's name appears as "struct OneField" in type and length errors.
    static constexpr std::string_view name = "OneField";
    static constexpr auto fields = std::tuple{required("email", &R::email)};
};

template <>
struct RecordInfo<json_test::Strict> {
    using R = json_test::Strict;
    static constexpr std::string_view name = "Strict";
    // With deny, an unknown key is an error that lists the declared keys; without it, as for
    // Probe, the key and its value are skipped.
    static constexpr UnknownKeys unknown_keys = UnknownKeys::deny;
    static constexpr auto fields = std::tuple{required("alpha", &R::alpha), required("beta", &R::beta)};
};

template <>
struct RecordInfo<json_test::StrictOne> {
    using R = json_test::StrictOne;
    static constexpr std::string_view name = "StrictOne";
    // The single-field form of the deny rule, for the "expected `only`" wording.
    static constexpr UnknownKeys unknown_keys = UnknownKeys::deny;
    static constexpr auto fields = std::tuple{required("only", &R::only)};
};

template <>
struct RecordInfo<json_test::Empty> {
    // Declares no R alias, since no field refers to the record's members.
    static constexpr std::string_view name = "Empty";
    static constexpr UnknownKeys unknown_keys = UnknownKeys::deny;
    // An empty tuple gives a record whose only accepted object is "{}".
    static constexpr auto fields = std::tuple{};
};

template <>
struct RecordInfo<json_test::Widths> {
    using R = json_test::Widths;
    // Names the record as "struct Widths" in errors, for the cases that rely on that name.
    static constexpr std::string_view name = "Widths";
    static constexpr auto fields = std::tuple{
        defaulted("u8", &R::u8),
        defaulted("u32", &R::u32),
        defaulted("u64", &R::u64),
        defaulted("i32", &R::i32),
        defaulted("usize", &R::usize).expects("usize"),
        defaulted("ratio", &R::ratio),
    };
};

template <>
struct RecordInfo<json_test::Kept> {
    using R = json_test::Kept;
    static constexpr std::string_view name = "Kept";
    // keep stores unknown keys instead of skipping or refusing them; a declared key that repeats
    // is still a duplicate-field error.
    static constexpr UnknownKeys unknown_keys = UnknownKeys::keep;
    // With the sequence form off, an array is refused as "invalid type: sequence" at column 0,
    // before its bracket is read.
    static constexpr bool sequence_form = false;
    // Member pointer naming where kept keys go; the expected texts show a repeated extra key keeps
    // its last value and extras come out in key order.
    static constexpr auto extra = &R::extra;
    static constexpr auto fields = std::tuple{required("id", &R::id)};
};

}  // namespace zorla::json

namespace zorla::json_test {
namespace {

using testing::round_trip;

// expected is either the text written back after reading input or the error text beginning "error:
// ", as round_trip returns it.
struct Case {
    std::string input;
    std::string expected;
};

// Wraps inside in depth brackets, so nested(2, "1") gives "[[1]]" and nested(0) gives the empty
// string.
std::string nested(int depth, const std::string& inside = "") {
    return std::string(static_cast<std::size_t>(depth), '[') + inside + std::string(static_cast<std::size_t>(depth), ']');
}

// Every fixed syntax text, with its position.
TEST(JsonReader, SyntaxTexts) {
    const Case cases[] = {
        {"", "error: EOF while parsing a value at line 1 column 0"},
        {"  \n\t ", "error: EOF while parsing a value at line 2 column 2"},
        {"[1", "error: EOF while parsing a list at line 1 column 2"},
        {"{\"a\":1", "error: EOF while parsing an object at line 1 column 6"},
        {"{\"a\"", "error: EOF while parsing an object at line 1 column 4"},
        {"\"abc", "error: EOF while parsing a string at line 1 column 4"},
        {"{\"a\":", "error: EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1,", "error: EOF while parsing a value at line 1 column 7"},
        {"[1,", "error: EOF while parsing a value at line 1 column 3"},
        {"{\"a\" 1}", "error: expected `:` at line 1 column 6"},
        {"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "error: expected `,` or `}` at line 1 column 8"},
        {"[tru]", "error: expected ident at line 1 column 5"},
        {"nul", "error: EOF while parsing a value at line 1 column 3"},
        {"[}]", "error: expected value at line 1 column 2"},
        {"@", "error: expected value at line 1 column 1"},
        {"\"\\x\"", "error: invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "error: invalid escape at line 1 column 7"},
        {"\"\\u12\"", "error: EOF while parsing a string at line 1 column 6"},
        {"01", "error: invalid number at line 1 column 2"},
        {"-a", "error: invalid number at line 1 column 2"},
        {"1.}", "error: invalid number at line 1 column 3"},
        {"1.", "error: EOF while parsing a value at line 1 column 2"},
        {"1ex", "error: invalid number at line 1 column 3"},
        {"1e", "error: EOF while parsing a value at line 1 column 2"},
        {"1e400", "error: number out of range at line 1 column 5"},
        {"1e99999999999", "error: number out of range at line 1 column 12"},
        {"\"\xff\"", "error: invalid unicode code point at line 1 column 3"},
        {"\"\xed\xa0\x80\"", "error: invalid unicode code point at line 1 column 5"},
        {"\"a\nb\"", "error: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"a\tb\"", "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"{1:2}", "error: key must be a string at line 1 column 2"},
        {"{,}", "error: key must be a string at line 1 column 2"},
        {"\"\\udc00\"", "error: lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "error: lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\ud800x\"", "error: unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\n\"", "error: unexpected end of hex escape at line 1 column 9"},
        {"[1,]", "error: trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "error: trailing comma at line 1 column 8"},
        {"{} x", "error: trailing characters at line 1 column 4"},
        {"1 2", "error: trailing characters at line 1 column 3"},
        {nested(128), "error: recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<json::Value>(c.input), c.expected) << c.input;
    }
    // Depth 127 is the deepest accepted and writes back unchanged, one below the failing case
    // above.
    EXPECT_EQ(round_trip<json::Value>(nested(127)), nested(127));
}

TEST(JsonReader, GenericValues) {
    // A repeated key keeps its last value, and members are written in byte order of their UTF-8
    // keys, so "A" comes before "z" and "z" before "é". Floats keep a fraction or exponent: 1e15
    // prints as digits but 1e16 stays 1e16, and 0.00001 prints as decimals but 1e-6 does not. -0
    // reads as a float, and integers beyond the 64-bit ranges become floats.
    const Case cases[] = {
        {R"({"b":1,"a":[true,false,null],"a":{"z":-1,"A":2.5}})", R"({"a":{"A":2.5,"z":-1},"b":1})"},
        {R"({"\u00e9":1,"z":2,"é2":3})", R"({"z":2,"é":1,"é2":3})"},
        {"[1.0,8e1,1e20,1e16,1e15,0.0001,0.00001,1e-6,-0,-0.0,1.5e-7,123.456]",
         "[1.0,80.0,1e20,1e16,1000000000000000.0,0.0001,0.00001,1e-6,-0.0,-0.0,1.5e-7,123.456]"},
        {"[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
         "[18446744073709551615,1.8446744073709552e19,-9223372036854775808,-9.223372036854776e18]"},
        {R"(["\"\\\/\b\f\n\r\t\u0001\u001f\u007f", "\ud83d\ude00"])",
         "[\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\",\"\xf0\x9f\x98\x80\"]"},
        {"\r\n\t 5 \r\n", "5"},
        {"[[],{},[{}]]", "[[],{},[{}]]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<json::Value>(c.input), c.expected) << c.input;
    }
}

TEST(JsonWriter, PrettyForm) {
    // Pretty output indents by two spaces, puts a space after each colon, sorts keys, and keeps
    // empty containers as [] or {} on one line.
    EXPECT_EQ(round_trip<json::Value>(R"({"b":[1,[],{}],"a":{"c":"d"},"e":[]})", json::Style::pretty),
              "{\n"
              "  \"a\": {\n"
              "    \"c\": \"d\"\n"
              "  },\n"
              "  \"b\": [\n"
              "    1,\n"
              "    [],\n"
              "    {}\n"
              "  ],\n"
              "  \"e\": []\n"
              "}");
    EXPECT_EQ(round_trip<json::Value>("[]", json::Style::pretty), "[]");
    EXPECT_EQ(round_trip<json::Value>("{}", json::Style::pretty), "{}");
}

TEST(JsonWriter, EscapesOnlyWhatItMust) {
    std::string out;
    // Only the quote, the backslash and control bytes are escaped; "/", DEL (0x7f) and UTF-8 bytes
    // pass through as they are.
    json::append_escaped(out, "a\nb\"c\x01/d\xc3\xa9\x7f\\");
    EXPECT_EQ(out, "\"a\\nb\\\"c\\u0001/d\xc3\xa9\x7f\\\\\"");
}

TEST(RecordReader, RecordLevelTexts) {
    // Type errors are reported at the end of a scalar (12 ends at column 2), but at a sequence or
    // map before its bracket is consumed. A duplicate key is reported before its value is read, so
    // the null after the repeated "text" never causes a type error. An eighth element is reported
    // as trailing characters.
    const Case cases[] = {
        {R"({"port":1})", "error: missing field `text` at line 1 column 10"},
        {R"({ "text" : "a" , "text" : null })", "error: duplicate field `text` at line 1 column 24"},
        {R"({"text":"a","port":1,"flag":null,"flag":true})", "error: duplicate field `flag` at line 1 column 39"},
        {R"([])", "error: invalid length 0, expected struct Probe with 7 elements at line 1 column 2"},
        {R"(["a"])", "error: invalid length 1, expected struct Probe with 7 elements at line 1 column 5"},
        {R"(["a",1])", "error: invalid length 2, expected struct Probe with 7 elements at line 1 column 7"},
        {R"(["a",1,null,["t"],null,3,null,9])", "error: trailing characters at line 1 column 31"},
        {R"(["a",1,null,["t"],null,3,null,])", "error: trailing comma at line 1 column 31"},
        {"null", "error: invalid type: null, expected struct Probe at line 1 column 4"},
        {"true", "error: invalid type: boolean `true`, expected struct Probe at line 1 column 4"},
        {"12", "error: invalid type: integer `12`, expected struct Probe at line 1 column 2"},
        {"-12", "error: invalid type: integer `-12`, expected struct Probe at line 1 column 3"},
        {"1.5", "error: invalid type: floating point `1.5`, expected struct Probe at line 1 column 3"},
        {R"("a\"b\n")", "error: invalid type: string \"a\\\"b\\n\", expected struct Probe at line 1 column 8"},
        {R"({"text":"a","port":"80"})", "error: invalid type: string \"80\", expected u16 at line 1 column 23"},
        {R"({"text":"a","port":[80]})", "error: invalid type: sequence, expected u16 at line 1 column 19"},
        {R"({"text":"a","port":{}})", "error: invalid type: map, expected u16 at line 1 column 19"},
        {R"({"text":"a","port":1,"flag":1})", "error: invalid type: integer `1`, expected a boolean at line 1 column 29"},
        {R"({"text":"a","port":1,"flag":"true"})", "error: invalid type: string \"true\", expected a boolean at line 1 column 34"},
        {R"({"text":"a","port":1,"tags":null})", "error: invalid type: null, expected a sequence at line 1 column 32"},
        {R"({"text":"a","port":1,"tags":["x",null]})", "error: invalid type: null, expected a string at line 1 column 37"},
        {R"({"text":null,"port":1})", "error: invalid type: null, expected a string at line 1 column 12"},
        {R"({"text":"a","port":1,"inner":"x"})", "error: invalid type: string \"x\", expected struct Inner at line 1 column 32"},
        {R"({"text":"a","port":1,"inner":{}})", "error: missing field `id` at line 1 column 31"},
        {R"({"text":"a","port":1,"inner":[]})", "error: invalid length 0, expected struct Inner with 2 elements at line 1 column 31"},
        {R"({"text":"a","port":1,"inner":nul})", "error: expected ident at line 1 column 33"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<Probe>(c.input), c.expected) << c.input;
    }
    // Pins the singular "1 element" where Probe's cases use "7 elements".
    EXPECT_EQ(round_trip<OneField>("[]"), "error: invalid length 0, expected struct OneField with 1 element at line 1 column 2");
}

TEST(RecordReader, UnknownFieldTexts) {
    // An unknown key is reported once the key and any whitespace after it are read but before the
    // colon: "x" in {"x" :1} ends at column 4, and the space makes it 5.
    EXPECT_EQ(round_trip<Strict>(R"({"alpha":"a","gamma":1})"),
              "error: unknown field `gamma`, expected `alpha` or `beta` at line 1 column 20");
    EXPECT_EQ(round_trip<StrictOne>(R"({"x" :1})"), "error: unknown field `x`, expected `only` at line 1 column 5");
    EXPECT_EQ(round_trip<Empty>(R"({"x":1})"), "error: unknown field `x`, there are no fields at line 1 column 4");
    // Probe does not deny, so the unknown "x" inside inner is skipped and note takes its default.
    EXPECT_EQ(round_trip<Probe>(R"({"text":"a","port":1,"inner":{"id":"i","x":1}})"),
              R"({"text":"a","port":1,"flag":null,"tags":[],"count":7,"inner":{"id":"i","note":""}})");
    EXPECT_EQ(round_trip<Empty>("{}"), "{}");
}

TEST(RecordReader, PresenceAndDefaults) {
    // A meta of null reads as absent and is then left out; any other value, even a plain string,
    // is kept and written.
    const Case cases[] = {
        // Object form: optional and defaulted fields may be missing.
        {R"({"port":5,"text":"t"})", R"({"text":"t","port":5,"flag":null,"tags":[],"count":7})"},
        // Keys are exact: another case or spelling is an unknown key, skipped.
        {R"({"Text":"x","text":"t","port":5,"Port":{"deep":[1,{"x":[]}]}})", R"({"text":"t","port":5,"flag":null,"tags":[],"count":7})"},
        // Sequence form: optional elements must be present (null allowed),
        // defaulted ones may be left off the end.
        {R"(["t",5,null])", "error: invalid length 4, expected struct Probe with 7 elements at line 1 column 12"},
        {R"(["t",5,null,[],null])", "error: invalid length 6, expected struct Probe with 7 elements at line 1 column 20"},
        {R"(["t",5,true,["a","a"],{"b":1,"a":2},9,["i","n"]])",
         R"({"text":"t","port":5,"flag":true,"tags":["a","a"],"meta":{"a":2,"b":1},"count":9,"inner":{"id":"i","note":"n"}})"},
        {R"(["t",5,null,[],null,1,null])", R"({"text":"t","port":5,"flag":null,"tags":[],"count":1})"},
        {R"({"text":"t","port":5,"meta":null})", R"({"text":"t","port":5,"flag":null,"tags":[],"count":7})"},
        {R"({"text":"t","port":5,"meta":"s"})", R"({"text":"t","port":5,"flag":null,"tags":[],"meta":"s","count":7})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<Probe>(c.input), c.expected) << c.input;
    }
}

// Skipped values get a lighter syntax check with its own messages: [1,] reports "expected value"
// rather than "trailing comma", a lone surrogate and 1e999 pass, and no depth limit applies.
TEST(RecordReader, SkippedValuesAreCheckedForSyntaxOnlyAtAnyDepth) {
    // A skipped value may nest far deeper than the nesting limit.
    const std::string deep = nested(100000, "1");
    // The skipped value is 100000 levels deep, far past the 127 a read value may reach.
    EXPECT_EQ(round_trip<Probe>(R"({"text":"t","port":5,"skip":)" + deep + "}"),
              R"({"text":"t","port":5,"flag":null,"tags":[],"count":7})");
    const Case cases[] = {
        {R"({"text":"t","port":5,"skip":[1,]})", "error: expected value at line 1 column 32"},
        {R"({"text":"t","port":5,"skip":{"a":1,}})", "error: key must be a string at line 1 column 36"},
        {R"({"text":"t","port":5,"skip":[1 2]})", "error: expected `,` or `]` at line 1 column 32"},
        {R"({"text":"t","port":5,"skip":1.})", "error: invalid number at line 1 column 31"},
        {R"({"text":"t","port":5,"skip":"a)" "\x01" R"("})", "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 30"},
        {R"({"text":"t","port":5,"skip":"\ud800"})", R"({"text":"t","port":5,"flag":null,"tags":[],"count":7})"},
        {R"({"text":"t","port":5,"skip":"\q"})", "error: invalid escape at line 1 column 31"},
        {R"({"text":"t","port":5,"skip":1e999})", R"({"text":"t","port":5,"flag":null,"tags":[],"count":7})"},
        {R"({"text":"t","port":5,"skip":[[[)", "error: EOF while parsing a list at line 1 column 31"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<Probe>(c.input), c.expected) << c.input;
    }
    // The value of a kept key is read, with the nesting limit.
    EXPECT_EQ(round_trip<Probe>(R"({"text":"t","port":5,"meta":)" + nested(127) + "}"),
              "error: recursion limit exceeded at line 1 column 155");
}

TEST(RecordReader, IntegerWidths) {
    // Out-of-range integers are "invalid value", while wrong kinds are "invalid type". Integer
    // text may fill a double (-2 becomes -2.0), but float text never fills an integer field, not
    // even 1.0, 8e1 or -0. 18446744073709551616 is already a float when read, so it is a type
    // error for u64.
    const Case cases[] = {
        {R"({"u8":255,"u32":4294967295,"u64":18446744073709551615,"i32":-2147483648,"usize":0})",
         R"({"u8":255,"u32":4294967295,"u64":18446744073709551615,"i32":-2147483648,"usize":0,"ratio":0.0})"},
        {R"({"ratio":-2})", R"({"u8":0,"u32":0,"u64":0,"i32":0,"usize":0,"ratio":-2.0})"},
        {R"({"ratio":0.25})", R"({"u8":0,"u32":0,"u64":0,"i32":0,"usize":0,"ratio":0.25})"},
        {R"({"ratio":"1"})", "error: invalid type: string \"1\", expected f64 at line 1 column 12"},
        {R"({"u8":256})", "error: invalid value: integer `256`, expected u8 at line 1 column 9"},
        {R"({"u8":-1})", "error: invalid value: integer `-1`, expected u8 at line 1 column 8"},
        {R"({"u32":4294967296})", "error: invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
        {R"({"u64":18446744073709551616})",
         "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
        {R"({"u64":-0})", "error: invalid type: floating point `-0.0`, expected u64 at line 1 column 9"},
        {R"({"i32":2147483648})", "error: invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
        {R"({"i32":-2147483649})", "error: invalid value: integer `-2147483649`, expected i32 at line 1 column 18"},
        {R"({"i32":1.0})", "error: invalid type: floating point `1.0`, expected i32 at line 1 column 10"},
        {R"({"usize":8e1})", "error: invalid type: floating point `80.0`, expected usize at line 1 column 12"},
        {R"({"usize":-3})", "error: invalid value: integer `-3`, expected usize at line 1 column 11"},
        {R"({"usize":"3"})", "error: invalid type: string \"3\", expected usize at line 1 column 12"},
        {R"({"usize":null})", "error: invalid type: null, expected usize at line 1 column 13"},
        {R"({"usize":true})", "error: invalid type: boolean `true`, expected usize at line 1 column 13"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<Widths>(c.input), c.expected) << c.input;
    }
}

TEST(RecordReader, KeptExtraFields) {
    // An array is refused even though Kept has one field, because its sequence form is off.
    const Case cases[] = {
        {R"({"z":1,"id":"a","b":{"y":1,"x":2},"z":2})", R"({"id":"a","b":{"x":2,"y":1},"z":2})"},
        {R"({"ID":"a"})", "error: missing field `id` at line 1 column 10"},
        {R"(["a"])", "error: invalid type: sequence, expected struct Kept at line 1 column 0"},
        {R"({"id":"a","id":"b"})", "error: duplicate field `id` at line 1 column 14"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<Kept>(c.input), c.expected) << c.input;
    }
}

TEST(RecordReader, PositionsCountLinesAndBytes) {
    // Columns count bytes, not characters: each é takes two, which puts the x after "port": at
    // column 23. A missing field is reported at the closing brace, and the trailing newline is
    // never read.
    EXPECT_EQ(round_trip<Probe>("{\n  \"text\": \"t\",\n  \"port\": 70000\n}"),
              "error: invalid value: integer `70000`, expected u16 at line 3 column 15");
    EXPECT_EQ(round_trip<Probe>("{\n  \"port\": 1\n}\n"), "error: missing field `text` at line 3 column 1");
    EXPECT_EQ(round_trip<Probe>("{\"text\":\"\xc3\xa9\xc3\xa9\",\"port\":x}"), "error: expected value at line 1 column 23");
}

TEST(RecordReader, MapsByKeyText) {
    using Counts = std::map<std::string, std::uint64_t>;
    // Duplicates keep the last value, and keys are written in byte order, so "" precedes "B",
    // which precedes "a". Unlike records, a map takes no sequence form.
    const Case cases[] = {
        {R"({"b":1,"a":2,"b":3,"B":4,"":5})", R"({"":5,"B":4,"a":2,"b":3})"},
        {"{}", "{}"},
        {R"({"a":-1})", "error: invalid value: integer `-1`, expected u64 at line 1 column 7"},
        {R"({"a":1,})", "error: trailing comma at line 1 column 8"},
        {"null", "error: invalid type: null, expected a map at line 1 column 4"},
        {"[1]", "error: invalid type: sequence, expected a map at line 1 column 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<Counts>(c.input), c.expected) << c.input;
    }
    EXPECT_EQ(round_trip<Counts>(R"({"b":1,"a":2})", json::Style::pretty), "{\n  \"a\": 2,\n  \"b\": 1\n}");
}

TEST(RecordWriter, EveryFieldWritesWhatTheDeclarationLeavesOut) {
    // read_document returns a result checked with ok() and opened with *, and error().to_string()
    // gives the text used in the failure message.
    auto probe = json::read_document<Probe>(R"({"text":"t","port":1})");
    ASSERT_TRUE(probe.ok()) << probe.error().to_string();
    EXPECT_EQ(json::to_compact(*probe), R"({"text":"t","port":1,"flag":null,"tags":[],"count":7})");
    std::string every;
    // Fields::every writes even the omit_when_absent fields, as null, where to_compact leaves meta
    // and inner out.
    json::write_document(every, *probe, json::Style::compact, json::Fields::every);
    EXPECT_EQ(every, R"({"text":"t","port":1,"flag":null,"tags":[],"meta":null,"count":7,"inner":null})");
}

}  // namespace
}  // namespace zorla::json_test
