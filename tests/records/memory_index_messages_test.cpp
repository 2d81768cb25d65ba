/*
 * Tests how memory-index messages are read and written: requests parsed from one JSON line,
 * manifests parsed and written back, and search hits turned into JSON. Each table-driven case goes
 * through a helper that returns either the parsed value written compact or "error: " followed by
 * the parse error, so successes and failures compare as plain strings. The expected strings pin
 * down several behaviours: the fixed key order on write, the defaults for absent keys, the exact
 * error wording with line and column, and both the object and the sequence (array) form of each
 * record.
 */
#include "records/memory_index_messages.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zorla::records {
namespace {

// One table row: the text given to the reader, and the exact string the helper must return, either
// compact JSON or "error: " plus the message.
struct Case {
    const char* input;
    const char* expected;
};

/// A request as read, written back compact with every field (the request
/// has no writer of its own; the shared writer shows what was read).
std::string request(std::string_view line) {
    auto value = deserialize_memory_request(line);
    // A failure becomes the error's own text, with its line and column, so error cases are checked
    // the same way as successes.
    if (!value.ok()) return "error: " + value.error().to_string();
    return json::to_compact(*value);
}

// Reads a manifest and writes it back through the shared document writer in compact style. Writing
// starts into an empty string, so the result is exactly one document.
std::string manifest(std::string_view document) {
    auto value = deserialize_memory_manifest(document);
    if (!value.ok()) return "error: " + value.error().to_string();
    std::string out;
    json::write_document(out, *value, json::Style::compact);
    return out;
}

// Written form of a request that gives only op "status": id null, empty documents, query and
// allowedIds, and limit 20, in the writer's field order.
constexpr const char* k_defaults = R"({"id":null,"op":"status","documents":[],"query":"","allowedIds":[],"limit":20})";

TEST(Request, MissingKeysTakeTheirDefaults) {
    // Only op is required; its absence is reported at the closing brace, e.g. column 8 for
    // {"id":1}. Surrounding spaces and a trailing CRLF are accepted, and keys given in any order
    // come back in the fixed order. Repeated and empty ids in allowedIds are kept, a limit of 0 or
    // the u64 maximum passes, an empty op is accepted, a document's unknown "tags" key is dropped,
    // and a two-element array reads as a document.
    const Case cases[] = {
        {R"({"op":"status"})", k_defaults},
        {" {\"op\":\"status\"}\r\n", k_defaults},
        {R"({"limit":20,"op":"status","id":null})", k_defaults},
        {R"({"id":7,"op":"search","query":"q","allowedIds":["a","a",""],"limit":0})",
         R"({"id":7,"op":"search","documents":[],"query":"q","allowedIds":["a","a",""],"limit":0})"},
        {R"({"op":"sync","documents":[{"id":"m1","text":"x","tags":[1]},["m2","y"]],"limit":18446744073709551615})",
         R"({"id":null,"op":"sync","documents":[{"id":"m1","text":"x"},{"id":"m2","text":"y"}],"query":"","allowedIds":[],"limit":18446744073709551615})"},
        {R"({"op":""})", R"({"id":null,"op":"","documents":[],"query":"","allowedIds":[],"limit":20})"},
        {R"({"id":1})", "error: missing field `op` at line 1 column 8"},
        {"{}", "error: missing field `op` at line 1 column 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request(c.input), c.expected) << c.input;
    }
}

// id keeps any JSON value. Only the written prefix through op is compared, because the rest are
// defaults. Object keys inside id come back sorted (b,a becomes a,b), and a key repeated inside id
// keeps its last value instead of being refused as a duplicate field.
TEST(Request, IdKeepsAnyJsonValue) {
    const Case cases[] = {
        {R"({"id":-12,"op":"s"})", R"({"id":-12,"op":"s",)"},
        {R"({"id":1.5,"op":"s"})", R"({"id":1.5,"op":"s",)"},
        {R"({"id":"r-1","op":"s"})", R"({"id":"r-1","op":"s",)"},
        {R"({"id":true,"op":"s"})", R"({"id":true,"op":"s",)"},
        {R"({"id":null,"op":"s"})", R"({"id":null,"op":"s",)"},
        {R"({"id":[3,{"b":1,"a":2}],"op":"s"})", R"({"id":[3,{"a":2,"b":1}],"op":"s",)"},
        {R"({"id":{"k":{"k":[]},"k":0},"op":"s"})", R"({"id":{"k":0},"op":"s",)"},
    };
    for (const auto& c : cases) {
        // The output is cut to the expected prefix's length, so the defaulted tail after op is
        // ignored.
        EXPECT_EQ(request(c.input).substr(0, std::string_view(c.expected).size()), c.expected) << c.input;
    }
}

TEST(Request, RefusesUnknownKeysWrongTypesAndRepeats) {
    // Key names must match exactly, so "Op" and "allowed_ids" are unknown and the error lists the
    // six accepted names. limit must be a non-negative integer, and null is refused for every
    // typed field. A document needs both id and text. Repeated top-level keys, text after the
    // document, empty input and a bare string are errors too. Each column points at the character
    // that ends the offending token.
    const Case cases[] = {
        {R"({"id":1,"op":"search","documents":[],"query":"q","allowedIds":[],"limit":5,"extra":0})",
         "error: unknown field `extra`, expected one of `id`, `op`, `documents`, `query`, `allowedIds`, `limit` at line 1 column 82"},
        {R"({"Op":"sync"})",
         "error: unknown field `Op`, expected one of `id`, `op`, `documents`, `query`, `allowedIds`, `limit` at line 1 column 5"},
        {R"({"op":"sync","allowed_ids":[]})",
         "error: unknown field `allowed_ids`, expected one of `id`, `op`, `documents`, `query`, `allowedIds`, `limit` at line 1 column 26"},
        {R"({"op":"s","limit":-1})", "error: invalid value: integer `-1`, expected u64 at line 1 column 20"},
        {R"({"op":"s","limit":2.5})", "error: invalid type: floating point `2.5`, expected u64 at line 1 column 21"},
        {R"({"op":"s","limit":null})", "error: invalid type: null, expected u64 at line 1 column 22"},
        {R"({"op":"s","limit":"5"})", "error: invalid type: string \"5\", expected u64 at line 1 column 21"},
        {R"({"op":"s","query":null})", "error: invalid type: null, expected a string at line 1 column 22"},
        {R"({"op":null})", "error: invalid type: null, expected a string at line 1 column 10"},
        {R"({"op":"s","documents":null})", "error: invalid type: null, expected a sequence at line 1 column 26"},
        {R"({"op":"s","allowedIds":[1]})", "error: invalid type: integer `1`, expected a string at line 1 column 25"},
        {R"({"op":"s","documents":[{"id":"m1"}]})", "error: missing field `text` at line 1 column 34"},
        {R"({"op":"s","documents":[["m1"]]})",
         "error: invalid length 1, expected struct Document with 2 elements at line 1 column 29"},
        {R"({"op":"s","documents":["m1"]})",
         "error: invalid type: string \"m1\", expected struct Document at line 1 column 27"},
        {R"({"op":"a","op":"b"})", "error: duplicate field `op` at line 1 column 14"},
        {R"({"id":null,"op":"a","id":null})", "error: duplicate field `id` at line 1 column 24"},
        {R"({"op":"s"} {"op":"s"})", "error: trailing characters at line 1 column 12"},
        {"", "error: EOF while parsing a value at line 1 column 0"},
        {"\"sync\"", "error: invalid type: string \"sync\", expected struct Request at line 1 column 6"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request(c.input), c.expected) << c.input;
    }
}

TEST(Request, SequenceFormDefaultsEveryFieldAfterOp) {
    // In sequence form, elements after op may be left off and take their defaults, but [1] fails
    // as too short. More than six elements count as trailing characters. A null in the query slot
    // is a type error, not a default.
    const Case cases[] = {
        {R"([1,"sync"])", R"({"id":1,"op":"sync","documents":[],"query":"","allowedIds":[],"limit":20})"},
        {R"([null,"search",[],"q",["a"],3])",
         R"({"id":null,"op":"search","documents":[],"query":"q","allowedIds":["a"],"limit":3})"},
        {R"([null,"search",[["m","t"]],"q"])",
         R"({"id":null,"op":"search","documents":[{"id":"m","text":"t"}],"query":"q","allowedIds":[],"limit":20})"},
        {R"([1])", "error: invalid length 1, expected struct Request with 6 elements at line 1 column 3"},
        {"[]", "error: invalid length 1, expected struct Request with 6 elements at line 1 column 2"},
        {R"([1,"s",[],"q",[],5,6])", "error: trailing characters at line 1 column 20"},
        {R"([1,"s",[],null])", "error: invalid type: null, expected a string at line 1 column 14"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request(c.input), c.expected) << c.input;
    }
}

TEST(Manifest, ReadsBothFormsAndWritesCompactInFieldOrder) {
    const Case cases[] = {
        {R"({"documents":[{"text":"t","id":"m","score":1}],"indexSha256":"ab","fingerprint":"f","bitWidth":4,"dimensions":256,"encoder":"e","version":255,"built":{"at":[1]}})",
         R"({"version":255,"encoder":"e","dimensions":256,"bitWidth":4,"fingerprint":"f","indexSha256":"ab","documents":[{"id":"m","text":"t"}]})"},
        {R"([1,"e",18446744073709551615,0,"f","s",[]])",
         R"({"version":1,"encoder":"e","dimensions":18446744073709551615,"bitWidth":0,"fingerprint":"f","indexSha256":"s","documents":[]})"},
        {R"({"version":256})", "error: invalid value: integer `256`, expected u8 at line 1 column 14"},
        {R"({"version":-1})", "error: invalid value: integer `-1`, expected u8 at line 1 column 13"},
        {R"({"version":1.0})", "error: invalid type: floating point `1.0`, expected u8 at line 1 column 14"},
        {R"({"version":1,"encoder":"e","dimensions":2,"bitWidth":-4})",
         "error: invalid value: integer `-4`, expected u64 at line 1 column 55"},
        {R"({"version":1,"encoder":"e","dimensions":2e2})",
         "error: invalid type: floating point `200.0`, expected u64 at line 1 column 43"},
        {R"({"version":1,"encoder":"e","dimensions":2,"bitWidth":4,"fingerprint":"f","indexSha256":"s"})",
         "error: missing field `documents` at line 1 column 91"},
        {R"({"documents":[]})", "error: missing field `version` at line 1 column 16"},
        {R"({"version":1,"encoder":"e","dimensions":2,"bitWidth":4,"fingerprint":"f","indexSha256":"s","documents":[{"id":"m"}]})",
         "error: missing field `text` at line 1 column 114"},
        {R"({"version":1,"version":1})", "error: duplicate field `version` at line 1 column 22"},
        {R"([1,"e",2,4,"f","s"])", "error: invalid length 6, expected struct Manifest with 7 elements at line 1 column 19"},
        {"{\"version\":1,\n\"encoder\":7}", "error: invalid type: integer `7`, expected a string at line 2 column 11"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(manifest(c.input), c.expected) << c.input;
    }
}

TEST(Manifest, WriterEscapesAndAppends) {
    // A manifest built in code writes zeros and empty strings for its unset fields.
    Manifest value;
    value.version = 1;
    value.encoder = "enc";
    value.documents.push_back(Document{"a/b", "line\n\"q\"\x01 é"});
    std::string out = "prefix:";
    json::write_document(out, value, json::Style::compact);
    EXPECT_EQ(out,
              "prefix:{\"version\":1,\"encoder\":\"enc\",\"dimensions\":0,\"bitWidth\":0,\"fingerprint\":\"\","
              "\"indexSha256\":\"\",\"documents\":[{\"id\":\"a/b\",\"text\":\"line\\n\\\"q\\\"\\u0001 é\"}]}");
}

TEST(MemorySearchHit, ScoresAreWidenedDoublesAndNonFiniteIsNull) {
    // Each float score is widened to double before writing, so 0.1F prints as 0.10000000149011612
    // and float max prints as 3.4028234663852886e38. Whole values keep ".0", and NaN and both
    // infinities become null. Hits stay in the given order, not sorted by score or id.
    const std::vector<MemorySearchHit> hits = {
        {"b", 0.5F},
        {"a", 0.1F},
        {"c", -2.0F},
        {"d", 0.0F},
        {"n", std::numeric_limits<float>::quiet_NaN()},
        {"i", std::numeric_limits<float>::infinity()},
        {"j", -std::numeric_limits<float>::infinity()},
        {"m", std::numeric_limits<float>::max()},
    };
    const std::string expected =
        R"([{"id":"b","score":0.5},{"id":"a","score":0.10000000149011612},{"id":"c","score":-2.0},)"
        R"({"id":"d","score":0.0},{"id":"n","score":null},{"id":"i","score":null},{"id":"j","score":null},)"
        R"({"id":"m","score":3.4028234663852886e38}])";

    const json::Value value = search_hits_to_json(hits);
    // search_hits_to_json and write_document on the same vector must produce the same text.
    EXPECT_EQ(json::to_text(value), expected);
    std::string written;
    json::write_document(written, hits, json::Style::compact);
    EXPECT_EQ(written, expected);

    // The value holds the widened float itself, not a rounded decimal.
    ASSERT_TRUE(value[1]["score"].is_number_float());
    // Comparing against static_cast<double>(0.1F) checks the exact widened bits, which a decimal
    // literal 0.1 would not match.
    EXPECT_EQ(value[1]["score"].get<double>(), static_cast<double>(0.1F));
    EXPECT_TRUE(value[4]["score"].is_null());
}

TEST(MemorySearchHit, NoHitsIsAnEmptyList) {
    // An empty vector gives "[]" on both paths, not null.
    EXPECT_EQ(json::to_text(search_hits_to_json({})), "[]");
    std::string written;
    json::write_document(written, std::vector<MemorySearchHit>{}, json::Style::compact);
    EXPECT_EQ(written, "[]");
}

}  // namespace
}  // namespace zorla::records
