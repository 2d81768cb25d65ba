/*
 * Checks the channels state reader and writer by reading each input and writing it straight back.
 * The state holds channels, threads and updatedAt. Any other key, at the top or in a record, is
 * kept as an extra and written after the named fields in key byte order. A record fills absent
 * optional fields with defaults and is always written with every named field in a fixed order.
 * Reader errors name the kind of fault with its line and column.
 */
#include "records/channels.hpp"

#include <string>

#include <gtest/gtest.h>

namespace zorla::records {
namespace {

// `expected` is either the written JSON or "error: " followed by the reader's message.
struct Case {
    const char* input;
    const char* expected;
};

// Reads with the body reader and writes back with the body writer, as
// PUT /channels answers with the state it was sent.
std::string state_round_trip(std::string_view document) {
    // A failed read becomes its error text with an "error: " prefix. A good read is written back
    // into a fresh string.
    auto state = deserialize_channels_state(document);
    if (!state.ok()) return "error: " + state.error().to_string();
    std::string out;
    serialize_channels_state(*state, out);
    return out;
}

// What "{}" becomes: both arrays are written empty and updatedAt is null.
constexpr const char* k_empty_state = R"({"channels":[],"threads":[],"updatedAt":null})";

// updatedAt must be null or a string. A repeated named key is refused, while a repeated extra key
// keeps its last value.
TEST(ChannelsState, ReadsTopLevelAndKeepsExtraKeys) {
    const Case cases[] = {
        {"{}", k_empty_state},
        {" {\n}\n", k_empty_state},
        {R"({"updatedAt":null})", k_empty_state},
        {R"({"updatedAt":"2024-05-01T10:00:00Z"})", R"({"channels":[],"threads":[],"updatedAt":"2024-05-01T10:00:00Z"})"},
        {R"({"updatedAt":5})", "error: invalid type: integer `5`, expected a string at line 1 column 14"},
        {R"({"updatedAt":null,"updatedAt":"x"})", "error: duplicate field `updatedAt` at line 1 column 29"},
        // Extra keys, any value, come after the named fields in key byte
        // order; a repeated extra key keeps its last value.
        {R"({"zeta":1,"alpha":{"b":[1,2.5],"a":null},"channels":[],"Z":null})",
         R"({"channels":[],"threads":[],"updatedAt":null,"Z":null,"alpha":{"a":null,"b":[1,2.5]},"zeta":1})"},
        {R"({"color":"red","color":"blue"})", R"({"channels":[],"threads":[],"updatedAt":null,"color":"blue"})"},
        {R"({"Threads":[1],"a\"b":"\u00e9\n"})", R"({"channels":[],"threads":[],"updatedAt":null,"Threads":[1],"a\"b":"é\n"})"},
        {R"({"x":tru})", "error: expected ident at line 1 column 9"},
        {R"({"channels":null})", "error: invalid type: null, expected a sequence at line 1 column 16"},
        {R"({"threads":{}})", "error: invalid type: map, expected a sequence at line 1 column 11"},
        // No array form for any of the three records.
        {"[]", "error: invalid type: sequence, expected struct ChannelsState at line 1 column 0"},
        {"null", "error: invalid type: null, expected struct ChannelsState at line 1 column 4"},
        {"{} x", "error: trailing characters at line 1 column 4"},
        {"", "error: EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(state_round_trip(c.input), c.expected) << c.input;
    }
}

// A channel needs id and name. The defaults are visibility "public", empty memberIds, empty
// creatorId, createdAt and updatedAt, and autoModeDefault false. Output order does not follow
// input order, any visibility string is kept, and repeated member ids stay. A "missing field"
// error points at the end of the object that lacks it.
TEST(ChannelRecord, FillsDefaultsAndWritesEveryNamedField) {
    const Case cases[] = {
        {R"({"channels":[{"id":"c","name":"n"}]})",
         R"({"channels":[{"id":"c","name":"n","visibility":"public","memberIds":[],"creatorId":"","autoModeDefault":false,"createdAt":"","updatedAt":""}],"threads":[],"updatedAt":null})"},
        {R"({"channels":[{"updatedAt":"u","createdAt":"k","autoModeDefault":true,"creatorId":"me","memberIds":["u1","u2","u1"],"visibility":"anything","name":"n","id":"c"}]})",
         R"({"channels":[{"id":"c","name":"n","visibility":"anything","memberIds":["u1","u2","u1"],"creatorId":"me","autoModeDefault":true,"createdAt":"k","updatedAt":"u"}],"threads":[],"updatedAt":null})"},
        {R"({"channels":[{"color":"teal","id":"c","archived":true,"name":"n"}]})",
         R"({"channels":[{"id":"c","name":"n","visibility":"public","memberIds":[],"creatorId":"","autoModeDefault":false,"createdAt":"","updatedAt":"","archived":true,"color":"teal"}],"threads":[],"updatedAt":null})"},
        // A key that differs only in case is an extra field.
        {R"({"channels":[{"ID":"x","id":"c","name":"n"}]})",
         R"({"channels":[{"id":"c","name":"n","visibility":"public","memberIds":[],"creatorId":"","autoModeDefault":false,"createdAt":"","updatedAt":"","ID":"x"}],"threads":[],"updatedAt":null})"},
        {R"({"channels":[{"ID":"x","name":"n"}]})", "error: missing field `id` at line 1 column 34"},
        {R"({"channels":[{"name":"n"}]})", "error: missing field `id` at line 1 column 25"},
        {R"({"channels":[{"id":"c"}]})", "error: missing field `name` at line 1 column 23"},
        {R"({"channels":[{}]})", "error: missing field `id` at line 1 column 15"},
        {R"({"channels":[{"id":"c","name":"n"},{"id":"d"}]})", "error: missing field `name` at line 1 column 45"},
        {R"({"channels":[{"id":"c","id":"d","name":"n"}]})", "error: duplicate field `id` at line 1 column 27"},
        {R"({"channels":[{"id":"c","name":"n","updatedAt":null}]})",
         "error: invalid type: null, expected a string at line 1 column 50"},
        {R"({"channels":[{"id":"c","name":"n","visibility":null}]})",
         "error: invalid type: null, expected a string at line 1 column 51"},
        {R"({"channels":[{"id":"c","name":"n","memberIds":["u1",2]}]})",
         "error: invalid type: integer `2`, expected a string at line 1 column 53"},
        {R"({"channels":[{"id":"c","name":"n","memberIds":null}]})",
         "error: invalid type: null, expected a sequence at line 1 column 50"},
        {R"({"channels":[{"id":"c","name":"n","autoModeDefault":1}]})",
         "error: invalid type: integer `1`, expected a boolean at line 1 column 53"},
        {R"({"channels":[["c","n"]]})", "error: invalid type: sequence, expected struct ChannelRecord at line 1 column 13"},
        {R"({"channels":["c"]})", "error: invalid type: string \"c\", expected struct ChannelRecord at line 1 column 16"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(state_round_trip(c.input), c.expected) << c.input;
    }
}

// A thread needs id and channelId. replyCount is read as an unsigned 64-bit count:
// 18446744073709551615 is accepted. Negative numbers, decimals, exponents, strings, null and
// larger numbers are refused. A number too large is reported as a floating point value.
TEST(ChannelThreadRecord, FillsDefaultsAndRefusesWrongTypes) {
    const Case cases[] = {
        {R"({"threads":[{"id":"t","channelId":"c"}]})",
         R"({"channels":[],"threads":[{"id":"t","channelId":"c","parentMessageId":"","title":"","creatorId":"","memberIds":[],"autoMode":false,"selfJudge":false,"replyCount":0,"createdAt":"","updatedAt":""}],"updatedAt":null})"},
        {R"({"threads":[{"id":"t","channelId":"c","parentMessageId":"m","title":"T","creatorId":"me","memberIds":["a","a"],"autoMode":true,"selfJudge":true,"replyCount":18446744073709551615,"createdAt":"k","updatedAt":"u","x":{}}]})",
         R"({"channels":[],"threads":[{"id":"t","channelId":"c","parentMessageId":"m","title":"T","creatorId":"me","memberIds":["a","a"],"autoMode":true,"selfJudge":true,"replyCount":18446744073709551615,"createdAt":"k","updatedAt":"u","x":{}}],"updatedAt":null})"},
        {R"({"threads":[{"id":"t"}]})", "error: missing field `channelId` at line 1 column 22"},
        {R"({"threads":[{"title":"x"}]})", "error: missing field `id` at line 1 column 25"},
        {R"({"threads":[{"id":"t","channelId":"c","parentMessageId":null}]})",
         "error: invalid type: null, expected a string at line 1 column 60"},
        {R"({"threads":[{"id":"t","channelId":"c","autoMode":"true"}]})",
         "error: invalid type: string \"true\", expected a boolean at line 1 column 55"},
        {R"({"threads":[{"id":"t","channelId":"c","replyCount":-1}]})",
         "error: invalid value: integer `-1`, expected usize at line 1 column 53"},
        {R"({"threads":[{"id":"t","channelId":"c","replyCount":3.0}]})",
         "error: invalid type: floating point `3.0`, expected usize at line 1 column 54"},
        {R"({"threads":[{"id":"t","channelId":"c","replyCount":1e2}]})",
         "error: invalid type: floating point `100.0`, expected usize at line 1 column 54"},
        {R"({"threads":[{"id":"t","channelId":"c","replyCount":18446744073709551616}]})",
         "error: invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 71"},
        {R"({"threads":[{"id":"t","channelId":"c","replyCount":"3"}]})",
         "error: invalid type: string \"3\", expected usize at line 1 column 54"},
        {R"({"threads":[{"id":"t","channelId":"c","replyCount":null}]})",
         "error: invalid type: null, expected usize at line 1 column 55"},
        {R"({"threads":[["t","c"]]})", "error: invalid type: sequence, expected struct ChannelThreadRecord at line 1 column 12"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(state_round_trip(c.input), c.expected) << c.input;
    }
}

// When an extra entry has the name of a named field ("channels" at the top, "name" in a channel),
// only the named field is written. Other extras such as "zeta" still follow the named fields.
TEST(ChannelsState, WriterNeverRepeatsANamedKeyFromTheExtraFields) {
    ChannelsState state;
    state.updated_at = "u";
    state.extra.emplace("zeta", true);
    state.extra.emplace("channels", 1);
    ChannelRecord channel;
    channel.id = "c";
    channel.name = "n";
    // default_channel_visibility is what gives "public" here, matching the reader's default.
    channel.visibility = default_channel_visibility();
    channel.extra.emplace("name", "shadow");
    state.channels.push_back(channel);
    std::string out;
    serialize_channels_state(state, out);
    EXPECT_EQ(out,
              R"({"channels":[{"id":"c","name":"n","visibility":"public","memberIds":[],"creatorId":"","autoModeDefault":false,"createdAt":"","updatedAt":""}],"threads":[],"updatedAt":"u","zeta":true})");
}

}  // namespace
}  // namespace zorla::records
