/*
 * Tests how a partial configuration layer is read from JSON and written back. Objects may hold any
 * subset of keys, and keys the record does not name are skipped. A fifteen-element sequence is
 * read by position. Each field's value is type-checked and errors carry a line and column. Written
 * output always lists all fifteen keys, with unset ones as null. Each case pairs an input text
 * with the expected written-back record or an error message, and the expected texts are built from
 * the all-null layer.
 */
#include "records/config_layer.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/record_testing.hpp"

namespace zorla::records {
namespace {

using testing::round_trip;

// One case: the input text and what the round trip should give, either the compact written layer
// or "error: " followed by the reader's message.
struct Case {
    std::string input;
    std::string expected;
};

// The compact written form of a layer with nothing set. All fifteen keys appear as null in the
// record's order, because output never leaves a key out.
constexpr const char* k_nothing_set =
    R"({"host":null,"port":null,"fixedPort":null,"openUrl":null,"hostedUiUrl":null,"proxyUrl":null,)"
    R"("apiGatewayUrl":null,"apiBaseUrl":null,"apiAuthToken":null,"companySecret":null,"updateChannel":null,)"
    R"("launchAtLoginPolicy":null,"telemetryPolicy":null,"accountEmail":null,"planState":null})";

/// The empty layer's text with one member replaced.
std::string nothing_set_but(const std::string& key, const std::string& value) {
    // Finds the exact member text `"key":null` and replaces it with `"key":value`; for example
    // ("port", "0") turns `"port":null` into `"port":0`. The key must be one of the fifteen, or
    // find gives npos and replace throws std::out_of_range.
    std::string text = k_nothing_set;
    const std::string member = "\"" + key + "\":null";
    const auto at = text.find(member);
    return text.replace(at, member.size(), "\"" + key + "\":" + value);
}

// Object form. An explicit null reads as unset, and 0 and 65535 are both accepted as u16 bounds.
// Strings are kept exactly, spaces included. 8e1 is rejected as a float even though its value is
// whole. A repeated key fails even when its first value was null. Error columns point just past
// the offending token.
TEST(PartialZorlaConfig, ObjectForm) {
    const Case cases[] = {
        {"{}", k_nothing_set},
        {" \n{ }\n", k_nothing_set},
        // Keys the record does not name are skipped: other letter case, the
        // option's spelling, anything else.
        {R"({"Host":"x","fixed-port":5,"theme":{"deep":[[[{}]]]},"PORT":1})", k_nothing_set},
        {R"({"port":null})", k_nothing_set},
        {R"({"port":0})", nothing_set_but("port", "0")},
        {R"({"port":65535})", nothing_set_but("port", "65535")},
        {R"({"fixedPort":20000})", nothing_set_but("fixedPort", "20000")},
        {R"({"host":""})", nothing_set_but("host", R"("")")},
        {R"({"telemetryPolicy":" OFF "})", nothing_set_but("telemetryPolicy", R"(" OFF ")")},
        {R"({"port":65536})", "error: invalid value: integer `65536`, expected u16 at line 1 column 13"},
        {R"({"port":-1})", "error: invalid value: integer `-1`, expected u16 at line 1 column 10"},
        {R"({"port":80.5})", "error: invalid type: floating point `80.5`, expected u16 at line 1 column 12"},
        {R"({"port":8e1})", "error: invalid type: floating point `80.0`, expected u16 at line 1 column 11"},
        {R"({"port":"8080"})", "error: invalid type: string \"8080\", expected u16 at line 1 column 14"},
        {R"({"fixedPort":true})", "error: invalid type: boolean `true`, expected u16 at line 1 column 17"},
        {R"({"fixedPort":false})", "error: invalid type: boolean `false`, expected u16 at line 1 column 18"},
        {R"({"host":5})", "error: invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"planState":["a"]})", "error: invalid type: sequence, expected a string at line 1 column 13"},
        {R"({"host":null,"host":"a"})", "error: duplicate field `host` at line 1 column 19"},
        {R"({"host":"a","port":1,"host":"a"})", "error: duplicate field `host` at line 1 column 27"},
        {R"({"host":"a",})", "error: trailing comma at line 1 column 13"},
        {"null", "error: invalid type: null, expected struct PartialZorlaConfig at line 1 column 4"},
        {"{}{}", "error: trailing characters at line 1 column 3"},
    };
    // The input is streamed into the failure message so a broken case can be told apart from the
    // rest.
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<PartialZorlaConfig>(c.input), c.expected) << c.input;
    }
}

