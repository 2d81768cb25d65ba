/*
 * Checks the request-body parsers by reducing each result to one string: compact JSON on success,
 * or "error: " and the error text on failure. The first test pins the record each parser emits,
 * with its field order and null for every absent optional field. The second pins the error wording
 * with its line and column.
 */
#include "daemon/http/request_body.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/record.hpp"

namespace zorla::daemon::http {
namespace {

template <class T>
std::string outcome(const Result<T>& parsed) {
    // Turning both outcomes into one string lets each expectation compare successes and failures
    // the same way.
    if (!parsed.ok()) return "error: " + parsed.error().to_string();
    return json::to_compact(*parsed);
}

TEST(RequestBody, ParsersReadOneDocumentOfTheirRecord) {
    // The snake-case "agent_id" key is dropped rather than taken as agentId, so only "a" survives,
    // and the absent optional fields come back as null in a fixed order.
    EXPECT_EQ(outcome(parse_run_request_body(R"( {"prompt":"p","agent_id":"x","agentId":"a","extraArgs":[]} )")),
              R"({"prompt":"p","workspace":null,"agentId":"a","extraArgs":[],"harness":null,"channelId":null,)"
              R"("threadId":null})");
    EXPECT_EQ(outcome(parse_enqueue_request_body(R"({"prompt":"p","scheduledFor":"soon"})")),
              R"({"prompt":"p","workspace":null,"scheduledFor":"soon","channelId":null,"threadId":null})");
    // The email keeps its surrounding spaces, so this parser does no trimming.
    EXPECT_EQ(outcome(parse_login_request_body(R"({"email":" a@b "})")), R"({"email":" a@b "})");
    EXPECT_EQ(outcome(parse_channels_state_body("{}")), R"({"channels":[],"threads":[],"updatedAt":null})");
    // Metadata keys are emitted sorted: "b","a" in the input comes out as "a","b".
    EXPECT_EQ(outcome(parse_telemetry_event_body(R"({"event":"x","metadata":{"b":1,"a":2}})")),
              R"({"event":"x","timestamp":null,"clientType":null,"surface":null,"version":null,"deviceId":null,)"
              R"("metadata":{"a":2,"b":1}})");
    EXPECT_EQ(outcome(parse_json_value_body("\n[1, {\"token\": 2}]\n")), R"([1,{"token":2}])");
}

TEST(RequestBody, FailuresCarryTheBodyContext) {
    const std::string context = "error: parse JSON request body: ";
    EXPECT_EQ(outcome(parse_run_request_body("")), context + "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(outcome(parse_run_request_body("{}")), context + "missing field `prompt` at line 1 column 2");
    // Only one document is allowed. The 14-byte object and a space put the second '{' at column
    // 16.
    EXPECT_EQ(outcome(parse_enqueue_request_body(R"({"prompt":"p"} {})")),
              context + "trailing characters at line 1 column 16");
    EXPECT_EQ(outcome(parse_login_request_body(R"({"email":5})")),
              context + "invalid type: integer `5`, expected a string at line 1 column 10");
    EXPECT_EQ(outcome(parse_telemetry_event_body(R"({"metadata":{}})")),
              context + "missing field `event` at line 1 column 15");
    EXPECT_EQ(outcome(parse_json_value_body("{")), context + "EOF while parsing an object at line 1 column 1");
}

}  // namespace
}  // namespace zorla::daemon::http
