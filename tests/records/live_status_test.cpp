/*
 * Tests reading and writing of the live status records. Members, jobs and automations each have
 * their own reader and writer, and the snapshot holds lists of them and is only read. Cases cover
 * object and sequence forms, required, defaulted and optional fields, and exact error messages
 * with positions. They also cover skipping unknown keys at any depth, list readers that work from
 * a shared json::Reader's current position, and the window in which a snapshot counts as fresh.
 */
#include "records/live_status.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/record_testing.hpp"

namespace zorla::records {
namespace {

using namespace std::chrono_literals;
using testing::round_trip;

// One case: the input text and the expected compact written record, or "error: " followed by the
// reader's message.
struct Case {
    const char* input;
    const char* expected;
};

// Reads with the named reader and writes back with the named writer, the
// way the status answer carries these records.
template <class T, Result<T> (*Read)(std::string_view), void (*Write)(const T&, std::string&)>
std::string element_round_trip(std::string_view document) {
    // Reads the document with the given reader, returning the error text prefixed with "error: "
    // on failure. On success it writes the value into a fresh string with the given writer. The
    // reader and writer are template function pointers, so one helper serves each record type.
    auto value = Read(document);
    if (!value.ok()) return "error: " + value.error().to_string();
    std::string out;
    Write(*value, out);
    return out;
}

// Each alias binds the helper to one record's reader and writer pair.
constexpr auto member_round_trip =
    element_round_trip<LiveStatusMember, deserialize_live_status_member, serialize_live_status_member>;
constexpr auto job_round_trip =
    element_round_trip<LiveStatusJob, deserialize_live_status_job, serialize_live_status_job>;
constexpr auto automation_round_trip =
    element_round_trip<LiveStatusAutomation, deserialize_live_status_automation, serialize_live_status_automation>;

// A member with only the required `id`, `name` and `status`: `role` and `lastActivityAt` are null,
// `working` defaults to false and both job counts to 0.
constexpr const char* k_bare_member =
    R"({"id":"a","name":"b","role":null,"status":"c","working":false,"queuedJobs":0,"scheduledJobs":0,"lastActivityAt":null})";

// Object keys may come in any order but are written in field order. `queuedJobs` holds the full
// 64-bit maximum, while one more is parsed as a float and fails as a type error, not a value
// error. Defaulted fields reject an explicit null. A missing field is reported at the closing
// brace, and `id` is checked before `status`.
TEST(LiveStatusMember, ReadsBothFormsAndWritesEveryKey) {
    const Case cases[] = {
        {R"({"id":"a","name":"b","status":"c"})", k_bare_member},
        {R"({"lastActivityAt":"t","scheduledJobs":3,"queuedJobs":18446744073709551615,"working":true,"status":"c","role":"r","name":"b","id":"a"})",
         R"({"id":"a","name":"b","role":"r","status":"c","working":true,"queuedJobs":18446744073709551615,"scheduledJobs":3,"lastActivityAt":"t"})"},
        // Keys that are no field, whatever their value, are skipped; a key
        // that differs only in case is such a key.
        {R"({"color":{"deep":[[[{"x":null}]]]},"ID":"z","Name":7,"id":"a","name":"b","status":"c"})", k_bare_member},
        {R"({"ID":"z","name":"b","status":"c"})", "error: missing field `id` at line 1 column 34"},
        {R"({"name":"b"})", "error: missing field `id` at line 1 column 12"},
        {R"({"id":"a","name":"b"})", "error: missing field `status` at line 1 column 21"},
        {R"({"id":"a","name":"b","status":"c","working":null})",
         "error: invalid type: null, expected a boolean at line 1 column 48"},
        {R"({"id":"a","name":"b","status":"c","working":"true"})",
         "error: invalid type: string \"true\", expected a boolean at line 1 column 50"},
        {R"({"id":"a","name":"b","status":"c","queuedJobs":-1})",
         "error: invalid value: integer `-1`, expected usize at line 1 column 49"},
        {R"({"id":"a","name":"b","status":"c","queuedJobs":1.5})",
         "error: invalid type: floating point `1.5`, expected usize at line 1 column 50"},
        {R"({"id":"a","name":"b","status":"c","queuedJobs":18446744073709551616})",
         "error: invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 67"},
        {R"({"id":"a","name":"b","status":"c","scheduledJobs":null})",
         "error: invalid type: null, expected usize at line 1 column 54"},
        {R"({"id":"a","name":"b","status":"c","scheduledJobs":"3"})",
         "error: invalid type: string \"3\", expected usize at line 1 column 53"},
        {R"({"id":null,"name":"b","status":"c"})", "error: invalid type: null, expected a string at line 1 column 10"},
        {R"({"id":"a","name":"b","status":"c","role":null,"role":"r"})",
         "error: duplicate field `role` at line 1 column 52"},
        // The sequence form: the three defaulted fields fill in before
        // `lastActivityAt`, which has none, so 4 to 7 elements fail at 7.
        {R"(["a","b",null,"c",true,1,2,"t"])",
         R"({"id":"a","name":"b","role":null,"status":"c","working":true,"queuedJobs":1,"scheduledJobs":2,"lastActivityAt":"t"})"},
        {R"(["a","b",null,"c"])", "error: invalid length 7, expected struct LiveStatusMember with 8 elements at line 1 column 18"},
        {R"(["a","b",null,"c",true,1,2])",
         "error: invalid length 7, expected struct LiveStatusMember with 8 elements at line 1 column 27"},
        {R"(["a","b","r"])", "error: invalid length 3, expected struct LiveStatusMember with 8 elements at line 1 column 13"},
        {R"([])", "error: invalid length 0, expected struct LiveStatusMember with 8 elements at line 1 column 2"},
        {R"(["a","b",null,"c",true,1,2,"t",0])", "error: trailing characters at line 1 column 32"},
        {R"("a")", "error: invalid type: string \"a\", expected struct LiveStatusMember at line 1 column 3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(member_round_trip(c.input), c.expected) << c.input;
    }
}

TEST(LiveStatusMember, WritesTextsWithJsonEscapes) {
    LiveStatusMember member;
    member.id = "a/\xC3\xA9";
    member.name = "line\nquote\"ctl\x01";
    member.status = "s";
    std::string out = "[";
    serialize_live_status_member(member, out);
    EXPECT_EQ(out,
              R"([{"id":"a/é","name":"line\nquote\"ctl\u0001","role":null,"status":"s","working":false,"queuedJobs":0,"scheduledJobs":0,"lastActivityAt":null})");
}

// `id`, `title` and `status` are required and the six other strings are optional, null when
// absent. The sequence form needs all nine elements, and a short sequence's length error reports
// how many were given.
TEST(LiveStatusJob, RequiresIdTitleStatusAndAllNineElements) {
    const Case cases[] = {
        {R"({"id":"j","title":"t","status":"s"})",
         R"({"id":"j","title":"t","status":"s","agentId":null,"agentName":null,"source":null,"workspace":null,"scheduledFor":null,"updatedAt":null})"},
        {R"({"updatedAt":"u","scheduledFor":"f","workspace":"w","source":"o","agentName":"n","agentId":"i","status":"s","title":"t","id":"j"})",
         R"({"id":"j","title":"t","status":"s","agentId":"i","agentName":"n","source":"o","workspace":"w","scheduledFor":"f","updatedAt":"u"})"},
        {R"({"id":"j"})", "error: missing field `title` at line 1 column 10"},
        {R"({"id":"j","title":"t","status":"s","agentId":null,"agentName":"x","agentId":"a"})",
         "error: duplicate field `agentId` at line 1 column 75"},
        {R"(["j","t","s",null,null,null,null,null,null])",
         R"({"id":"j","title":"t","status":"s","agentId":null,"agentName":null,"source":null,"workspace":null,"scheduledFor":null,"updatedAt":null})"},
        {R"(["j","t","s",null,null,null,null,null])",
         "error: invalid length 8, expected struct LiveStatusJob with 9 elements at line 1 column 38"},
        {R"(["j","t"])", "error: invalid length 2, expected struct LiveStatusJob with 9 elements at line 1 column 9"},
        {R"(7)", "error: invalid type: integer `7`, expected struct LiveStatusJob at line 1 column 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(job_round_trip(c.input), c.expected) << c.input;
    }
}

// Automations skip unknown keys such as `color` with an array value. The sequence form needs all
// nine elements, and `schedule` must be a string when present.
TEST(LiveStatusAutomation, RequiresIdNameStatusAndAllNineElements) {
    const Case cases[] = {
        {R"({"id":"a","name":"n","status":"s","triggerType":"cron","schedule":"0 * * * *","color":[1]})",
         R"({"id":"a","name":"n","status":"s","agentId":null,"agentName":null,"triggerType":"cron","schedule":"0 * * * *","workspace":null,"updatedAt":null})"},
        // `id` is looked for first, whatever else is missing.
        {R"({"agentId":null})", "error: missing field `id` at line 1 column 16"},
        {R"({"id":"a","status":"s"})", "error: missing field `name` at line 1 column 23"},
        {R"(["a","n","s",null,null,null,null,null,"u"])",
         R"({"id":"a","name":"n","status":"s","agentId":null,"agentName":null,"triggerType":null,"schedule":null,"workspace":null,"updatedAt":"u"})"},
        {R"(["a","n","s"])", "error: invalid length 3, expected struct LiveStatusAutomation with 9 elements at line 1 column 13"},
        {R"({"id":"a","name":"n","status":"s","schedule":false})",
         "error: invalid type: boolean `false`, expected a string at line 1 column 50"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(automation_round_trip(c.input), c.expected) << c.input;
    }
}

// The snapshot read from `{}`: optional strings null, every count zero and every list empty.
constexpr const char* k_empty_snapshot =
    R"({"source":null,"updatedAt":null,"lastActivityAt":null,"currentRoute":null,"onlineMembers":0,"workingAgents":0,"queuedJobs":0,"scheduledJobs":0,"activeWork":0,"queueDepth":0,"totalRuns":0,"members":[],"jobs":[],"automations":[]})";

// Only the first four fields have no default, so a sequence of four nulls is enough while three
// fails. Elements in lists may use either form and duplicates are kept. A list given as null or as
// an object fails. Empty input fails at column 0, and error lines count the newlines read.
TEST(LiveStatusSnapshot, ReadsEveryFieldAsOptionalOrDefaulted) {
    // The snapshot is never written by this system; the generic writer
    // only serves to show what was read.
    const Case cases[] = {
        {"{}", k_empty_snapshot},
        {"{}\n\n", k_empty_snapshot},
        {"[null,null,null,null]", k_empty_snapshot},
        {R"({"members":[],"jobs":[],"automations":[],"source":null})", k_empty_snapshot},
        {R"({"source":"web","updatedAt":"u","lastActivityAt":"l","currentRoute":"/team","onlineMembers":1,"workingAgents":2,"queuedJobs":3,"scheduledJobs":4,"activeWork":5,"queueDepth":6,"totalRuns":18446744073709551615,"members":[{"id":"a","name":"b","status":"c"},{"id":"a","name":"b","status":"c"}],"jobs":[["j","t","s",null,null,null,null,null,null]],"automations":[{"id":"x","name":"y","status":"z"}],"Members":null})",
         R"({"source":"web","updatedAt":"u","lastActivityAt":"l","currentRoute":"/team","onlineMembers":1,"workingAgents":2,"queuedJobs":3,"scheduledJobs":4,"activeWork":5,"queueDepth":6,"totalRuns":18446744073709551615,"members":[{"id":"a","name":"b","role":null,"status":"c","working":false,"queuedJobs":0,"scheduledJobs":0,"lastActivityAt":null},{"id":"a","name":"b","role":null,"status":"c","working":false,"queuedJobs":0,"scheduledJobs":0,"lastActivityAt":null}],"jobs":[{"id":"j","title":"t","status":"s","agentId":null,"agentName":null,"source":null,"workspace":null,"scheduledFor":null,"updatedAt":null}],"automations":[{"id":"x","name":"y","status":"z","agentId":null,"agentName":null,"triggerType":null,"schedule":null,"workspace":null,"updatedAt":null}]})"},
        {R"(["s",null,null,null,9])",
         R"({"source":"s","updatedAt":null,"lastActivityAt":null,"currentRoute":null,"onlineMembers":9,"workingAgents":0,"queuedJobs":0,"scheduledJobs":0,"activeWork":0,"queueDepth":0,"totalRuns":0,"members":[],"jobs":[],"automations":[]})"},
        {"[null,null,null]", "error: invalid length 3, expected struct LiveStatusSnapshot with 14 elements at line 1 column 16"},
        {"[]", "error: invalid length 0, expected struct LiveStatusSnapshot with 14 elements at line 1 column 2"},
        {R"({"members":null})", "error: invalid type: null, expected a sequence at line 1 column 15"},
        {R"({"jobs":{}})", "error: invalid type: map, expected a sequence at line 1 column 8"},
        // One bad element fails the whole snapshot.
        {R"({"members":[{"id":"a","name":"b"}]})", "error: missing field `status` at line 1 column 33"},
        {"{\n  \"automations\": [\n    {\"id\": \"a\", \"name\": \"n\", \"status\": 1}\n  ]\n}",
         "error: invalid type: integer `1`, expected a string at line 3 column 40"},
        {R"({"totalRuns":-1})", "error: invalid value: integer `-1`, expected usize at line 1 column 15"},
        {R"({"onlineMembers":2e0})", "error: invalid type: floating point `2.0`, expected usize at line 1 column 20"},
        {R"({"queueDepth":1,"queueDepth":1})", "error: duplicate field `queueDepth` at line 1 column 28"},
        {"", "error: EOF while parsing a value at line 1 column 0"},
        {"  \n", "error: EOF while parsing a value at line 2 column 0"},
        {"{} {}", "error: trailing characters at line 1 column 4"},
        {R"({"source":"web")", "error: EOF while parsing an object at line 1 column 15"},
        {"null", "error: invalid type: null, expected struct LiveStatusSnapshot at line 1 column 4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<LiveStatusSnapshot>(c.input), c.expected) << c.input;
    }
}

// An unknown key whose value nests a thousand arrays deep is skipped and the snapshot still reads
// as empty.
TEST(LiveStatusSnapshot, SkipsAnUnknownKeyOfAnyDepth) {
    const std::string deep = std::string(1000, '[') + std::string(1000, ']');
    EXPECT_EQ(round_trip<LiveStatusSnapshot>(R"({"color":)" + deep + "}"), k_empty_snapshot);
}

// List readers start at the reader's current position, past leading whitespace. They replace the
// vector's contents and leave the reader just after the closing bracket. On failure they return
// false, and the message stays in the reader without the "error: " prefix.
TEST(LiveStatusSnapshot, ListReadersReadAtTheReadersPosition) {
    {
        json::Reader reader(R"( [{"id":"a","name":"b","status":"c"},["d","e",null,"f",false,0,1,null]] ,)");
        // Three placeholder entries show that reading replaces the list rather than appending to
        // it.
        std::vector<LiveStatusMember> members(3);
        ASSERT_TRUE(json_read_live_status_members(reader, members)) << reader.take_error().to_string();
        ASSERT_EQ(members.size(), 2u);
        EXPECT_EQ(members[0].id, "a");
        EXPECT_EQ(members[1].status, "f");
        EXPECT_EQ(members[1].scheduled_jobs, 1u);
        // The next non-space character after the list is the comma, so the reader stopped right
        // after the closing bracket.
        EXPECT_EQ(reader.parse_whitespace(), ',');
    }
    {
        json::Reader reader(R"([{"id":"j","title":"t"}])");
        std::vector<LiveStatusJob> jobs;
        EXPECT_FALSE(json_read_live_status_jobs(reader, jobs));
        EXPECT_EQ(reader.take_error().to_string(), "missing field `status` at line 1 column 23");
    }
    {
        json::Reader reader("null");
        std::vector<LiveStatusAutomation> automations;
        EXPECT_FALSE(json_read_live_status_automations(reader, automations));
        EXPECT_EQ(reader.take_error().to_string(), "invalid type: null, expected a sequence at line 1 column 4");
    }
}

// A snapshot is fresh when its age is between zero and ninety seconds, both ends included: exactly
// 90s passes and one nanosecond more fails. Any negative age, meaning a time after now, is not
// fresh. `now` is an arbitrary fixed point so the cases do not depend on the clock.
TEST(LiveStatusSnapshot, FreshMeansAtMostNinetySecondsOldAndNotInTheFuture) {
    const auto now = std::chrono::system_clock::time_point(1'700'000'000s);
    const struct {
        std::chrono::system_clock::duration age;
        bool fresh;
    } cases[] = {
        {0s, true},          {89s, true},         {90s, true},  {90s + 1ns, false},
        {91s, false},        {3600s, false},      {-1ns, false}, {-3600s, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(live_status_is_fresh(now - c.age, now), c.fresh) << c.age.count() << "ns";
    }
}

}  // namespace
}  // namespace zorla::records
