/*
 * Tests the readers and writers of EnqueueRequest, RunRequest and LoginRequest. Only prompt, or
 * email for LoginRequest, is required. Every other member is optional and written as null when
 * absent. Keys match exactly, so snake_case spellings are skipped as unknown. Each type also takes
 * a sequence form with a minimum length of three elements for EnqueueRequest, four for RunRequest
 * and one for LoginRequest; texts such as scheduledFor and harness pass through unchecked.
 */
#include "records/work_requests.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/record_testing.hpp"

namespace zorla::records {
namespace {

using testing::round_trip;

// One row pairs an input with either its compact written form or `error: ` plus the reader's
// message.
struct Case {
    std::string input;
    std::string expected;
};

// Written forms when only prompt is set; every optional key still appears, as null.
constexpr const char* k_enqueue_prompt_only =
    R"({"prompt":"p","workspace":null,"scheduledFor":null,"channelId":null,"threadId":null})";
constexpr const char* k_run_prompt_only =
    R"({"prompt":"p","workspace":null,"agentId":null,"extraArgs":null,"harness":null,"channelId":null,"threadId":null})";

TEST(EnqueueRequest, ObjectForm) {
    // Reordered keys come back in declaration order, and an unknown extra key is dropped.
    // scheduledFor accepts any text, and a duplicate is refused even when the first value was
    // null.
    const Case cases[] = {
        {R"({"prompt":"p"})", k_enqueue_prompt_only},
        // No alias names: the snake_case forms are skipped.
        {R"({"prompt":"p","scheduled_for":"tomorrow","thread_id":"t","channel_id":"c"})", k_enqueue_prompt_only},
        {R"({"threadId":"t","channelId":"c","scheduledFor":"not a date","workspace":"/w","prompt":"p","extra":[{}]})",
         R"({"prompt":"p","workspace":"/w","scheduledFor":"not a date","channelId":"c","threadId":"t"})"},
        {R"({"prompt":"","workspace":null,"channelId":null})",
         R"({"prompt":"","workspace":null,"scheduledFor":null,"channelId":null,"threadId":null})"},
        {R"({"prompt":null})", "error: invalid type: null, expected a string at line 1 column 14"},
        {R"({})", "error: missing field `prompt` at line 1 column 2"},
        {R"({"Prompt":"p"})", "error: missing field `prompt` at line 1 column 14"},
        {R"({"prompt":"a","prompt":"a"})", "error: duplicate field `prompt` at line 1 column 22"},
        {R"({"prompt":"p","threadId":null,"threadId":"t"})", "error: duplicate field `threadId` at line 1 column 40"},
        {R"({"prompt":"p","workspace":7})", "error: invalid type: integer `7`, expected a string at line 1 column 27"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<EnqueueRequest>(c.input), c.expected) << c.input;
    }
}

TEST(EnqueueRequest, SequenceFormMayLeaveOutChannelAndThread) {
    // The first three elements are needed, the fourth and fifth fill channelId and threadId when
    // given, and a sixth counts as trailing characters.
    const Case cases[] = {
        {R"(["p",null,null])", k_enqueue_prompt_only},
        {R"(["p","w","s","c"])", R"({"prompt":"p","workspace":"w","scheduledFor":"s","channelId":"c","threadId":null})"},
        {R"(["p","w","s","c","t"])", R"({"prompt":"p","workspace":"w","scheduledFor":"s","channelId":"c","threadId":"t"})"},
        {R"(["p",null])", "error: invalid length 2, expected struct EnqueueRequest with 5 elements at line 1 column 10"},
        {R"(["p","w","s","c","t",null])", "error: trailing characters at line 1 column 22"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<EnqueueRequest>(c.input), c.expected) << c.input;
    }
}

TEST(RunRequest, ObjectForm) {
    // extraArgs separates absent or null, both written as null, from an empty list written as [].
    // Repeated arguments are kept in order. Every element must be a string, and a string or an
    // object in place of the list is refused.
    const Case cases[] = {
        {R"({"prompt":"p"})", k_run_prompt_only},
        {R"({"prompt":"p","extraArgs":null})", k_run_prompt_only},
        {R"({"prompt":"p","extraArgs":[]})",
         R"({"prompt":"p","workspace":null,"agentId":null,"extraArgs":[],"harness":null,"channelId":null,"threadId":null})"},
        // The harness is handed on exactly as sent.
        {R"({"harness":" Claude-Code ","extraArgs":["--a","--a"],"agentId":"m","prompt":"p","agent_id":"x"})",
         R"({"prompt":"p","workspace":null,"agentId":"m","extraArgs":["--a","--a"],"harness":" Claude-Code ","channelId":null,"threadId":null})"},
        {R"({"prompt":"p","extraArgs":["a",null]})", "error: invalid type: null, expected a string at line 1 column 35"},
        {R"({"prompt":"p","extraArgs":[1]})", "error: invalid type: integer `1`, expected a string at line 1 column 28"},
        {R"({"prompt":"p","extraArgs":"--a"})",
         "error: invalid type: string \"--a\", expected a sequence at line 1 column 31"},
        {R"({"prompt":"p","extraArgs":{}})", "error: invalid type: map, expected a sequence at line 1 column 26"},
        {R"({"prompt":"p","harness":true})", "error: invalid type: boolean `true`, expected a string at line 1 column 28"},
        {R"({"extraArgs":[]})", "error: missing field `prompt` at line 1 column 16"},
        {R"({"prompt":"p","extraArgs":[],"extraArgs":[]})", "error: duplicate field `extraArgs` at line 1 column 40"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<RunRequest>(c.input), c.expected) << c.input;
    }
}

TEST(RunRequest, SequenceFormNeedsTheFirstFourElements) {
    // At least prompt, workspace, agentId and extraArgs must be present, and eight elements exceed
    // the seven members.
    const Case cases[] = {
        {R"(["p",null,"agent",["--x"]])",
         R"({"prompt":"p","workspace":null,"agentId":"agent","extraArgs":["--x"],"harness":null,"channelId":null,"threadId":null})"},
        {R"(["p","w","a",null,"codex","c","t"])",
         R"({"prompt":"p","workspace":"w","agentId":"a","extraArgs":null,"harness":"codex","channelId":"c","threadId":"t"})"},
        {R"(["p",null,"agent"])", "error: invalid length 3, expected struct RunRequest with 7 elements at line 1 column 18"},
        {R"(["p",null,null,null,null,null,null,null])", "error: trailing characters at line 1 column 36"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<RunRequest>(c.input), c.expected) << c.input;
    }
}

TEST(RunRequest, ReadsIntoTheNamedMembers) {
    // Keys are reversed from declaration order for both request types, so each value must be
    // placed by name.
    auto request = deserialize_run_request(
        R"({"threadId":"t","channelId":"c","harness":"h","extraArgs":["x"],"agentId":"a","workspace":"w","prompt":"p"})");
    ASSERT_TRUE(request.ok()) << request.error().to_string();
    EXPECT_EQ(request->prompt, "p");
    EXPECT_EQ(request->workspace, "w");
    EXPECT_EQ(request->agent_id, "a");
    EXPECT_EQ(request->extra_args, std::vector<std::string>{"x"});
    EXPECT_EQ(request->harness, "h");
    EXPECT_EQ(request->channel_id, "c");
    EXPECT_EQ(request->thread_id, "t");

    auto enqueue = deserialize_enqueue_request(
        R"({"threadId":"t","channelId":"c","scheduledFor":"s","workspace":"w","prompt":"p"})");
    ASSERT_TRUE(enqueue.ok()) << enqueue.error().to_string();
    EXPECT_EQ(enqueue->prompt, "p");
    EXPECT_EQ(enqueue->workspace, "w");
    EXPECT_EQ(enqueue->scheduled_for, "s");
    EXPECT_EQ(enqueue->channel_id, "c");
    EXPECT_EQ(enqueue->thread_id, "t");
}

TEST(RunRequest, PrettyFormKeepsAnEmptyListOnItsLine) {
    // An empty extraArgs stays as [] on its member's line, while a non-empty list puts each
    // element on its own line at the next indent.
    EXPECT_EQ(round_trip<RunRequest>(R"({"prompt":"p","extraArgs":[]})", json::Style::pretty),
              "{\n"
              "  \"prompt\": \"p\",\n"
              "  \"workspace\": null,\n"
              "  \"agentId\": null,\n"
              "  \"extraArgs\": [],\n"
              "  \"harness\": null,\n"
              "  \"channelId\": null,\n"
              "  \"threadId\": null\n"
              "}");
    EXPECT_EQ(round_trip<RunRequest>(R"({"prompt":"p","extraArgs":["a","b"]})", json::Style::pretty),
              "{\n"
              "  \"prompt\": \"p\",\n"
              "  \"workspace\": null,\n"
              "  \"agentId\": null,\n"
              "  \"extraArgs\": [\n"
              "    \"a\",\n"
              "    \"b\"\n"
              "  ],\n"
              "  \"harness\": null,\n"
              "  \"channelId\": null,\n"
              "  \"threadId\": null\n"
              "}");
}

TEST(RunRequest, MatchesKeysExactly) {
    // agent_id, a capitalised key and a key with a trailing space all map to skipped, so matching
    // applies no trimming and no case folding.
    const struct {
        const char* key;
        RunRequestField field;
    } cases[] = {
        {"prompt", RunRequestField::prompt},
        {"workspace", RunRequestField::workspace},
        {"agentId", RunRequestField::agent_id},
        {"extraArgs", RunRequestField::extra_args},
        {"harness", RunRequestField::harness},
        {"channelId", RunRequestField::channel_id},
        {"threadId", RunRequestField::thread_id},
        {"agent_id", RunRequestField::skipped},
        {"Prompt", RunRequestField::skipped},
        {"prompt ", RunRequestField::skipped},
        {"", RunRequestField::skipped},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match_run_request_field(c.key), c.field) << c.key;
    }
}

TEST(LoginRequest, Reading) {
    // The sequence form takes exactly one element, and for that length the error says `element` in
    // the singular.
    const Case cases[] = {
        // Spaces are kept (the handler trims); unknown keys are skipped.
        {R"({"email":"  a@b.c  ","name":"x"})", R"({"email":"  a@b.c  "})"},
        {R"(["a@b.c"])", R"({"email":"a@b.c"})"},
        {R"([])", "error: invalid length 0, expected struct LoginRequest with 1 element at line 1 column 2"},
        {R"(["a","b"])", "error: trailing characters at line 1 column 6"},
        {R"({"email":null})", "error: invalid type: null, expected a string at line 1 column 13"},
        {R"({})", "error: missing field `email` at line 1 column 2"},
        {R"({"email":"a","email":"b"})", "error: duplicate field `email` at line 1 column 20"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<LoginRequest>(c.input), c.expected) << c.input;
    }
}

TEST(WorkRequests, TopLevelValuesOtherThanObjectsAndArraysAreRefused) {
    // All three readers refuse each scalar top-level value with the same wording. The column
    // points at the value's last character, for example 4 for `null` and 3 for the quoted string.
    const struct {
        const char* input;
        const char* found;
        const char* column;
    } values[] = {
        {R"("p")", "string \"p\"", "3"},
        {"12", "integer `12`", "2"},
        {"-1.5", "floating point `-1.5`", "4"},
        {"false", "boolean `false`", "5"},
        {"null", "null", "4"},
    };
    for (const auto& v : values) {
        // `tail` and `prefix` are shared so that only the struct name varies among the three
        // checks.
        const std::string tail = std::string(" at line 1 column ") + v.column;
        const std::string prefix = std::string("error: invalid type: ") + v.found + ", expected struct ";
        EXPECT_EQ(round_trip<EnqueueRequest>(v.input), prefix + "EnqueueRequest" + tail);
        EXPECT_EQ(round_trip<RunRequest>(v.input), prefix + "RunRequest" + tail);
        EXPECT_EQ(round_trip<LoginRequest>(v.input), prefix + "LoginRequest" + tail);
    }
}

TEST(WorkRequests, WritersRoundTrip) {
    std::string login;
    // A quote in the email must be escaped on write and restored on read.
    serialize_login_request(LoginRequest{"a\"b@c.d"}, login);
    EXPECT_EQ(login, R"({"email":"a\"b@c.d"})");
    EXPECT_EQ(deserialize_login_request(login)->email, "a\"b@c.d");

