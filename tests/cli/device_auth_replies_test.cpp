// The sign-in service's device-flow answers as the tool reads them.

#include "cli/device_auth_replies.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/client_record_catalog.hpp"

namespace zorla::cli {
namespace {

using testing::client_probe_output;

// An empty object parses, because every member is optional and none is set.
TEST(DeviceAuthReplies, EveryMemberIsOptional) {
    auto empty = parse_device_auth_init_response_json("{}");
    ASSERT_TRUE(empty.ok()) << empty.error().to_string();
    EXPECT_FALSE(empty->success || empty->schema_version || empty->device_code || empty->user_code ||
                 empty->verification_uri || empty->verification_uri_complete || empty->expires_in ||
                 empty->interval || empty->error || empty->message);

    // Values are kept as sent: the device code keeps its spaces and an interval of 0 is accepted.
    auto init = parse_device_auth_init_response_json(
        R"({"success":true,"schemaVersion":2,"deviceCode":" d ","userCode":"AB-CD","verificationUri":"https://v",)"
        R"("verificationUriComplete":null,"expiresIn":300,"interval":0,"error":{"code":"x","message":""},"message":"m"})");
    ASSERT_TRUE(init.ok()) << init.error().to_string();
    EXPECT_EQ(init->success, true);
    EXPECT_EQ(init->schema_version, 2);
    EXPECT_EQ(init->device_code, " d ");
    // A null complete URI reads as absent, the same as a missing member.
    EXPECT_FALSE(init->verification_uri_complete.has_value());
    EXPECT_EQ(init->interval, 0u);
    // The error member holds a raw JSON value and prints back in compact form.
    EXPECT_EQ(json::to_text(*init->error), R"({"code":"x","message":""})");

    auto poll = parse_device_auth_poll_response_json(
        R"({"status":"authorized","token":"t","user":{"email":"a@b","id":7}})");
    ASSERT_TRUE(poll.ok()) << poll.error().to_string();
    EXPECT_EQ(poll->status, "authorized");
    ASSERT_TRUE(poll->user.has_value());
    EXPECT_EQ(poll->user->email, "a@b");
    // An absent member inside the nested user object stays empty rather than failing the reply.
    EXPECT_FALSE(poll->user->name.has_value());
}

TEST(DeviceAuthReplies, ErrorIsAnyValue) {
    struct Case {
        std::string error;
        std::string held;
    };
    // The error member accepts any JSON kind. Object keys come back sorted, so {"b":2,"a":1} is
    // held as {"a":1,"b":2}.
    for (const Case& c : std::vector<Case>{{"42", "42"},
                                           {R"(" text ")", R"(" text ")"},
                                           {"false", "false"},
                                           {R"([1,{"b":2,"a":1}])", R"([1,{"a":1,"b":2}])"}}) {
        auto reply = parse_device_auth_poll_response_json(R"({"error":)" + c.error + "}");
        ASSERT_TRUE(reply.ok()) << c.error << ": " << reply.error().to_string();
        ASSERT_TRUE(reply->error.has_value()) << c.error;
        EXPECT_EQ(json::to_text(*reply->error), c.held);
    }
    // A null error reads as absent, unlike false, which is kept as a value.
    auto null_error = parse_device_auth_poll_response_json(R"({"error":null})");
    ASSERT_TRUE(null_error.ok());
    EXPECT_FALSE(null_error->error.has_value());
}

// Each of these replies is rejected as a whole, with a message giving line and column.
TEST(DeviceAuthReplies, WrongKindsFailTheWholeReply) {
    struct Case {
        const char* record;
        const char* input;
        const char* expected;
    };
    // The schema version must fit 0..255. Counts must be non-negative integers, not strings or
    // fractions. The user member must be an object, and a key may appear only once.
    const std::vector<Case> cases = {
        {"device-auth-init-response", R"({"schemaVersion":256})",
         "error: invalid value: integer `256`, expected u8 at line 1 column 20"},
        {"device-auth-init-response", R"({"interval":"2"})",
         R"(error: invalid type: string "2", expected u64 at line 1 column 15)"},
        {"device-auth-init-response", R"({"expiresIn":-1})",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 15"},
        {"device-auth-init-response", R"({"expiresIn":1.5})",
         "error: invalid type: floating point `1.5`, expected u64 at line 1 column 16"},
        {"device-auth-poll-response", R"({"user":"a@b"})",
         R"(error: invalid type: string "a@b", expected struct AuthUser at line 1 column 13)"},
        {"device-auth-poll-response", R"({"status":"pending","status":"pending"})",
         "error: duplicate field `status` at line 1 column 28"},
    };
    // Each input is checked against the exact text client_probe_output gives for that record name.
    for (const Case& c : cases) EXPECT_EQ(client_probe_output(c.record, c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace zorla::cli
