/*
 * Tests how one JSONL line of an OTLP log export becomes OtlpLogRecord values, and how the newest
 * records of a whole file are gathered. line wraps record objects in the resourceLogs, scopeLogs
 * and logRecords nesting, and entry makes a numbered record. parse runs a text through
 * json::Document into parse_otlp_log_line. otlp_time_text renders the stored millisecond time so
 * it can be compared as text.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "analytics/otlp_records.hpp"
#include "support/temp_dir.hpp"

namespace zorla::analytics {
namespace {

/// One export line as the daemon writes it.
std::string line(const std::string& records) {
    return R"({"resourceLogs":[{"resource":{},"scopeLogs":[{"scope":{"name":"varnholt.zorla.daemon"},"logRecords":[)" +
           records + "]}]}]}";
}

// timeUnixNano is n followed by six zeros, so entry(21) is 21 ms written in nanoseconds. Its
// message "m21" lets the tests check which records were kept.
std::string entry(int n, int severity = 9) {
    return R"({"timeUnixNano":")" + std::to_string(n) + R"(000000","severityNumber":)" + std::to_string(severity) +
           R"(,"body":{"stringValue":"m)" + std::to_string(n) + R"("}})";
}

std::vector<OtlpLogRecord> parse(const std::string& text) {
    json::Document document;
    // EXPECT is used rather than ASSERT because a helper that returns a value cannot use ASSERT. A
    // failed parse is recorded, and the root is still passed on.
    EXPECT_TRUE(document.parse(text)) << text;
    return parse_otlp_log_line(document.root());
}

TEST(OtlpRecords, ReadsTheDaemonsLine) {
    const auto records = parse(line(
        R"({"timeUnixNano":"1700000000123456789","severityNumber":17,"severityText":"ERROR","body":{"stringValue":"run r-7 failed"},"attributes":[{"key":"varnholt.run.id","value":{"stringValue":"r-7"}}]})"));
    ASSERT_EQ(records.size(), 1u);
    // The nanosecond text is cut to milliseconds by dropping its last six digits:
    // 1700000000123456789 becomes 1700000000123.
    EXPECT_EQ(otlp_time_text(records[0].time_ms), "1700000000123");
    EXPECT_EQ(records[0].severity_number, 17);
    EXPECT_EQ(records[0].message, "run r-7 failed");
    EXPECT_EQ(records[0].attributes.at("varnholt.run.id"), "r-7");
}

TEST(OtlpRecords, FieldRules) {
    struct Case {
        std::string record;
        std::string time;
        int severity;
        std::string message;
    };
    // Absent or refused fields give time 0, severity 9 and an empty message. The time must be a
    // JSON string of digits with an optional plus sign. A JSON number, a minus sign or a leading
    // space gives 0, and "2500000" gives 2 because the half millisecond is dropped. The 39-digit
    // value keeps 33 digits, far beyond 64 bits, while one more than it is refused. Severity must
    // be a non-negative JSON integer literal, so 17.0 and 1.7e1 are refused; 273 comes back as 17,
    // which is 273 minus 256.
    const Case cases[] = {
        {R"({})", "0", 9, ""},
        {R"({"timeUnixNano":"2500000"})", "2", 9, ""},
        {R"({"timeUnixNano":2500000})", "0", 9, ""},
        {R"({"timeUnixNano":"+2500000"})", "2", 9, ""},
        {R"({"timeUnixNano":"-2500000"})", "0", 9, ""},
        {R"({"timeUnixNano":" 2500000"})", "0", 9, ""},
        {R"({"timeUnixNano":"340282366920938463463374607431768211455"})", "340282366920938463463374607431768", 9, ""},
        {R"({"timeUnixNano":"340282366920938463463374607431768211456"})", "0", 9, ""},
        {R"({"severityNumber":21})", "0", 21, ""},
        {R"({"severityNumber":273})", "0", 17, ""},
        {R"({"severityNumber":"17"})", "0", 9, ""},
        {R"({"severityNumber":17.0})", "0", 9, ""},
        {R"({"severityNumber":1.7e1})", "0", 9, ""},
        {R"({"severityNumber":-17})", "0", 9, ""},
        {R"({"body":"plain"})", "0", 9, ""},
        {R"({"body":{"stringValue":""}})", "0", 9, ""},
    };
    for (const Case& c : cases) {
        const auto records = parse(line(c.record));
        ASSERT_EQ(records.size(), 1u) << c.record;
        EXPECT_EQ(otlp_time_text(records[0].time_ms), c.time) << c.record;
        EXPECT_EQ(records[0].severity_number, c.severity) << c.record;
        EXPECT_EQ(records[0].message, c.message) << c.record;
    }
}

// A later key replaces an earlier one ("s" ends as "later"), and stringValue is taken before
// boolValue. An intValue string that parses becomes a number; one that does not parse stays text.
// A numeric intValue and an unknown value kind keep their whole value object. Entries without a
// value, or with a key that is not a string, are dropped, which leaves eight.
TEST(OtlpRecords, AttributeValues) {
    const auto records = parse(line(
        R"({"attributes":[{"key":"s","value":{"stringValue":7}},{"key":"b","value":{"boolValue":true,"stringValue":"x"}},)"
        R"({"key":"i","value":{"intValue":"42"}},{"key":"neg","value":{"intValue":"-42"}},{"key":"word","value":{"intValue":"4x"}},)"
        R"({"key":"n","value":{"intValue":42}},{"key":"d","value":{"doubleValue":1.5}},{"key":"raw","value":{"other":1}},)"
        R"({"key":"nokey"},{"key":3,"value":{}},{"key":"s","value":{"stringValue":"later"}}]})"));
    ASSERT_EQ(records.size(), 1u);
    const auto& attributes = records[0].attributes;
    EXPECT_EQ(attributes.at("s"), "later");
    EXPECT_EQ(attributes.at("b"), "x");
    EXPECT_EQ(attributes.at("i"), 42);
    EXPECT_EQ(attributes.at("neg"), -42);
    EXPECT_EQ(attributes.at("word"), "4x");
    EXPECT_EQ(attributes.at("n"), nlohmann::json::parse(R"({"intValue":42})"));
    EXPECT_EQ(attributes.at("d"), 1.5);
    EXPECT_EQ(attributes.at("raw"), nlohmann::json::parse(R"({"other":1})"));
    EXPECT_EQ(attributes.count("nokey"), 0u);
    EXPECT_EQ(attributes.size(), 8u);
}

TEST(OtlpRecords, KeepsTheLastRecordsOfTheFile) {
    testing::TempDir dir;
    const auto path = dir / "daemon.otlp.jsonl";
    EXPECT_TRUE(read_recent_otlp_records(path, 80).empty());

    std::string text;
    for (int n = 1; n <= 100; ++n) {
        // Every seventh line ends in CRLF. After the fiftieth line, a blank line, a non-JSON line
        // and a JSON line without resourceLogs are added; none of them yields a record.
        text += line(entry(n)) + (n % 7 == 0 ? "\r\n" : "\n");
        if (n == 50) text += "\nnot json\n{\"other\":1}\n";
    }
    testing::write_file(path, text);
    auto records = read_recent_otlp_records(path, 80);
    ASSERT_EQ(records.size(), 80u);
    // Eighty of the hundred records remain, m21 to m100, so the extra lines took up none of the
    // eighty places.
    EXPECT_EQ(records.front().message, "m21");
    EXPECT_EQ(records.back().message, "m100");

    std::string many;
    for (int n = 1; n <= 100; ++n) many += (n > 1 ? "," : "") + entry(n);
    // The limit counts records, not lines. The single line holding a hundred records loses its
    // first twenty, and the earlier line loses its only record.
    testing::write_file(path, line(entry(0)) + "\n" + line(many));
    records = read_recent_otlp_records(path, 80);
    ASSERT_EQ(records.size(), 80u);
    EXPECT_EQ(records.front().message, "m21");

    // A line that is not UTF-8 is skipped alone, as a torn one is.
    testing::write_file(path, line(entry(1)) + "\n\xff\n" + line(entry(2)));
    records = read_recent_otlp_records(path, 80);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.front().message, "m1");
    EXPECT_EQ(records.back().message, "m2");
}

}  // namespace
}  // namespace zorla::analytics
