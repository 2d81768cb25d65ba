/*
 * Pins down how RunRecord text is read and written through round_trip, deserialize_run_record and
 * serialize_run_record, by comparing each input with the exact compact text written back or the
 * exact error message. The object form needs six keys, fills harness from default_run_harness, and
 * writes the optional members among the first twelve as null. The four trailing members appear
 * only when set. The sequence form is also accepted, with twelve to sixteen elements. The pretty
 * (file) and compact (answer) styles are both checked, and both must read back to the same record.
 */
#include "records/run_record.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/record_testing.hpp"

namespace zorla::records {
namespace {

using testing::round_trip;

// One table row holds the text handed to round_trip and the exact result expected: either the
// compact written form, or `error: ` followed by the reader's message.
struct Case {
    std::string input;
    std::string expected;
};

/// The six required keys with an empty command.
constexpr const char* k_required = R"("id":"r1","status":"queued","prompt":"p","command":[],"logPath":"l","createdAt":"c")";

/// The written form of a record read from `k_required` alone.
constexpr const char* k_minimal =
    R"({"id":"r1","status":"queued","prompt":"p","workspace":null,"agentId":null,"harness":"varnholt","command":[],)"
    R"("logPath":"l","createdAt":"c","startedAt":null,"completedAt":null,"exitCode":null})";

// Puts `members` in front of the required keys, so any non-empty argument must end with a comma to
// keep the object well formed.
std::string with_required(const std::string& members) {
    return "{" + members + k_required + "}";
}

/// `k_minimal` with the member `"key":null` replaced by `"key":value`.
std::string minimal_but(const std::string& key, const std::string& value) {
    // Only keys that k_minimal contains are meant here, and the value must be a single token
    // without commas.
    std::string text = k_minimal;
    const std::string member = "\"" + key + "\":";
    // Position just past the colon, where the old value starts.
    const auto at = text.find(member) + member.size();
    // The old value ends at the next comma, or at the closing brace for exitCode, the last member;
    // for key exitCode and value 0, the tail `"exitCode":null}` becomes `"exitCode":0}`.
    const auto end = text.find_first_of(",}", at);
    return text.replace(at, end - at, value);
}

// An explicit empty harness is kept rather than replaced by the default, while a null harness is
// refused. exitCode accepts exactly the i32 range from -2147483648 to 2147483647 and rejects 1.0.
// A duplicate key fails even when its first value was null. `created_at` is skipped as unknown, so
// `createdAt` is reported missing at the closing brace, column 86.
TEST(RunRecord, ObjectForm) {
    const Case cases[] = {
        {with_required(""), k_minimal},
        {with_required(R"("harness":"",)"), minimal_but("harness", R"("")")},
        {with_required(R"("harness":null,)"), "error: invalid type: null, expected a string at line 1 column 15"},
        {R"({"id":"r1","status":"queued","prompt":"p","command":[],"logPath":"l","created_at":"c"})",
         "error: missing field `createdAt` at line 1 column 86"},
        {R"({"id":"r1","prompt":"p","command":[],"logPath":"l"})", "error: missing field `status` at line 1 column 51"},
        {R"({"workspace":null,"id":"r1","workspace":"w"})", "error: duplicate field `workspace` at line 1 column 39"},
        {with_required(R"("exitCode":-2147483648,)"), minimal_but("exitCode", "-2147483648")},
        {with_required(R"("exitCode":2147483647,)"), minimal_but("exitCode", "2147483647")},
        {R"({"exitCode":2147483648})", "error: invalid value: integer `2147483648`, expected i32 at line 1 column 22"},
        {R"({"exitCode":-2147483649})", "error: invalid value: integer `-2147483649`, expected i32 at line 1 column 23"},
        {R"({"exitCode":1.0})", "error: invalid type: floating point `1.0`, expected i32 at line 1 column 15"},
        {R"({"id":"r1","command":null})", "error: invalid type: null, expected a sequence at line 1 column 25"},
        {R"({"id":"r1","command":["a",2]})", "error: invalid type: integer `2`, expected a string at line 1 column 27"},
        {R"("r1")", "error: invalid type: string \"r1\", expected struct RunRecord at line 1 column 4"},
    };
    for (const auto& c : cases) {
        // The input is streamed after a failure so that the failing row can be identified.
        EXPECT_EQ(round_trip<RunRecord>(c.input), c.expected) << c.input;
    }
    // Any status text is kept unchanged.
    const std::string odd_status =
        R"({"id":"r1","status":"half-done","prompt":"p","command":[],"logPath":"l","createdAt":"c"})";
    EXPECT_EQ(round_trip<RunRecord>(odd_status), minimal_but("status", R"("half-done")"));
}

TEST(RunRecord, LeftOutFieldsAreWrittenOnlyWhenSet) {
    // Present trailing fields come after exitCode, in declaration order,
    // whatever order they were read in; absent ones leave no key.
    const std::string head =
        R"({"id":"r1","status":"queued","prompt":"p","workspace":null,"agentId":null,"harness":"varnholt","command":[],)"
        R"("logPath":"l","createdAt":"c","startedAt":null,"completedAt":null,)";
    // The first row reads recoveryStatus before channelId, yet channelId is expected first. The
    // last row shows that an explicit null for a trailing member counts as absent, giving exactly
    // k_minimal.
    const Case cases[] = {
        {with_required(R"("recoveryStatus":"previous-daemon","channelId":"ch","exitCode":-1,)"),
         head + R"("exitCode":-1,"channelId":"ch","recoveryStatus":"previous-daemon"})"},
        {with_required(R"("threadId":"th","daemonInstanceId":"d",)"),
         head + R"("exitCode":null,"threadId":"th","daemonInstanceId":"d"})"},
        {with_required(R"("channelId":null,"threadId":null,"daemonInstanceId":null,"recoveryStatus":null,)"), k_minimal},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<RunRecord>(c.input), c.expected) << c.input;
    }
}

// Elements fill members in declaration order. Twelve is the shortest array accepted and sixteen
// the longest, and any trailing members left out stay absent. The error always cites all 16
// elements, while the length it reports is the number of elements actually consumed.
TEST(RunRecord, SequenceForm) {
    // Twelve elements cover id through exitCode, so the written form has no trailing keys.
    const std::string twelve = R"(["r","s","p",null,null,"h",[],"l","c",null,null,null])";
    const std::string twelve_written =
        R"({"id":"r","status":"s","prompt":"p","workspace":null,"agentId":null,"harness":"h","command":[],)"
        R"("logPath":"l","createdAt":"c","startedAt":null,"completedAt":null,"exitCode":null})";
    // The thirteenth element fills channelId alone, so its expected text is twelve_written with
    // the closing brace swapped for that one extra member.
    const Case cases[] = {
        {twelve, twelve_written},
        {R"(["r","s","p","w","a","h",["x"],"l","c","s1","c1",0,"ch","th","d","rs"])",
         R"({"id":"r","status":"s","prompt":"p","workspace":"w","agentId":"a","harness":"h","command":["x"],)"
         R"("logPath":"l","createdAt":"c","startedAt":"s1","completedAt":"c1","exitCode":0,)"
         R"("channelId":"ch","threadId":"th","daemonInstanceId":"d","recoveryStatus":"rs"})"},
        {R"(["r","s","p",null,null,"h",[],"l","c",null,null,null,"ch"])",
         twelve_written.substr(0, twelve_written.size() - 1) + R"(,"channelId":"ch"})"},
        {R"(["r","s","p",null,null,"h",[],"l","c",null,null])",
         "error: invalid length 11, expected struct RunRecord with 16 elements at line 1 column 48"},
        // Five elements: harness takes its default, then command is missing.
        {R"(["r","s","p",null,null])",
         "error: invalid length 6, expected struct RunRecord with 16 elements at line 1 column 23"},
        {"[]", "error: invalid length 0, expected struct RunRecord with 16 elements at line 1 column 2"},
        {R"(["r","s","p","w","a","h",["x"],"l","c","s1","c1",0,"ch","th","d","rs",null])",
         "error: trailing characters at line 1 column 71"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<RunRecord>(c.input), c.expected) << c.input;
    }
}

// Keys are given in reverse declaration order to show that each value lands in its own member
// wherever it appears.
TEST(RunRecord, ReadsIntoTheNamedMembers) {
    auto record = deserialize_run_record(
        R"({"recoveryStatus":"rs","daemonInstanceId":"d","threadId":"th","channelId":"ch","exitCode":-7,)"
        R"("completedAt":"c1","startedAt":"s1","createdAt":"c","logPath":"l","command":["x","y"],"harness":"h",)"
        R"("agentId":"a","workspace":"w","prompt":"p","status":"s","id":"r"})");
    ASSERT_TRUE(record.ok()) << record.error().to_string();
    EXPECT_EQ(record->id, "r");
    EXPECT_EQ(record->status, "s");
    EXPECT_EQ(record->prompt, "p");
    EXPECT_EQ(record->workspace, "w");
    EXPECT_EQ(record->agent_id, "a");
    EXPECT_EQ(record->harness, "h");
    EXPECT_EQ(record->command, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(record->log_path, "l");
    EXPECT_EQ(record->created_at, "c");
    EXPECT_EQ(record->started_at, "s1");
    EXPECT_EQ(record->completed_at, "c1");
    EXPECT_EQ(record->exit_code, -7);
    EXPECT_EQ(record->channel_id, "ch");
    EXPECT_EQ(record->thread_id, "th");
    EXPECT_EQ(record->daemon_instance_id, "d");
    EXPECT_EQ(record->recovery_status, "rs");

    // With only the required keys, harness equals default_run_harness and every optional member is
    // empty.
    auto minimal = deserialize_run_record(with_required(""));
    ASSERT_TRUE(minimal.ok());
    EXPECT_EQ(minimal->harness, default_run_harness());
    EXPECT_EQ(default_run_harness(), "varnholt");
    EXPECT_FALSE(minimal->workspace || minimal->agent_id || minimal->started_at || minimal->completed_at ||
                 minimal->exit_code || minimal->channel_id || minimal->thread_id || minimal->daemon_instance_id ||
                 minimal->recovery_status);
}

// The pretty style uses two-space indentation and `: ` separators, and the compact style uses
// none. daemonInstanceId is the only trailing member set here, so it alone follows exitCode.
TEST(RunRecord, FileAndAnswerForms) {
    RunRecord record;
    record.id = "r1";
    record.status = "running";
    // Embedded quotes check that escaping is the same in both styles.
    record.prompt = "say \"hi\"";
    record.harness = "codex";
    record.command = {"codex", "exec"};
    record.log_path = "/s/logs/r1.log";
    record.created_at = "unix-ms:1";
    record.daemon_instance_id = "inst";

    std::string pretty;
    serialize_run_record(record, pretty, json::Style::pretty);
    EXPECT_EQ(pretty,
              "{\n"
              "  \"id\": \"r1\",\n"
              "  \"status\": \"running\",\n"
              "  \"prompt\": \"say \\\"hi\\\"\",\n"
              "  \"workspace\": null,\n"
              "  \"agentId\": null,\n"
              "  \"harness\": \"codex\",\n"
              "  \"command\": [\n"
              "    \"codex\",\n"
              "    \"exec\"\n"
              "  ],\n"
              "  \"logPath\": \"/s/logs/r1.log\",\n"
              "  \"createdAt\": \"unix-ms:1\",\n"
              "  \"startedAt\": null,\n"
              "  \"completedAt\": null,\n"
              "  \"exitCode\": null,\n"
              "  \"daemonInstanceId\": \"inst\"\n"
              "}");

    std::string compact;
    serialize_run_record(record, compact, json::Style::compact);
    EXPECT_EQ(compact,
              R"({"id":"r1","status":"running","prompt":"say \"hi\"","workspace":null,"agentId":null,"harness":"codex",)"
              R"("command":["codex","exec"],"logPath":"/s/logs/r1.log","createdAt":"unix-ms:1","startedAt":null,)"
              R"("completedAt":null,"exitCode":null,"daemonInstanceId":"inst"})");

    // Both forms read back to the same record, absent fields still absent.
    for (const auto& text : {pretty, compact}) {
        // Reading either form and writing it compactly again must reproduce `compact` exactly, so
        // pretty whitespace is ignored on read and unset trailing members stay unset.
        auto back = deserialize_run_record(text);
        ASSERT_TRUE(back.ok()) << back.error().to_string();
        std::string again;
        serialize_run_record(*back, again, json::Style::compact);
        EXPECT_EQ(again, compact);
    }

    // An empty command stays on the member's line in the file form.
    record.command.clear();
    // `pretty` is cleared so the check below sees only the newly written text.
    pretty.clear();
    serialize_run_record(record, pretty, json::Style::pretty);
    EXPECT_NE(pretty.find("\n  \"command\": [],\n"), std::string::npos) << pretty;
}

}  // namespace
}  // namespace zorla::records
