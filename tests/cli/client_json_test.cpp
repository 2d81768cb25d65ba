// The client reading rules, every message with its position, through the
// records the tool reads (as client-record-probe prints them), and the
// probe itself as a program.

#include "cli/client_json.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/channels.hpp"
#include "records/memory_index_messages.hpp"
#include "records/ownership.hpp"
#include "records/run_record.hpp"
#include "support/client_record_catalog.hpp"
#include "support/process.hpp"

namespace zorla::cli {
namespace {

using testing::client_probe_output;

// The records codec's kinds that the client rules do not have: a signed
// integer, a file path, kept and refused unknown keys.
static_assert(!ClientReadable<records::RunRecord>);
// If one of these record types ever became readable by the client rules, the build would fail here
// rather than when a test runs.
static_assert(!ClientReadable<records::Receipt>);
static_assert(!ClientReadable<records::ChannelRecord>);
static_assert(!ClientReadable<records::Request>);

// name labels a failure. record picks the probe's reader by name, and input is the raw text given
// to it. expected is the probe's printed line: the record rewritten as JSON with every field in
// order, or "error: " with the message and position.
struct Case {
    const char* name;
    const char* record;
    std::string input;
    std::string expected;
};

// Builds depth opening brackets and then depth closing ones, so nested_arrays(3) is "[[[]]]",
// three levels with nothing inside.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The table is a function-local static, built on first use and kept for the rest of the run.
const std::vector<Case>& rule_cases() {
    static const std::vector<Case> cases = {
        // The document.
        {"empty input", "lifecycle-response", "", "error: EOF while parsing a value at line 1 column 0"},
        {"blank input", "generic", " \n\t", "error: EOF while parsing a value at line 2 column 1"},
        {"line feed after", "lifecycle-response", "{\"success\":true,\"message\":\"m\"}\n",
         R"({"success":true,"message":"m"})"},
        {"crlf after", "lifecycle-response", "{\"success\":true,\"message\":\"m\"}\r\n",
         R"({"success":true,"message":"m"})"},
        {"byte order mark", "lifecycle-response", "\xEF\xBB\xBF{\"success\":true,\"message\":\"m\"}",
         "error: expected value at line 1 column 1"},
        {"trailing text", "lifecycle-response", R"({"success":true,"message":"m"} x)",
         "error: trailing characters at line 1 column 32"},
        {"second document", "generic", "{}\n{}", "error: trailing characters at line 2 column 1"},
        {"record as string", "lifecycle-response", R"("text")",
         R"(error: invalid type: string "text", expected struct LifecycleResponse at line 1 column 6)"},
        {"record as number", "status-response", "5",
         "error: invalid type: integer `5`, expected struct StatusResponse at line 1 column 1"},
        {"record as null", "tray-record", "null", "error: invalid type: null, expected struct TrayRecord at line 1 column 4"},

        // Syntax.
        {"eof in list", "generic", "[1,2", "error: EOF while parsing a list at line 1 column 4"},
        {"eof in object", "generic", R"({"a":1)", "error: EOF while parsing an object at line 1 column 6"},
        {"eof in string", "generic", R"({"a":"x)", "error: EOF while parsing a string at line 1 column 7"},
        {"eof at value", "generic", R"({"a":)", "error: EOF while parsing a value at line 1 column 5"},
        {"no colon", "generic", R"({"a" 1})", "error: expected `:` at line 1 column 6"},
        {"no list comma", "generic", "[1 2]", "error: expected `,` or `]` at line 1 column 4"},
        {"no object comma", "generic", R"({"a":1 "b":2})", "error: expected `,` or `}` at line 1 column 8"},
        {"bad word", "generic", "[nul]", "error: expected ident at line 1 column 5"},
        {"bad word in a field", "lifecycle-response", R"({"success":tru,"message":"m"})",
         "error: expected ident at line 1 column 15"},
        {"no value", "generic", R"({"a":x})", "error: expected value at line 1 column 6"},
        {"unknown escape", "generic", R"(["\x"])", "error: invalid escape at line 1 column 4"},
        {"short hex escape", "generic", R"(["\u12G4"])", "error: invalid escape at line 1 column 8"},
        {"leading zero", "generic", "[01]", "error: invalid number at line 1 column 3"},
        {"bare sign", "generic", "[-]", "error: invalid number at line 1 column 3"},
        {"point without digits", "generic", "[1.]", "error: invalid number at line 1 column 4"},
        {"exponent without digits", "generic", "[1e]", "error: invalid number at line 1 column 4"},
        {"too large for a double", "generic", "[1e400]", "error: number out of range at line 1 column 6"},
        {"raw control character", "generic", "[\"a\tb\"]",
         "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"key not a string", "generic", "{1:2}", "error: key must be a string at line 1 column 2"},
        {"lone trailing surrogate", "generic", R"(["\uDC00"])",
         "error: lone leading surrogate in hex escape at line 1 column 8"},
        {"unpaired leading surrogate", "generic", R"(["\uD800\u0041"])",
         "error: lone leading surrogate in hex escape at line 1 column 14"},
        {"leading surrogate alone", "generic", R"(["\uD800x"])",
         "error: unexpected end of hex escape at line 1 column 9"},
        {"trailing comma in list", "generic", "[1,]", "error: trailing comma at line 1 column 4"},
        {"trailing comma in object", "generic", R"({"a":1,})", "error: trailing comma at line 1 column 8"},
        {"escapes decoded", "generic", R"(["\uD83D\uDE00","\/\b\f\n\r\t\"\\"])",
         "[\"\xF0\x9F\x98\x80\",\"/\\b\\f\\n\\r\\t\\\"\\\\\"]"},

        // Nesting: every level counts, the outermost included; a skipped
        // value uses none.
        {"127 levels", "generic", nested_arrays(127), nested_arrays(127)},
        {"128 levels", "generic", nested_arrays(128), "error: recursion limit exceeded at line 1 column 128"},
        {"deep unknown value", "lifecycle-response",
         R"({"success":true,"message":"m","x":)" + nested_arrays(1000) + "}", R"({"success":true,"message":"m"})"},
        {"broken unknown value", "lifecycle-response", R"({"success":true,"message":"m","x":[1,{"a"}]})",
         "error: expected `:` at line 1 column 42"},

        // Keys.
        {"escaped key", "lifecycle-response", R"({"succ\u0065ss":true,"message":"m"})",
         R"({"success":true,"message":"m"})"},
        {"other letter case", "lifecycle-response", R"({"Success":true,"message":"m"})",
         "error: missing field `success` at line 1 column 30"},
        {"first missing in order", "status-response", "{}", "error: missing field `success` at line 1 column 2"},
        {"repeated field", "lifecycle-response", R"({"success":true,"success":true,"message":"m"})",
         "error: duplicate field `success` at line 1 column 25"},
        {"repeated null field", "web-shutdown-response", R"({"data":null,"data":null})",
         "error: duplicate field `data` at line 1 column 19"},
        {"error before missing field", "lifecycle-response", R"({"success":true,"x":[})",
         "error: expected value at line 1 column 22"},

        // Presence.
        {"required null", "lifecycle-response", R"({"success":true,"message":null})",
         "error: invalid type: null, expected a string at line 1 column 30"},
        {"optional null", "device-auth-poll-response", R"({"status":null,"user":{"email":""}})",
         R"({"success":null,"status":null,"token":null,"user":{"name":null,"email":""},"error":null,"message":null})"},
        {"defaulted missing", "live-status-member", R"({"id":"a","name":"b","status":"s"})",
         R"({"id":"a","name":"b","role":null,"status":"s","working":false,"queuedJobs":0,"scheduledJobs":0,"lastActivityAt":null})"},
        {"defaulted null", "live-status-member", R"({"id":"a","name":"b","status":"s","working":null})",
         "error: invalid type: null, expected a boolean at line 1 column 48"},
        {"defaulted list null", "status-response", R"({"members":null})",
         "error: invalid type: null, expected a sequence at line 1 column 15"},

        // The array form.
        {"array form", "lifecycle-response", R"([true,"m"])", R"({"success":true,"message":"m"})"},
        {"array too short", "lifecycle-response", "[true]",
         "error: invalid length 1, expected struct LifecycleResponse with 2 elements at line 1 column 6"},
        {"array empty, one field", "web-shutdown-response", "[]",
         "error: invalid length 0, expected struct WebShutdownResponse with 1 element at line 1 column 2"},
        {"array optional by null", "web-shutdown-response", "[null]", R"({"data":null})"},
        {"defaulted tail then missing", "live-status-member", R"(["a","b",null,"s"])",
         "error: invalid length 7, expected struct LiveStatusMember with 8 elements at line 1 column 18"},
        {"array too long", "lifecycle-response", R"([true,"m","x"])", "error: trailing characters at line 1 column 11"},
        {"array trailing comma", "lifecycle-response", R"([true,"m",])", "error: trailing comma at line 1 column 11"},
        {"array element of wrong kind", "lifecycle-response", R"(["ok"])",
         R"(error: invalid type: string "ok", expected a boolean at line 1 column 5)"},

        // Kinds and numbers.
        {"boolean as integer", "lifecycle-response", R"({"success":1,"message":"m"})",
         "error: invalid type: integer `1`, expected a boolean at line 1 column 12"},
        {"text as number", "lifecycle-response", R"({"success":true,"message":2.5})",
         "error: invalid type: floating point `2.5`, expected a string at line 1 column 29"},
        {"count as string", "web-shutdown-data", R"({"stoppedRuns":"2"})",
         R"(error: invalid type: string "2", expected usize at line 1 column 18)"},
        {"count negative", "web-shutdown-data", R"({"stoppedRuns":-1})",
         "error: invalid value: integer `-1`, expected usize at line 1 column 17"},
        {"count 3.0", "web-shutdown-data", R"({"stoppedRuns":3.0})",
         "error: invalid type: floating point `3.0`, expected usize at line 1 column 18"},
        {"count 1e2", "web-shutdown-data", R"({"stoppedRuns":1e2})",
         "error: invalid type: floating point `100.0`, expected usize at line 1 column 18"},
        {"count -0", "web-shutdown-data", R"({"stoppedRuns":-0})",
         "error: invalid type: floating point `-0.0`, expected usize at line 1 column 17"},
        {"count 0", "web-shutdown-data", R"({"stoppedRuns":0})", R"({"stoppedRuns":0})"},
        {"count largest", "web-shutdown-data", R"({"stoppedRuns":18446744073709551615})",
         R"({"stoppedRuns":18446744073709551615})"},
        {"count past 64 bits", "web-shutdown-data", R"({"stoppedRuns":18446744073709551616})",
         "error: invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 35"},
        {"u8 above range", "broker-control", R"({"version":256,"brokerId":"b","token":"t"})",
         "error: invalid value: integer `256`, expected u8 at line 1 column 14"},
        {"u16 above range", "tray-record", R"({"pid":1,"host":"h","daemonPort":65536,"openUrl":"u","startedAt":"s"})",
         "error: invalid value: integer `65536`, expected u16 at line 1 column 38"},
        {"u32 above range", "tray-record", R"({"pid":4294967296})",
         "error: invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
        {"u64 as 1e2", "device-auth-init-response", R"({"interval":1e2})",
         "error: invalid type: floating point `100.0`, expected u64 at line 1 column 15"},
        {"f64 takes -0", "work-metrics", "[1,2,3,4,5,6,7,8,9,10,11,12,-0]",
         R"({"queueDepth":1,"queuedJobs":2,"scheduledJobs":3,"activeWork":4,"onlineMembers":5,"workingAgents":6,)"
         R"("totalRuns":7,"runningRuns":8,"completedRuns":9,"failedRuns":10,"rejectedRuns":11,"queueVolume":12,)"
         R"("failureRate":-0.0})"},
        {"f64 as text", "work-metrics", R"({"failureRate":"x"})",
         R"(error: invalid type: string "x", expected f64 at line 1 column 18)"},
        {"generic numbers", "generic",
         R"({"z":3.0,"y":1e2,"x":-0,"w":18446744073709551616,"v":-9223372036854775808,"u":18446744073709551615})",
         R"({"u":18446744073709551615,"v":-9223372036854775808,"w":1.8446744073709552e19,"x":-0.0,"y":100.0,"z":3.0})"},

        // Maps and generic objects: key byte order, the last repeated key wins.
        {"count map repeated key", "telemetry-metrics",
         R"({"totalEvents":6,"eventCounts":{"b":1,"a":2,"b":3},"clientTypeCounts":{"a":1,"B":2,"":0},)"
         R"("surfaceCounts":{},"queueCreated":0,"queueStarted":0,"queueCompleted":0,"queueFailed":0,"errors":0})",
         R"({"totalEvents":6,"eventCounts":{"a":2,"b":3},"clientTypeCounts":{"":0,"B":2,"a":1},"surfaceCounts":{},)"
         R"("queueCreated":0,"queueStarted":0,"queueCompleted":0,"queueFailed":0,"errors":0,"lastEventAt":null})"},
        {"count map value", "telemetry-metrics", R"({"totalEvents":1,"eventCounts":{"x":1.5}})",
         "error: invalid type: floating point `1.5`, expected usize at line 1 column 39"},
        {"count map null", "telemetry-metrics", R"({"totalEvents":1,"eventCounts":null})",
         "error: invalid type: null, expected a map at line 1 column 35"},
        {"generic key bytes", "generic", R"({"\u00e9":1,"z":2,"Z":3})", "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1}"},
        {"generic repeated key", "generic", R"({"b":1,"ab":{"y":1,"x":2},"a":[3],"b":4})",
         R"({"a":[3],"ab":{"x":2,"y":1},"b":4})"},
    };
    // Callers get a reference to the static table; nothing copies it.
    return cases;
}

// Every table case goes through the probe's reader for its record, and the case name is streamed
// on a mismatch.
TEST(ClientRules, EveryMessageWithItsPosition) {
    for (const Case& c : rule_cases()) {
        EXPECT_EQ(client_probe_output(c.record, c.input), c.expected) << c.name;
    }
}

// The generic reader accepts surrounding spaces and prints keys in byte order with numbers kept as
// written. Its error text has no "error: " prefix, so that prefix comes from the probe's output.
// In "{} {}" the second brace is character 4, hence column 4.
TEST(ClientRules, GenericValueReaderKeepsTheDocumentRules) {
    auto value = parse_json_value(R"( {"b":[1,-2,0.5],"a":null} )");
    ASSERT_TRUE(value.ok()) << value.error().to_string();
    EXPECT_EQ(json::to_text(*value), R"({"a":null,"b":[1,-2,0.5]})");
    EXPECT_EQ(parse_json_value("{} {}").error().to_string(), "trailing characters at line 1 column 4");
}

// The probe as a program, as the tests of later commands will drive it.
TEST(ClientRecordProbe, ReadsStandardInputAndExitsByTheOutcome) {
    // This runs the built probe program itself, feeding the text on standard input, rather than
    // calling client_probe_output.
    const std::string probe = testing::program_path("client-record-probe");
    // A reading error goes to standard output with a line feed, sets exit code 1 and leaves
    // standard error empty. The error sits at column 16, the closing brace of {"success":true}.
    const auto missing = testing::run_program({probe, "lifecycle-response"}, R"({"success":true})");
    EXPECT_EQ(missing.out, "error: missing field `message` at line 1 column 16\n");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "");

