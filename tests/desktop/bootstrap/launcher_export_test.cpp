// The export of launcher incidents to a collector. The export settings are
// read once per process, so this program sets the endpoint before its
// first incident.

#include <gtest/gtest.h>

#include "desktop/bootstrap/launcher_records.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zorla::desktop::bootstrap {
namespace {

TEST(LauncherIncidentExport, IncidentsWithinTheBatchDelayGoInOneRequest) {
    testing::FakeHttpServer collector([](const testing::SeenRequest&) { return testing::answer(200, "{}"); });
    testing::ScopedEnv endpoint("OTEL_EXPORTER_OTLP_ENDPOINT", collector.origin() + "/");
    testing::ScopedEnv headers("OTEL_EXPORTER_OTLP_HEADERS", std::string("x-team=zorla"));
    testing::TempDir dir;
    const auto layout = state::state_layout_for_root(dir.path());
    init_launcher_log_export(layout, "first", "one");
    init_launcher_log_export(layout, "second", "");
    ASSERT_TRUE(testing::eventually([&] { return !collector.requests().empty(); }));
    const auto seen = collector.requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/logs");
    EXPECT_EQ(seen[0].header("x-team"), "zorla");
    const json::Value body = json::Value::parse(seen[0].body);
    ASSERT_EQ(body["resourceLogs"].size(), 1U);
    const json::Value& records = body["resourceLogs"][0]["scopeLogs"][0]["logRecords"];
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0]["body"]["stringValue"], "first");
    EXPECT_EQ(records[1]["body"]["stringValue"], "second");
    EXPECT_EQ(body["resourceLogs"][0]["scopeLogs"][0]["scope"]["name"], "varnholt.zorla.launcher");

    // After the batch was taken, the next incident starts a second request.
    init_launcher_log_export(layout, "third", "three");
    ASSERT_TRUE(testing::eventually([&] { return collector.requests().size() == 2; }));
    EXPECT_NE(collector.requests()[1].body.find("\"third\""), std::string::npos);
}

}  // namespace
}  // namespace zorla::desktop::bootstrap