    RunRequest run;
    run.prompt = "p";
    // An engaged but empty list must be written as [] and read back as an empty list, not as
    // absent.
    run.extra_args = std::vector<std::string>{};
    run.thread_id = "t";
    std::string run_text;
    serialize_run_request(run, run_text, json::Style::compact);
    EXPECT_EQ(run_text,
              R"({"prompt":"p","workspace":null,"agentId":null,"extraArgs":[],"harness":null,"channelId":null,"threadId":"t"})");
    auto run_back = deserialize_run_request(run_text);
    ASSERT_TRUE(run_back.ok());
    EXPECT_EQ(run_back->extra_args, std::vector<std::string>{});
    EXPECT_EQ(run_back->thread_id, "t");
    // harness was never set, so it is written as null and reads back as an empty optional.
    EXPECT_FALSE(run_back->harness.has_value());

    EnqueueRequest enqueue;
    enqueue.prompt = "p";
    enqueue.scheduled_for = "s";
    std::string enqueue_text;
    // Only prompt and scheduledFor are set, yet the other three keys are still written, as null.
    serialize_enqueue_request(enqueue, enqueue_text, json::Style::compact);
    EXPECT_EQ(enqueue_text, R"({"prompt":"p","workspace":null,"scheduledFor":"s","channelId":null,"threadId":null})");
}

}  // namespace
}  // namespace zorla::records
