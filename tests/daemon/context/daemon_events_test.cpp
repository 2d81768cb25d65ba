/*
 * Tests how daemon telemetry events are built and where they are written.
 * new_daemon_telemetry_event stamps the daemon's identity on an event. record_context_event writes
 * to the ownership dataset, while record_daemon_event writes to the service's own telemetry file.
 * POST /telemetry fills in the fields a client event is missing before queuing it. The fixture
 * resolves an ownership context so that context events have a dataset layout to write to.
 */
#include "daemon/context/daemon_events.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/record.hpp"
#include "support/event_lines.hpp"
#include "support/service_fixture.hpp"
#include "version.hpp"

namespace zorla::daemon {
namespace {

using zorla::testing::read_file;
using zorla::testing::without_timestamp;

// The serialized line has a fixed field order and a null timestamp, and its metadata keys are
// sorted (a before z) whatever order they were inserted in.
TEST(DaemonTelemetryEvent, CarriesTheDaemonsIdentity) {
    json::Value metadata = json::Value::object();
    metadata["z"] = 1;
    metadata["a"] = nullptr;
    const records::TelemetryEvent event = new_daemon_telemetry_event("queue.created", "device-1", metadata);
    std::string line;
    records::serialize_telemetry_event(event, line);
    EXPECT_EQ(line, R"({"event":"queue.created","timestamp":null,"clientType":"zorla","surface":"zorla-daemon",)"
                    R"("version":")" ZORLA_VERSION R"(","deviceId":"device-1","metadata":{"a":null,"z":1}})");
}

class DaemonEventsTest : public testing::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        m_ownership = resolved();
    }
    state::OwnershipContext m_ownership;
};

// Context events go only to the dataset's telemetry file and daemon events only to the service's
// file. Once the policy is "disabled", both files stay byte for byte unchanged.
TEST_F(DaemonEventsTest, ContextEventsGoToTheDatasetAndFollowThePolicy) {
    record_context_event(*m_context, m_ownership, "api.sync", json::Value::object());
    record_daemon_event(*m_context, "daemon.started", json::Value::object());
    const std::string dataset = read_file(m_ownership.layout.telemetry_file);
    const std::string service = read_file(m_layout.telemetry_file);
    // The expected text keeps the double comma left where without_timestamp removed the timestamp
    // field.
    EXPECT_EQ(without_timestamp(dataset),
              R"({"event":"api.sync",,"clientType":"zorla","surface":"zorla-daemon","version":")" ZORLA_VERSION R"(",)"
              R"("deviceId":")" + std::string(testing::k_device_id) + R"(","metadata":{}})" "\n");
    EXPECT_NE(service.find(R"("event":"daemon.started")"), std::string::npos) << service;
    EXPECT_EQ(service.find("api.sync"), std::string::npos) << service;

    m_context->config.telemetry_policy = "disabled";
    record_context_event(*m_context, m_ownership, "api.sync", json::Value::object());
    record_daemon_event(*m_context, "daemon.started", json::Value::object());
    EXPECT_EQ(read_file(m_ownership.layout.telemetry_file), dataset);
    EXPECT_EQ(read_file(m_layout.telemetry_file), service);
}

// Fields the client sent are kept, including timestamp, surface, clientType and version, and
// missing fields get the daemon's values. An unknown field is dropped, metadata keys are sorted,
// and missing metadata becomes null. The second event gets a generated unix-ms timestamp, so only
// its prefix is checked.
TEST_F(DaemonEventsTest, ClientEventsKeepTheirValuesAndGetTheRestFilledIn) {
    const std::string posted =
        R"({"event":"ui.opened","timestamp":"unix-ms:5","surface":"web","metadata":{"b":2,"a":1},"extra":true})";
    EXPECT_EQ(answer(current("POST", "/telemetry", posted)), R"(200 {"success":true,"message":"telemetry queued"})");
    EXPECT_EQ(answer(current("POST", "/telemetry", R"({"event":"x","clientType":"cli","version":"9"})")),
              R"(200 {"success":true,"message":"telemetry queued"})");
    const std::string events = read_file(m_ownership.layout.telemetry_file);
    const std::string device = testing::k_device_id;
    std::string second = R"({"event":"x","timestamp":"unix-ms:)";
    ASSERT_EQ(events.rfind(R"({"event":"ui.opened","timestamp":"unix-ms:5","clientType":"zorla","surface":"web",)"
                           R"("version":")" ZORLA_VERSION
                           R"(","deviceId":")" + device + R"(","metadata":{"a":1,"b":2}})" "\n" +
                               second,
                           0),
              0u)
        << events;
    EXPECT_TRUE(events.ends_with(R"(","clientType":"cli","surface":"zorla-daemon","version":"9","deviceId":")" +
                                 device + R"(","metadata":null})" "\n"))
        << events;
    // The service's own telemetry is not touched.
    EXPECT_FALSE(std::filesystem::exists(m_layout.telemetry_file));
}

// With the policy "off", the reply is the same success message but nothing is written. A body
// without an event field fails to parse and returns an error instead of a reply. active_work of 0
// shows that no work was left pending.
TEST_F(DaemonEventsTest, PostedEventsAreDroppedWhenTelemetryIsOff) {
    m_context->config.telemetry_policy = "off";
    EXPECT_EQ(answer(current("POST", "/telemetry", R"({"event":"x"})")),
              R"(200 {"success":true,"message":"telemetry queued"})");
    EXPECT_FALSE(std::filesystem::exists(m_ownership.layout.telemetry_file));
    // A body that is not an event gets no answer at all.
    EXPECT_EQ(answer(current("POST", "/telemetry", R"({"metadata":{}})")),
              "error: parse JSON request body: missing field `event` at line 1 column 15");
    EXPECT_EQ(active_work(), 0u);
}

}  // namespace
}  // namespace zorla::daemon