    // A record that reads is printed back followed by a line feed, with exit code 0.
    const auto read = testing::run_program({probe, "web-shutdown-response"}, R"({"data":{"stoppedRuns":3}})");
    EXPECT_EQ(read.out, "{\"data\":{\"stoppedRuns\":3}}\n");
    EXPECT_EQ(read.exit_code, 0);

    // The readers take text: bytes that are not UTF-8 never reach them.
    const auto binary = testing::run_program({probe, "generic"}, "[\"\xFF\"]");
    EXPECT_EQ(binary.out, "error: stream did not contain valid UTF-8\n");
    EXPECT_EQ(binary.exit_code, 1);
}

// The help lists each catalog name on its own line with a two-space indent. Usage faults exit with
// 2, kept apart from a reading error's 1.
TEST(ClientRecordProbe, HelpListsEveryRecordAndUsageErrorsExitTwo) {
    const std::string probe = testing::program_path("client-record-probe");
    const auto help = testing::run_program({probe, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const auto& entry : testing::client_record_catalog()) {
        EXPECT_NE(help.out.find("  " + std::string(entry.name) + "\n"), std::string::npos) << entry.name;
    }
    // An unknown record name prints nothing on standard output and names the record on standard
    // error.
    const auto unknown = testing::run_program({probe, "no-such-record"}, "{}");
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "client-record-probe: unknown record no-such-record (see --help)\n");
    // Running with no record name, and running with a second argument after a valid name, both
    // count as usage faults and exit with 2.
    EXPECT_EQ(testing::run_program({probe}).exit_code, 2);
    EXPECT_EQ(testing::run_program({probe, "tray-record", "extra"}).exit_code, 2);
}

}  // namespace
}  // namespace zorla::cli
