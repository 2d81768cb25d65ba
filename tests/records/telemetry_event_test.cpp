/*
 * Covers the TelemetryEvent reader and writer. Only event is required, the six other members are
 * written as null when absent, and unknown keys are skipped. metadata holds any JSON value,
 * written back with object keys sorted and later duplicates replacing earlier ones. Also checked
 * are the nesting limit, the seven-element sequence form, escaping by serialize_telemetry_event,
 * and match_telemetry_event_field, which maps exact key names to TelemetryEventField values and
 * anything else to skipped.
 */
#include "records/telemetry_event.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/record_testing.hpp"

namespace zorla::records {
namespace {

using testing::round_trip;

struct Case {
    std::string input;
    std::string expected;
};

// Written form of an event with only event set; an explicit null metadata gives the same text.
constexpr const char* k_only_event =
    R"({"event":"a","timestamp":null,"clientType":null,"surface":null,"version":null,"deviceId":null,"metadata":null})";

TEST(TelemetryEvent, ReadsAndWritesEveryKeyInWriterOrder) {
    const Case cases[] = {
        {R"({"event":"a"})", k_only_event},
        {R"({"event":"a","metadata":null})", k_only_event},
        // Keys in any order; a key the record does not name is skipped.
        {R"({"metadata":{"k":1},"deviceId":"d","source":{"x":[1]},"version":"v","surface":"s","clientType":"c","timestamp":"whenever","event":"e"})",
         R"({"event":"e","timestamp":"whenever","clientType":"c","surface":"s","version":"v","deviceId":"d","metadata":{"k":1}})"},
        {R"({"event":""})",
         R"({"event":"","timestamp":null,"clientType":null,"surface":null,"version":null,"deviceId":null,"metadata":null})"},
        // Key names are case-sensitive: `Event` is skipped and `event` missing.
        {R"({"Event":"a"})", "error: missing field `event` at line 1 column 13"},
        {R"({})", "error: missing field `event` at line 1 column 2"},
        {R"({"event":null})", "error: invalid type: null, expected a string at line 1 column 13"},
        {R"({"event":"a","timestamp":5})", "error: invalid type: integer `5`, expected a string at line 1 column 26"},
        {R"({"event":"a","event":"a"})", "error: duplicate field `event` at line 1 column 20"},
        {R"({"event":"a","metadata":null,"metadata":1})", "error: duplicate field `metadata` at line 1 column 39"},
        {"{\n  \"event\": \"e\",\n  \"deviceId\": 7\n}",
         "error: invalid type: integer `7`, expected a string at line 3 column 15"},
        {R"({"event":"a"} x)", "error: trailing characters at line 1 column 15"},
        {"{\"event\":\"a\"}\n\n", k_only_event},
        {R"("e")", "error: invalid type: string \"e\", expected struct TelemetryEvent at line 1 column 3"},
        {"", "error: EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<TelemetryEvent>(c.input), c.expected) << c.input;
    }
}

TEST(TelemetryEvent, MetadataIsAnyJsonValueWrittenBackInKeyOrder) {
    // Numbers keep their written kind, so integers stay integers and 1.5 stays floating point.
    // Objects come back with keys sorted at every depth, and insignificant whitespace is dropped.
    const Case cases[] = {
        {R"("text")", R"("text")"},
        {"42", "42"},
        {"-5", "-5"},
        {"1.5", "1.5"},
        {"true", "true"},
        {R"([1,"x",null,[]])", R"([1,"x",null,[]])"},
        {R"({"b":1,"a":{"d":2,"c":3}})", R"({"a":{"c":3,"d":2},"b":1})"},
        // A later duplicate inside a generic object replaces the earlier value.
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {R"({ "x" : [ 1 , { } ] })", R"({"x":[1,{}]})"},
    };
    for (const auto& c : cases) {
        // Each value is wrapped as the metadata of an otherwise bare event, so input and output
        // differ only in the metadata text.
        const std::string input = R"({"event":"e","metadata":)" + c.input + "}";
        const std::string expected =
            R"({"event":"e","timestamp":null,"clientType":null,"surface":null,"version":null,"deviceId":null,"metadata":)" +
            c.expected + "}";
        EXPECT_EQ(round_trip<TelemetryEvent>(input), expected) << input;
    }
}

TEST(TelemetryEvent, MetadataNestsUpToTheReadersLimit) {
    // The event object is one level, so metadata may open 126 more.
    const auto nested = [](int depth) {
        // nested(n) gives n opening brackets followed by n closing brackets as the metadata value.
        return R"({"event":"e","metadata":)" + std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']') + "}";
    };
    // 126 arrays nested inside the event object is the deepest accepted.
    EXPECT_TRUE(deserialize_telemetry_event(nested(126)).ok());
    // The 127th bracket of metadata is byte 24 + 127 of the line.
    EXPECT_EQ(round_trip<TelemetryEvent>(nested(127)), "error: recursion limit exceeded at line 1 column 151");
    // A skipped key is checked for syntax only, however deep.
    const std::string skipped = R"({"event":"e","deep":)" + std::string(500, '[') + std::string(500, ']') + "}";
    EXPECT_TRUE(deserialize_telemetry_event(skipped).ok());
}

TEST(TelemetryEvent, SequenceFormNeedsAllSevenElements) {
    // Unlike the object form, the sequence needs all seven elements even when six are null. A null
    // first element fails because event is a required string.
    const Case cases[] = {
        {R"(["e","t","c","s","v","d",{"k":1}])",
         R"({"event":"e","timestamp":"t","clientType":"c","surface":"s","version":"v","deviceId":"d","metadata":{"k":1}})"},
        {R"(["a",null,null,null,null,null,null])", k_only_event},
        {R"(["e","t","c","s","v","d"])",
         "error: invalid length 6, expected struct TelemetryEvent with 7 elements at line 1 column 25"},
        {R"([])", "error: invalid length 0, expected struct TelemetryEvent with 7 elements at line 1 column 2"},
        {R"(["e",null,null,null,null,null,null,null])", "error: trailing characters at line 1 column 36"},
        {R"([null,null,null,null,null,null,null])", "error: invalid type: null, expected a string at line 1 column 5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<TelemetryEvent>(c.input), c.expected) << c.input;
    }
}

TEST(TelemetryEvent, ReadsIntoTheNamedMembers) {
    auto event = deserialize_telemetry_event(
        R"({"event":"e","timestamp":"t","clientType":"c","surface":"s","version":"v","deviceId":"d","metadata":[1]})");
    ASSERT_TRUE(event.ok()) << event.error().to_string();
    EXPECT_EQ(event->event, "e");
    EXPECT_EQ(event->timestamp, "t");
    EXPECT_EQ(event->client_type, "c");
    EXPECT_EQ(event->surface, "s");
    EXPECT_EQ(event->version, "v");
    EXPECT_EQ(event->device_id, "d");
    ASSERT_TRUE(event->metadata.has_value());
    // json::to_text renders the held value compactly, here the one-element array.
    EXPECT_EQ(json::to_text(*event->metadata), "[1]");

    auto bare = deserialize_telemetry_event(R"({"event":"e","metadata":null})");
    ASSERT_TRUE(bare.ok());
    // A null metadata leaves the optional empty rather than holding a JSON null value.
    EXPECT_FALSE(bare->metadata.has_value());
}

TEST(TelemetryEvent, WriterEscapesTextsAndAppends) {
    TelemetryEvent event;
    // The newline, the quote and the control byte 0x01 must be escaped, while the slash and the
    // non-ASCII é are written as they are.
    event.event = "line\nquote\"ctl\x01/é";
    event.device_id = "dev";
    event.metadata = json::Value::object();
    (*event.metadata)["z"] = "\t";
    // `out` starts non-empty to show that the writer appends after existing text instead of
    // replacing it.
    std::string out = "prefix:";
    serialize_telemetry_event(event, out);
    EXPECT_EQ(out,
              "prefix:{\"event\":\"line\\nquote\\\"ctl\\u0001/é\",\"timestamp\":null,\"clientType\":null,"
              "\"surface\":null,\"version\":null,\"deviceId\":\"dev\",\"metadata\":{\"z\":\"\\t\"}}");
}

// Matching is exact and case-sensitive, with no snake_case alias; the empty key is skipped as
// well.
TEST(TelemetryEvent, MatchesKeysExactly) {
    const struct {
        const char* key;
        TelemetryEventField field;
    } cases[] = {
        {"event", TelemetryEventField::event},
        {"timestamp", TelemetryEventField::timestamp},
        {"clientType", TelemetryEventField::client_type},
        {"surface", TelemetryEventField::surface},
        {"version", TelemetryEventField::version},
        {"deviceId", TelemetryEventField::device_id},
        {"metadata", TelemetryEventField::metadata},
        {"Event", TelemetryEventField::skipped},
        {"client_type", TelemetryEventField::skipped},
        {"source", TelemetryEventField::skipped},
        {"", TelemetryEventField::skipped},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match_telemetry_event_field(c.key), c.field) << c.key;
    }
}

}  // namespace
}  // namespace zorla::records
