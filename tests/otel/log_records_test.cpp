/*
 * Tests the conversion of JSON values and attributes into OTLP AnyValue JSON, and the building of
 * one log record and of a one-record export document. Every check compares exact compact text, so
 * member order, number forms and string escapes are all pinned down. An environment guard fixes
 * HOSTNAME and the OTEL variables where the resource is built.
 */
#include "otel/log_records.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "support/scoped_env.hpp"
#include "version.hpp"

namespace zorla::otel {
namespace {

using testing::ScopedEnv;

json::Value parse(std::string_view text) {
    auto value = json::read_document<json::Value>(text);
    EXPECT_TRUE(value.ok()) << text;
    return value.ok() ? *value : json::Value();
}

std::string compact(const json::Value& value) { return json::to_text(value); }

// Integers that fit uint64 or int64 become intValue strings, and 2^64 falls back to doubleValue.
// Any number with a fraction or exponent is a double, printed with ".0" when whole ("2e3" becomes
// 2000.0). null becomes an empty stringValue. Object members come out in byte order of their keys:
// input b, a, A gives A, a, b.
TEST(JsonToOtlpValue, ConvertsEveryKindOfValue) {
    struct Case {
        const char* json;
        const char* otlp;
    };
    const Case cases[] = {
        {"null", R"({"stringValue":""})"},
        {"true", R"({"boolValue":true})"},
        {"false", R"({"boolValue":false})"},
        {"42", R"({"intValue":"42"})"},
        {"-7", R"({"intValue":"-7"})"},
        {"0", R"({"intValue":"0"})"},
        {"18446744073709551615", R"({"intValue":"18446744073709551615"})"},
        {"-9223372036854775808", R"({"intValue":"-9223372036854775808"})"},
        {"18446744073709551616", R"({"doubleValue":1.8446744073709552e19})"},
        {"1.5", R"({"doubleValue":1.5})"},
        {"1.0", R"({"doubleValue":1.0})"},
        {"2e3", R"({"doubleValue":2000.0})"},
        {R"("")", R"({"stringValue":""})"},
        {R"(" x ")", R"({"stringValue":" x "})"},
        {"[]", R"({"arrayValue":{"values":[]}})"},
        {R"([1,"a",null,""])",
         R"({"arrayValue":{"values":[{"intValue":"1"},{"stringValue":"a"},{"stringValue":""},{"stringValue":""}]}})"},
        {"{}", R"({"kvlistValue":{"values":[]}})"},
        {R"({"b":1,"a":null,"A":[true]})",
         R"({"kvlistValue":{"values":[{"key":"A","value":{"arrayValue":{"values":[{"boolValue":true}]}}},)"
         R"({"key":"a","value":{"stringValue":""}},{"key":"b","value":{"intValue":"1"}}]}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(compact(json_to_otlp_value(parse(c.json))), c.otlp);
    }
}

// At the top level, null and "" attributes are dropped, while " ", false and 0 are kept. Inside
// nested values, null and "" both become an empty stringValue. collect_otlp_key_values given an
// array rather than an object yields an empty list.
TEST(CollectLogAttributes, NullAndEmptyTextAreLeftOutOnlyAtTopLevel) {
    const std::vector<LogAttribute> attributes = {
        {"null", nullptr},
        {"empty", ""},
        {"space", " "},
        {"false", false},
        {"zero", 0},
        {"nested", parse(R"({"inner":null,"list":["",null]})")},
    };
    EXPECT_EQ(compact(collect_log_attributes(attributes)),
              R"([{"key":"space","value":{"stringValue":" "}},)"
              R"({"key":"false","value":{"boolValue":false}},)"
              R"({"key":"zero","value":{"intValue":"0"}},)"
              R"({"key":"nested","value":{"kvlistValue":{"values":[{"key":"inner","value":{"stringValue":""}},)"
              R"({"key":"list","value":{"arrayValue":{"values":[{"stringValue":""},{"stringValue":""}]}}}]}}}])");
    EXPECT_EQ(compact(collect_log_attributes({{"varnholt.run.id", nullptr}})), "[]");
    EXPECT_EQ(compact(collect_otlp_key_values(parse("[1]"))), "[]");
}

// Wall-clock nanoseconds since the epoch, the scale of timeUnixNano, so the record's time can be
// bracketed.
std::uint64_t now_nanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Each severity maps to a fixed number and upper-case text. timeUnixNano is a digit string between
// the two bracketing clock reads, and observedTimeUnixNano equals it. The body is kept verbatim,
// including outer spaces, quotes and the newline; droppedAttributesCount is 0, and members are in
// key order.
TEST(BuildOtlpLogRecord, SeverityBodyTimeAndMemberOrder) {
    const std::pair<LogSeverity, const char*> severities[] = {
        {LogSeverity::trace, R"("severityNumber":1,"severityText":"TRACE")"},
        {LogSeverity::debug, R"("severityNumber":5,"severityText":"DEBUG")"},
        {LogSeverity::info, R"("severityNumber":9,"severityText":"INFO")"},
        {LogSeverity::warn, R"("severityNumber":13,"severityText":"WARN")"},
        {LogSeverity::error, R"("severityNumber":17,"severityText":"ERROR")"},
        {LogSeverity::fatal, R"("severityNumber":21,"severityText":"FATAL")"},
    };
    for (const auto& [severity, severity_members] : severities) {
        const std::uint64_t before = now_nanos();
        const json::Value record = build_otlp_log_record(severity, "  Run r1 FAILED: \"x\"\n ", {{"k", "v"}});
        const std::uint64_t after = now_nanos();

        const std::string time = record.at("timeUnixNano").get<std::string>();
        ASSERT_FALSE(time.empty());
        ASSERT_EQ(time.find_first_not_of("0123456789"), std::string::npos) << time;
        EXPECT_GE(std::stoull(time), before);
        EXPECT_LE(std::stoull(time), after);
        EXPECT_EQ(compact(record), R"({"attributes":[{"key":"k","value":{"stringValue":"v"}}],)"
                                   R"("body":{"stringValue":"  Run r1 FAILED: \"x\"\n "},"droppedAttributesCount":0,)"
                                   R"("observedTimeUnixNano":")" +
                                       time + R"(",)" + severity_members + R"(,"timeUnixNano":")" + time + R"("})");
    }
}

