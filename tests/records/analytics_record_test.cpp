/*
 * Checks the JSON reader and pretty writer for the analytics record and the reader for the install
 * record. The reader takes keys in any order, skips unknown keys whatever their value, and allows
 * trailing whitespace. It refuses missing, repeated, out-of-range or wrongly typed fields, array
 * forms and text after the object, and its messages give a line and column.
 */
#include <gtest/gtest.h>

#include <string>

#include "records/analytics_record.hpp"

namespace zorla::records {
namespace {

TEST(AnalyticsRecord, ReadingRules) {
    const std::string valid = R"({"pid":7,"host":"[::1]","port":19823,"url":"http://[::1]:19823","startedAt":"unix-ms:1"})";
    // Unknown keys with nested values are skipped, the keys come in any order, and pid may reach
    // 4294967295.
    auto record = parse_analytics_record(R"({"note":{"x":[1]},"startedAt":"unix-ms:1","url":"u","port":0,"host":"h","pid":4294967295})");
    ASSERT_TRUE(record.ok()) << record.error().to_string();
    EXPECT_EQ(record->pid, 4294967295u);
    EXPECT_TRUE(parse_analytics_record(valid + "\r\n\t ").ok());

    // Each refused text is paired with its exact message. The port 70000 is refused as out of
    // range for a u16.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"pid":7,"host":"h","port":1,"url":"u"})", "missing field `startedAt` at line 1 column 39"},
        {R"({"pid":7,"host":"h","port":70000,"url":"u","startedAt":"s"})",
         "invalid value: integer `70000`, expected u16 at line 1 column 32"},
        {R"({"pid":7,"pid":8,"host":"h","port":1,"url":"u","startedAt":"s"})", "duplicate field `pid` at line 1 column 14"},
        {valid + R"({})", "trailing characters at line 1 column 89"},
        {R"([7,"h",1,"u","s"])", "invalid type: sequence, expected struct AnalyticsRecord at line 1 column 0"},
        {R"({"pid":7,"host":null,"port":1,"url":"u","startedAt":"s"})",
         "invalid type: null, expected a string at line 1 column 20"},
    };
    for (const auto& [text, message] : refused) {
        const auto parsed = parse_analytics_record(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.error().to_string(), message) << text;
    }

    std::string pretty;
    // The pretty style indents by two spaces and writes the fields in the fixed order pid, host,
    // port, url, startedAt, whatever order they were read in.
    serialize_analytics_record(*parse_analytics_record(valid), pretty, json::Style::pretty);
    EXPECT_EQ(pretty, "{\n  \"pid\": 7,\n  \"host\": \"[::1]\",\n  \"port\": 19823,\n  \"url\": \"http://[::1]:19823\",\n"
                      "  \"startedAt\": \"unix-ms:1\"\n}");
}

TEST(InstallRecord, ReadingRules) {
    // An empty version string is accepted as it stands.
    const std::string all = R"("version":"","channel":"stable","installed_at":"2026","artifact_url":"a","sha256":"s")";
    // A trailing line feed and an unknown key with a null value are both allowed.
    auto record = parse_install_record("{" + all + R"(,"extra":null})" + "\n");
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->version, "");
    EXPECT_EQ(record->installed_at, "2026");
    // Refused texts: missing sha256, a null channel, missing artifact_url, and a second value
    // after the object.
    for (const std::string& text : {
             std::string(R"({"version":"1","channel":"c","installed_at":"t","artifact_url":"a"})"),
             std::string(R"({"version":"1","channel":null,"installed_at":"t","artifact_url":"a","sha256":"s"})"),
             std::string(R"({"version":"1","channel":"c","installed_at":"t","sha256":"s"})"),
             "{" + all + "} {}",
         }) {
        EXPECT_FALSE(parse_install_record(text).ok()) << text;
    }
}

}  // namespace
}  // namespace zorla::records
