/*
 * Tests the analytics service record. write_analytics_record writes analytics.json with two-space
 * indentation, and afterwards bin, queue and runs exist beside it. remove_analytics_record leaves
 * the file alone when its pid differs or it cannot be read. append_analytics_log adds lines that
 * start with a unix-ms time.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "analytics/service_record.hpp"
#include "support/temp_dir.hpp"

namespace zorla::analytics {
namespace {

namespace fs = std::filesystem;

TEST(ServiceRecord, WriteAndRemoveOnlyOurOwn) {
    testing::TempDir dir;
    const state::StateLayout layout = state::state_layout_for_root(dir / "home");
    records::AnalyticsRecord record{4242, "127.0.0.1", 19823, "http://127.0.0.1:19823", "unix-ms:1"};
    ASSERT_TRUE(write_analytics_record(layout, record).ok());
    EXPECT_EQ(testing::read_file(layout.analytics_file),
              "{\n  \"pid\": 4242,\n  \"host\": \"127.0.0.1\",\n  \"port\": 19823,\n  \"url\": \"http://127.0.0.1:19823\",\n"
              "  \"startedAt\": \"unix-ms:1\"\n}\n");
    EXPECT_TRUE(fs::is_directory(layout.bin_dir) && fs::is_directory(layout.queue_dir) && fs::is_directory(layout.runs_dir));
    // Only the record remains: no temporary is left beside it.
    EXPECT_EQ(testing::file_names(layout.root), (std::set<std::string>{"analytics.json", "bin", "queue", "runs"}));

    // Another instance's record, or something that is not a record, stays.
    EXPECT_TRUE(remove_analytics_record(layout, 4243).ok());
    EXPECT_TRUE(fs::exists(layout.analytics_file));
    testing::write_file(layout.analytics_file, "{torn");
    EXPECT_TRUE(remove_analytics_record(layout, 4242).ok());
    EXPECT_TRUE(fs::exists(layout.analytics_file));

    ASSERT_TRUE(write_analytics_record(layout, record).ok());
    EXPECT_TRUE(remove_analytics_record(layout, 4242).ok());
    EXPECT_FALSE(fs::exists(layout.analytics_file));
    EXPECT_TRUE(remove_analytics_record(layout, 4242).ok());

    // A folder in the record's place cannot be replaced.
    fs::create_directories(layout.analytics_file);
    const auto failed = write_analytics_record(layout, record);
    ASSERT_FALSE(failed.ok());
    // The error text starts with the replace step followed by the record's path.
    EXPECT_TRUE(failed.error().to_string().starts_with("replace " + layout.analytics_file.string())) << failed.error().to_string();
}

TEST(ServiceRecord, LogLines) {
    testing::TempDir dir;
    const state::StateLayout layout = state::state_layout_for_root(dir / "home");
    append_analytics_log(layout, "analytics daemon started at http://127.0.0.1:1");
    append_analytics_log(layout, "analytics daemon stopped");
    const std::string log = testing::read_file(layout.analytics_log);
    const auto first_end = log.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    EXPECT_TRUE(log.starts_with("unix-ms:"));
    // The text from the first space to the first newline is the message with its leading space, so
    // the time is a single token.
    EXPECT_EQ(log.substr(log.find(' '), first_end - log.find(' ')), " analytics daemon started at http://127.0.0.1:1");
    EXPECT_TRUE(log.ends_with(" analytics daemon stopped\n"));

    // A log that cannot be written is no failure.
    fs::remove(layout.analytics_log);
    fs::create_directories(layout.analytics_log);
    // No assertion follows: the call returning normally with a folder in the log's place is the
    // whole check.
    append_analytics_log(layout, "dropped");
}

}  // namespace
}  // namespace zorla::analytics