// Each byte that is not valid UTF-8, in the body, the key or the value, becomes the three-byte
// U+FFFD replacement character.
TEST(BuildOtlpLogRecord, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    const json::Value record = build_otlp_log_record(LogSeverity::info, "bad \xff byte", {{"k\xfe", "v\xc3"}});
    EXPECT_EQ(record.at("body").at("stringValue"), "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(compact(record.at("attributes")),
              "[{\"key\":\"k\xEF\xBF\xBD\",\"value\":{\"stringValue\":\"v\xEF\xBF\xBD\"}}]");
}

// The resource attributes come in a fixed order: service.name, service.version,
// service.instance.id as "<host>-<pid>", host.name, os.type, and process.pid as intValue. Pairs
// from OTEL_RESOURCE_ATTRIBUTES follow, where "empty=" is dropped because its value is empty.
TEST(BuildOtlpExport, OneLineDocumentHoldsOneOfEachLevel) {
    ScopedEnv hostname("HOSTNAME", "box");
    ScopedEnv service("OTEL_SERVICE_NAME", std::nullopt);
    ScopedEnv extra("OTEL_RESOURCE_ATTRIBUTES", "team=core,empty=");
    const json::Value document =
        build_otlp_export("varnholt-zorla-daemon", "varnholt.zorla.daemon", LogSeverity::error, "run r1 failed",
                          {{"varnholt.run.id", "r1"}});

    const std::string time =
        document.at("resourceLogs").at(0).at("scopeLogs").at(0).at("logRecords").at(0).at("timeUnixNano");
    // The same pid appears both in the instance id and in process.pid.
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(compact(document),
              R"({"resourceLogs":[{"resource":{"attributes":[)"
              R"({"key":"service.name","value":{"stringValue":"varnholt-zorla-daemon"}},)"
              R"({"key":"service.version","value":{"stringValue":")" ZORLA_VERSION R"("}},)"
              R"({"key":"service.instance.id","value":{"stringValue":"box-)" +
                  pid +
                  R"("}},)"
                  R"({"key":"host.name","value":{"stringValue":"box"}},)"
                  R"({"key":"os.type","value":{"stringValue":"linux"}},)"
                  R"({"key":"process.pid","value":{"intValue":")" +
                  pid +
                  R"("}},)"
                  R"({"key":"team","value":{"stringValue":"core"}}]},)"
                  R"("scopeLogs":[{"logRecords":[{"attributes":[{"key":"varnholt.run.id","value":{"stringValue":"r1"}}],)"
                  R"("body":{"stringValue":"run r1 failed"},"droppedAttributesCount":0,"observedTimeUnixNano":")" +
                  time + R"(","severityNumber":17,"severityText":"ERROR","timeUnixNano":")" + time +
                  R"("}],"scope":{"name":"varnholt.zorla.daemon","version":")" ZORLA_VERSION R"("}}]}]})");
}

// Each group becomes one resourceLogs entry with a single scopeLogs in input order, even when it
// has no records or no resource attributes.
TEST(CollectResourceLogs, OneEntryPerGroupInOrder) {
    const json::Value resource_a = parse(R"([{"key":"service.name","value":{"stringValue":"a"}}])");
    const std::vector<ResourceLogsGroup> groups = {
        {resource_a, "scope.a", {parse(R"({"n":1})"), parse(R"({"n":2})")}},
        {json::Value::array(), "scope.b", {}},
    };
    EXPECT_EQ(compact(collect_resource_logs(groups)),
              R"([{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"a"}}]},)"
              R"("scopeLogs":[{"logRecords":[{"n":1},{"n":2}],"scope":{"name":"scope.a","version":")" ZORLA_VERSION
              R"("}}]},)"
              R"({"resource":{"attributes":[]},)"
              R"("scopeLogs":[{"logRecords":[],"scope":{"name":"scope.b","version":")" ZORLA_VERSION R"("}}]}])");
}

}  // namespace
}  // namespace zorla::otel
