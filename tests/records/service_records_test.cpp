/*
 * Checks reading and writing of DaemonRecord and WebServerRecord through round_trip against exact
 * output or error text. DaemonRecord takes an object or a seven-element sequence. It bounds pid to
 * u32 and port to u16, refuses floating point ports, and skips unknown keys such as version.
 * WebServerRecord is checked for a missing dev key and for a sequence that is too short.
 */
#include "records/service_records.hpp"

#include <gtest/gtest.h>

#include "support/record_testing.hpp"

namespace zorla::records {
namespace {

using testing::round_trip;

// Pointers to literals are enough here, because no expected text is built at run time.
struct Case {
    const char* input;
    const char* expected;
};

TEST(DaemonRecord, ReadsAndWritesCompact) {
    // The third row gives keys in reverse order plus the unknown key version. Its written text
    // returns to declaration order without that key, and 4294967295 and 65535 are accepted as the
    // largest pid and port. Sequences must have exactly seven elements: six is too short and eight
    // leaves trailing characters.
    const Case cases[] = {
        {R"({"pid":1})", "error: missing field `host` at line 1 column 9"},
        {R"([1,"h",2,"u",true,"s",null])",
         R"({"pid":1,"host":"h","port":2,"url":"u","acceptingWork":true,"startedAt":"s","drainRequestedAt":null})"},
        {R"({"startedAt":"s","drainRequestedAt":"d","acceptingWork":false,"url":"u","port":65535,"host":"h","pid":4294967295,"version":3})",
         R"({"pid":4294967295,"host":"h","port":65535,"url":"u","acceptingWork":false,"startedAt":"s","drainRequestedAt":"d"})"},
        {R"({"pid":1,"host":"h","port":2,"url":"u","startedAt":"s"})",
         "error: missing field `acceptingWork` at line 1 column 55"},
        {R"({"pid":1,"host":"h","port":65536})", "error: invalid value: integer `65536`, expected u16 at line 1 column 32"},
        {R"({"pid":1,"host":"h","port":-1})", "error: invalid value: integer `-1`, expected u16 at line 1 column 29"},
        {R"({"pid":1,"host":"h","port":19821.0})",
         "error: invalid type: floating point `19821.0`, expected u16 at line 1 column 34"},
        {R"({"pid":4294967296})", "error: invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
        {R"({"drainRequestedAt":null,"drainRequestedAt":null})",
         "error: duplicate field `drainRequestedAt` at line 1 column 43"},
        {R"([1,"h",2,"u",true,"s"])", "error: invalid length 6, expected struct DaemonRecord with 7 elements at line 1 column 22"},
        {R"([1,"h",2,"u",true,"s",null,null])", "error: trailing characters at line 1 column 28"},
        {R"(true)", "error: invalid type: boolean `true`, expected struct DaemonRecord at line 1 column 4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<DaemonRecord>(c.input), c.expected) << c.input;
    }
}

TEST(DaemonRecord, PrettyFormIsOneLevelDeep) {
    // No DaemonRecord member nests, so the pretty style gives one line per member at a single
    // two-space indent.
    EXPECT_EQ(round_trip<DaemonRecord>(R"([1,"h",2,"u",true,"s",null])", json::Style::pretty),
              "{\n"
              "  \"pid\": 1,\n"
              "  \"host\": \"h\",\n"
              "  \"port\": 2,\n"
              "  \"url\": \"u\",\n"
              "  \"acceptingWork\": true,\n"
              "  \"startedAt\": \"s\",\n"
              "  \"drainRequestedAt\": null\n"
              "}");
}

// The first row lacks only dev, so the error names dev at the closing brace. A six-element
// sequence is likewise one short of seven members.
TEST(WebServerRecord, EveryFieldIsRequired) {
    const Case cases[] = {
        {R"({"pid":7,"host":"127.0.0.1","port":19822,"url":"http://127.0.0.1:19822","serverPath":"/x/server.mjs","startedAt":"unix-ms:1"})",
         "error: missing field `dev` at line 1 column 125"},
        {R"({"pid":7,"host":"h","port":1,"url":"u","serverPath":"p","dev":false,"startedAt":"t"})",
         R"({"pid":7,"host":"h","port":1,"url":"u","serverPath":"p","dev":false,"startedAt":"t"})"},
        {R"([7,"h",1,"u","p",true])", "error: invalid length 6, expected struct WebServerRecord with 7 elements at line 1 column 22"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<WebServerRecord>(c.input), c.expected) << c.input;
    }
}

}  // namespace
}  // namespace zorla::records
