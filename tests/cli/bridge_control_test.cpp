// The web bridge's control file and shutdown answer as the tool reads them.

#include "cli/bridge_control.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/client_record_catalog.hpp"

namespace zorla::cli {
namespace {

using testing::client_probe_output;

// Each case hands its text to the probe's broker-control reader and compares the printed line. A
// record that reads comes back with its three fields in order and any unknown key, however deeply
// nested, dropped. A refusal comes back as "error: " followed by the message and its position.
TEST(BrokerControlRecord, Rules) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // A missing field is reported at the column of the closing brace. The second case is 28
    // characters long, so it reports column 28, and "{}" reports column 2.
    const std::vector<Case> cases = {
        {R"({"version":1,"brokerId":"b","token":"t","extra":[{"a":[1,{}]},null]})",
         R"({"version":1,"brokerId":"b","token":"t"})"},
        {R"({"brokerId":"b","token":"t"})", "error: missing field `version` at line 1 column 28"},
        {R"({"version":1,"token":"t"})", "error: missing field `brokerId` at line 1 column 25"},
        {"{}", "error: missing field `version` at line 1 column 2"},
        {R"({"version":-1})", "error: invalid value: integer `-1`, expected u8 at line 1 column 13"},
        {R"({"version":1.0})", "error: invalid type: floating point `1.0`, expected u8 at line 1 column 14"},
        {R"({"version":null})", "error: invalid type: null, expected u8 at line 1 column 15"},
        // Version 0 and empty texts read; the stop sequence refuses them.
        {R"({"version":0,"brokerId":"","token":""})", R"({"version":0,"brokerId":"","token":""})"},
        {R"({"version":1,"version":1})", "error: duplicate field `version` at line 1 column 22"},
        {R"([1,"b","t"])", R"({"version":1,"brokerId":"b","token":"t"})"},
        {R"([1,"b"])", "error: invalid length 2, expected struct BrokerControl with 3 elements at line 1 column 7"},
        {R"([1,"b","t",4])", "error: trailing characters at line 1 column 12"},
    };
    // On a mismatch the input is streamed after the failure, so the failing case can be told apart
    // from the others.
    for (const Case& c : cases) EXPECT_EQ(client_probe_output("broker-control", c.input), c.expected) << c.input;

    // The reader accepts the trailing line feed and keeps the 64-character token whole.
    auto control = parse_broker_control_json("{\"version\":1,\"brokerId\":\"broker-1\",\"token\":\"" +
                                             std::string(64, 'a') + "\"}\n");
    ASSERT_TRUE(control.ok()) << control.error().to_string();
    EXPECT_EQ(control->version, 1);
    EXPECT_EQ(control->broker_id, "broker-1");
    EXPECT_EQ(control->token, std::string(64, 'a'));
}

// An absent data field, a null one, the one-element array form [null], and an unknown success key
// next to a null data all leave data empty.
TEST(WebShutdownReply, DataIsOptionalAndWholeWhenPresent) {
    for (const char* no_data : {"{}", R"({"data":null})", "[null]", R"({"success":true,"data":null})"}) {
        auto reply = parse_web_shutdown_response_json(no_data);
        ASSERT_TRUE(reply.ok()) << no_data << ": " << reply.error().to_string();
        EXPECT_FALSE(reply->data.has_value()) << no_data;
    }
    auto stopped = parse_web_shutdown_response_json(R"({"data":{"stoppedRuns":3}})");
    ASSERT_TRUE(stopped.ok()) << stopped.error().to_string();
    ASSERT_TRUE(stopped->data.has_value());
    EXPECT_EQ(stopped->data->stopped_runs, 3u);

    // A data object that is present must be complete. An empty one is refused at its closing
    // brace, column 10, and is not treated as absent.
    EXPECT_EQ(client_probe_output("web-shutdown-response", R"({"data":{}})"),
              "error: missing field `stoppedRuns` at line 1 column 10");
    // The count is unsigned and integral, so 1.5 is refused with its column, just as the bridge
    // record refuses a fractional version.
    EXPECT_EQ(client_probe_output("web-shutdown-response", R"({"data":{"stoppedRuns":1.5}})"),
              "error: invalid type: floating point `1.5`, expected usize at line 1 column 26");
}

}  // namespace
}  // namespace zorla::cli
