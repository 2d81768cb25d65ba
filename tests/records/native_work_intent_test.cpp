/*
 * Tests the native work intent record, read from JSON in object or sequence form and written
 * compact. Table cases go through round_trip<Record>, which returns the written record or "error:
 * " plus the message. In the expected strings, version, daemonPid, daemonInstance and group (null
 * when absent) are always written. jobName, bootUptimeMs and cgroup appear only when set, in that
 * order after group.
 */
#include "records/native_work_intent.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/record_testing.hpp"

namespace zorla::records {
namespace {

using testing::round_trip;

// One table row: the input text and the exact written record or error string expected back.
struct Case {
    std::string input;
    std::string expected;
};

// Written form when only the three required fields are given; group still appears, as null.
constexpr const char* k_first_write = R"({"version":1,"daemonPid":2,"daemonInstance":"i","group":null})";

TEST(NativeWorkIntent, ObjectForm) {
    // version is a u8, daemonPid and group are u32, and bootUptimeMs is a u64. Each accepts its
    // maximum and refuses one past it, negatives and fractions. An empty daemonInstance is
    // accepted, and an explicit null for an optional field equals leaving it out. version,
    // daemonPid and daemonInstance are required. A bare number is refused as not a Record.
    const Case cases[] = {
        {R"({"version":1,"daemonPid":2,"daemonInstance":"i"})", k_first_write},
        {R"({"version":1,"daemonPid":2,"daemonInstance":"i","group":null,"jobName":null,"bootUptimeMs":null})",
         k_first_write},
        // No aliases: `job_name` is skipped.
        {R"({"job_name":"j","daemonInstance":"i","daemonPid":2,"version":1})", k_first_write},
        {R"({"version":2,"daemonPid":4294967295,"daemonInstance":"","group":4294967295,"bootUptimeMs":18446744073709551615})",
         R"({"version":2,"daemonPid":4294967295,"daemonInstance":"","group":4294967295,"bootUptimeMs":18446744073709551615})"},
        {R"({"version":256})", "error: invalid value: integer `256`, expected u8 at line 1 column 14"},
        {R"({"version":-1})", "error: invalid value: integer `-1`, expected u8 at line 1 column 13"},
        {R"({"version":1.5})", "error: invalid type: floating point `1.5`, expected u8 at line 1 column 14"},
        {R"({"daemonPid":4294967296})", "error: invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
        {R"({"group":-3})", "error: invalid value: integer `-3`, expected u32 at line 1 column 11"},
        {R"({"bootUptimeMs":-1})", "error: invalid value: integer `-1`, expected u64 at line 1 column 18"},
        {R"({"version":1,"daemonPid":2,"daemonInstance":3})",
         "error: invalid type: integer `3`, expected a string at line 1 column 45"},
        {R"({"group":null,"group":5})", "error: duplicate field `group` at line 1 column 21"},
        {R"({"version":1,"daemonInstance":"i"})", "error: missing field `daemonPid` at line 1 column 34"},
        {R"({"jobName":"j"})", "error: missing field `version` at line 1 column 15"},
        {"7", "error: invalid type: integer `7`, expected struct Record at line 1 column 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<Record>(c.input), c.expected) << c.input;
    }
}

TEST(NativeWorkIntent, SequenceFormMayEndAfterGroup) {
    // The sequence form needs at least the first four elements, through group, and the later three
    // may be dropped from the end. Positions are fixed, so giving bootUptimeMs needs a null in the
    // jobName slot. Eight elements count as trailing characters.
    const Case cases[] = {
        {R"([1,2,"i",null])", k_first_write},
        {R"([1,2,"i",9,"j"])", R"({"version":1,"daemonPid":2,"daemonInstance":"i","group":9,"jobName":"j"})"},
        {R"([1,2,"i",null,null,5])", R"({"version":1,"daemonPid":2,"daemonInstance":"i","group":null,"bootUptimeMs":5})"},
        {R"([1,2,"i",null,"j",5,"/c"])",
         R"({"version":1,"daemonPid":2,"daemonInstance":"i","group":null,"jobName":"j","bootUptimeMs":5,"cgroup":"/c"})"},
        {R"([1,2,"i"])", "error: invalid length 3, expected struct Record with 7 elements at line 1 column 9"},
        {R"([1,2,"i","7"])", "error: invalid type: string \"7\", expected u32 at line 1 column 12"},
        {R"([1,2,"i",null,"j",5,null,null])", "error: trailing characters at line 1 column 26"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip<Record>(c.input), c.expected) << c.input;
    }
}

TEST(NativeWorkIntent, ReadsIntoTheNamedMembers) {
    // Keys given in reverse order still land in the matching members, and the cgroup path is kept
    // verbatim.
    auto intent = deserialize_native_work_intent(
        R"({"cgroup":"/sys/fs/cgroup/x","bootUptimeMs":6,"jobName":"j","group":4,"daemonInstance":"i","daemonPid":2,"version":1})");
    ASSERT_TRUE(intent.ok()) << intent.error().to_string();
    EXPECT_EQ(intent->version, 1);
    EXPECT_EQ(intent->daemon_pid, 2u);
    EXPECT_EQ(intent->daemon_instance, "i");
    EXPECT_EQ(intent->group, 4u);
    EXPECT_EQ(intent->job_name, "j");
    EXPECT_EQ(intent->boot_uptime_ms, 6u);
    EXPECT_EQ(intent->cgroup, "/sys/fs/cgroup/x");
}

TEST(NativeWorkIntent, WrittenCompactWithoutLineFeed) {
    Record intent;
    intent.version = 1;
    intent.daemon_pid = 4242;
    intent.daemon_instance = "inst-1";
    std::string out;
    // With only the required fields set, group is written as null and no optional key follows.
    serialize_native_work_intent(intent, out);
    EXPECT_EQ(out, R"({"version":1,"daemonPid":4242,"daemonInstance":"inst-1","group":null})");

    intent.job_name = "Global\\VarnholtZorla-" + std::string(64, 'a');
    intent.boot_uptime_ms = 123456789;
    // out is cleared before each write, so each comparison sees exactly one record.
    out.clear();
    serialize_native_work_intent(intent, out);
    EXPECT_EQ(out, R"({"version":1,"daemonPid":4242,"daemonInstance":"inst-1","group":null,"jobName":"Global\\VarnholtZorla-)" +
                       std::string(64, 'a') + R"(","bootUptimeMs":123456789})");
    // The record ends at the closing brace, with no line feed after it.
    EXPECT_EQ(out.back(), '}');

    auto back = deserialize_native_work_intent(out);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back->job_name, intent.job_name);
    // An unset group is written as null and reads back as an empty optional.
    EXPECT_FALSE(back->group.has_value());

    intent.group = 77;
    // Unlike group, a reset job_name removes the jobName key from the output entirely.
    intent.job_name.reset();
    out.clear();
    serialize_native_work_intent(intent, out);
    EXPECT_EQ(out, R"({"version":1,"daemonPid":4242,"daemonInstance":"inst-1","group":77,"bootUptimeMs":123456789})");

    // cgroup, once set, is written last, after bootUptimeMs.
    intent.cgroup = "/sys/fs/cgroup/VarnholtZorla-" + std::string(64, 'a');
    out.clear();
    serialize_native_work_intent(intent, out);
    EXPECT_EQ(out, R"({"version":1,"daemonPid":4242,"daemonInstance":"inst-1","group":77,"bootUptimeMs":123456789,"cgroup":"/sys/fs/cgroup/VarnholtZorla-)" +
                       std::string(64, 'a') + R"("})");
}

}  // namespace
}  // namespace zorla::records