// Sequence form: elements are read by position in the written key order. Fewer than fifteen gives
// a length error at the closing bracket, and more gives a trailing-characters error at the extra
// element. The second position is typed as u16 like `port`.
TEST(PartialZorlaConfig, SequenceFormHasExactlyFifteenElements) {
    // Fourteen nulls, so each case adds none, one or two more to fall short of, reach or pass
    // fifteen.
    const std::string nulls14 = "null,null,null,null,null,null,null,null,null,null,null,null,null,null";
    const Case cases[] = {
        {"[" + nulls14 + ",null]", k_nothing_set},
        {"[" + nulls14 + "]",
         "error: invalid length 14, expected struct PartialZorlaConfig with 15 elements at line 1 column 71"},
        {"[]", "error: invalid length 0, expected struct PartialZorlaConfig with 15 elements at line 1 column 2"},
        {"[" + nulls14 + ",null,null]", "error: trailing characters at line 1 column 77"},
        {R"(["h",1,2,"o","hu","pu","gw","base","tok","sec","beta","pol","tel","a@b","pro"])",
         R"({"host":"h","port":1,"fixedPort":2,"openUrl":"o","hostedUiUrl":"hu","proxyUrl":"pu",)"
         R"("apiGatewayUrl":"gw","apiBaseUrl":"base","apiAuthToken":"tok","companySecret":"sec",)"
         R"("updateChannel":"beta","launchAtLoginPolicy":"pol","telemetryPolicy":"tel","accountEmail":"a@b","planState":"pro"})"},
        {R"([null,"1"])", "error: invalid type: string \"1\", expected u16 at line 1 column 9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<PartialZorlaConfig>(c.input), c.expected) << c.input;
    }
}

// Keys are given in reverse order and each has a distinct value, so a value landing in the wrong
// setting or a position-based read would fail the comparison.
TEST(PartialZorlaConfig, EachKeyReadsIntoItsSetting) {
    auto layer = deserialize_partial_config(
        R"({"planState":"o","accountEmail":"n","telemetryPolicy":"m","launchAtLoginPolicy":"l","updateChannel":"k",)"
        R"("companySecret":"j","apiAuthToken":"i","apiBaseUrl":"h","apiGatewayUrl":"g","proxyUrl":"f",)"
        R"("hostedUiUrl":"e","openUrl":"d","fixedPort":3,"port":2,"host":"a"})");
    ASSERT_TRUE(layer.ok()) << layer.error().to_string();
    PartialZorlaConfig expected;
    expected.host = "a";
    expected.port = 2;
    expected.fixed_port = 3;
    expected.open_url = "d";
    expected.hosted_ui_url = "e";
    expected.proxy_url = "f";
    expected.api_gateway_url = "g";
    expected.api_base_url = "h";
    expected.api_auth_token = "i";
    expected.company_secret = "j";
    expected.update_channel = "k";
    expected.launch_at_login_policy = "l";
    expected.telemetry_policy = "m";
    expected.account_email = "n";
    expected.plan_state = "o";
    EXPECT_EQ(*layer, expected);

    // `fixedPort` and `port` are separate settings, so setting one leaves the other unset.
    auto fixed_only = deserialize_partial_config(R"({"fixedPort":20000})");
    ASSERT_TRUE(fixed_only.ok());
    EXPECT_EQ(fixed_only->fixed_port, 20000);
    EXPECT_FALSE(fixed_only->port.has_value());
}

// Pretty style indents by two spaces, puts ": " after each key and ends without a newline. Unset
// settings still appear as null. The text is then read back to show that pretty output round-trips
// to an equal layer.
TEST(PartialZorlaConfig, WritesEveryKeyPretty) {
    PartialZorlaConfig layer;
    layer.port = 19821;
    layer.host = "127.0.0.1";
    std::string out;
    serialize_partial_config(layer, out, json::Style::pretty);
    EXPECT_EQ(out,
              "{\n"
              "  \"host\": \"127.0.0.1\",\n"
              "  \"port\": 19821,\n"
              "  \"fixedPort\": null,\n"
              "  \"openUrl\": null,\n"
              "  \"hostedUiUrl\": null,\n"
              "  \"proxyUrl\": null,\n"
              "  \"apiGatewayUrl\": null,\n"
              "  \"apiBaseUrl\": null,\n"
              "  \"apiAuthToken\": null,\n"
              "  \"companySecret\": null,\n"
              "  \"updateChannel\": null,\n"
              "  \"launchAtLoginPolicy\": null,\n"
              "  \"telemetryPolicy\": null,\n"
              "  \"accountEmail\": null,\n"
              "  \"planState\": null\n"
              "}");
    EXPECT_EQ(deserialize_partial_config(out).value(), layer);
}

}  // namespace
}  // namespace zorla::records
