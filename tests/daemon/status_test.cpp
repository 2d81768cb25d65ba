/*
 * Tests the daemon's health and status answers, its config view, and the helper that reads one
 * string field from a record file. StatusTest builds on ServiceFixture, whose m_layout is the
 * service state root and whose resolved() yields an ownership context with its own layout.
 * request() asks without a context and current() with the current one; answer() gives the status
 * code, a space and the body. Status values come from record files that each test writes first,
 * from fields of m_context, and from the daemon file the fixture provides.
 */
#include "daemon/status.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "json/record.hpp"
#include "records/local_api_replies.hpp"
#include "support/file_state.hpp"
#include "support/service_fixture.hpp"
#include "version.hpp"

namespace zorla::daemon {
namespace {

using zorla::testing::set_age;
using zorla::testing::write_file;

class StatusTest : public testing::ServiceFixture {
protected:
    // The "daemon" object every full status answer ends with; both key-order tests expect it
    // verbatim, so it must match the daemon file the fixture sets up.
    std::string daemon_json() const {
        return R"({"pid":4242,"host":"127.0.0.1","port":19821,"url":"http://127.0.0.1:19821","acceptingWork":true,)"
               R"("startedAt":"unix-ms:1700000000000","drainRequestedAt":null})";
    }

    /// The remote-step records of both state directories.
    void write_remote_steps(const state::OwnershipContext& owner) {
        // The first three files go to the service root and the last three to the owner's layout.
        // Without a context, only the first three show in the answer.
        write_file(m_layout.device_registration_file, R"({"success":true,"registeredAt":"unix-ms:11"})");
        write_file(m_layout.feature_flags_file, R"({"checkedAt":"unix-ms:12","flags":[]})");
        write_file(m_layout.update_file, R"({"checkedAt":"unix-ms:13"})");
        write_file(owner.layout.ping_file, R"({"pingedAt":"unix-ms:14"})");
        write_file(owner.layout.telemetry_flush_file, R"({"flushedAt":"unix-ms:15"})");
        write_file(owner.layout.sync_file, R"({"syncedAt":"unix-ms:16"})");
    }
};

// ZORLA_VERSION is a string literal pasted between the raw strings, so the expected text is joined
// at compile time.
TEST_F(StatusTest, HealthMessage) {
    EXPECT_EQ(json::to_compact(health_message()),
              R"({"success":true,"message":"varnholt-zorla-daemon )" ZORLA_VERSION R"("})");
}

// With no ownership context there is no "ownership" key, account email is null, counts are zero,
// and ping, flush and sync are null even though their files exist.
TEST_F(StatusTest, WithoutContextEveryKeyInOrder) {
    write_remote_steps(resolved());
    // Both values are echoed from the context unchanged: the restart count and the launch-at-login
    // policy.
    m_context->web_server_restarts = 3;
    m_context->config.launch_at_login_policy = "enabled";
    const std::string expected =
        R"(200 {"success":true,"service":"varnholt-zorla-daemon","version":")" ZORLA_VERSION R"(",)"
        R"("url":"http://127.0.0.1:19821","stateDir":")" +
        m_layout.root.string() + R"(","deviceId":")" + testing::k_device_id +
        R"(","acceptingWork":true,"queueDepth":0,"activeRuns":0,"runningSessions":0,"activeTriggerWork":0,)"
        R"("account":{"email":null,"planState":"unknown"},"onlineMembers":0,"workingAgents":0,"queuedJobs":0,)"
        R"("scheduledJobs":0,"channels":0,"channelThreads":0,"members":[],"jobs":[],"automations":[],)"
        R"("launchAtLoginPolicy":"enabled","telemetryPolicy":"local-buffered",)"
        R"("lastDeviceRegistrationAt":"unix-ms:11","lastPingAt":null,"lastFeatureFlagCheckAt":"unix-ms:12",)"
        R"("lastTelemetryFlushAt":null,"lastSyncAt":null,"lastUpdateCheckAt":"unix-ms:13",)"
        R"("webServerRestarts":3,"daemon":)" +
        daemon_json() + "}";
    EXPECT_EQ(answer(request("GET", "/status")), expected);
}

// With the current context, counts merge the owner's queue and runs with its live web snapshot.
// For example, queueDepth 5 is 2 queue files plus the snapshot's 3. Members, jobs and automations
// gain their missing keys as null or 0.
TEST_F(StatusTest, WithCurrentContextEveryKeyInOrder) {
    const state::OwnershipContext owner = resolved();
    write_remote_steps(owner);
    write_file(owner.layout.queue_dir / "a.json", R"({"id":"a","status":"queued","scheduledFor":"tomorrow"})");
    write_file(owner.layout.queue_dir / "b.json", R"({"id":"b","status":"running"})");
    write_file(owner.layout.runs_dir / "r1.json",
               R"({"id":"r1","status":"running","prompt":"p","agentId":"ada","command":[],"logPath":"l",)"
               R"("createdAt":"unix-ms:1","daemonInstanceId":")" +
                   std::string(testing::k_instance_id) + R"("})");
    write_file(owner.layout.web_status_file,
               R"({"queueDepth":3,"activeWork":1,"onlineMembers":4,"workingAgents":0,"queuedJobs":1,)"
               R"("members":[{"id":"m1","name":"Ada","status":"online","working":true,"queuedJobs":2}],)"
               R"("jobs":[{"id":"j1","title":"Nightly","status":"scheduled"}],)"
               R"("automations":[{"id":"a1","name":"Digest","status":"active"}]})");
    write_file(owner.layout.channels_file,
               R"({"channels":[{"id":"c1","name":"General"},{"id":"c2","name":"Ops"}],)"
               R"("threads":[{"id":"t1","channelId":"c1"}]})");
    // Shows up as "acceptingWork":false in the answer.
    m_context->accepting_work = false;

    const std::string expected =
        R"(200 {"success":true,"ownership":{"generation":")" + owner.generation + R"(","ownerKey":")" +
        owner.owner_key + R"(","datasetId":")" + owner.dataset_id +
        R"("},"service":"varnholt-zorla-daemon","version":")" ZORLA_VERSION
        R"(","url":"http://127.0.0.1:19821","stateDir":")" +
        m_layout.root.string() + R"(","deviceId":")" + testing::k_device_id +
        R"(","acceptingWork":false,"queueDepth":5,"activeRuns":3,"runningSessions":1,"activeTriggerWork":2,)"
        R"("account":{"email":"maker@example.test","planState":"unknown"},"onlineMembers":4,"workingAgents":1,)"
        R"("queuedJobs":2,"scheduledJobs":1,"channels":2,"channelThreads":1,)"
        R"("members":[{"id":"m1","name":"Ada","role":null,"status":"online","working":true,"queuedJobs":2,)"
        R"("scheduledJobs":0,"lastActivityAt":null}],)"
        R"("jobs":[{"id":"j1","title":"Nightly","status":"scheduled","agentId":null,"agentName":null,"source":null,)"
        R"("workspace":null,"scheduledFor":null,"updatedAt":null}],)"
        R"("automations":[{"id":"a1","name":"Digest","status":"active","agentId":null,"agentName":null,)"
        R"("triggerType":null,"schedule":null,"workspace":null,"updatedAt":null}],)"
        R"("launchAtLoginPolicy":"user-controlled","telemetryPolicy":"local-buffered",)"
        R"("lastDeviceRegistrationAt":"unix-ms:11","lastPingAt":"unix-ms:14","lastFeatureFlagCheckAt":"unix-ms:12",)"
        R"("lastTelemetryFlushAt":"unix-ms:15","lastSyncAt":"unix-ms:16","lastUpdateCheckAt":"unix-ms:13",)"
        R"("webServerRestarts":0,"daemon":)" +
        daemon_json() + "}";
    const std::string answered = answer(current("GET", "/status"));
    EXPECT_EQ(answered, expected);

    // 32 keys, and the clients' reader takes the answer back unchanged.
    auto value = json::read_document<json::Value>(answered.substr(4));
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(value->size(), 32u);
    // Reading into StatusResponse and serializing again must reproduce the exact bytes, so the
    // clients' reader keeps every key and its order.
    auto parsed = json::read_document<records::StatusResponse>(answered.substr(4));
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    std::string again;
    records::serialize_status_response(*parsed, again);
    EXPECT_EQ(again, answered.substr(4));
}

// Each source is unreadable in a different way: a wrong value type, an array instead of an object,
// unterminated JSON, a folder at the file's path, text that is not JSON, and a removed file. Each
// falls back to absent or zero, while ownership stays present.
TEST_F(StatusTest, UnreadableSourcesFallBack) {
    const state::OwnershipContext owner = resolved();
    write_file(m_layout.device_registration_file, R"({"registeredAt":7})");
    write_file(m_layout.feature_flags_file, R"(["checkedAt"])");
    write_file(m_layout.update_file, "{\"checkedAt\":\"unix-ms:1\"");
    write_file(owner.layout.ping_file, R"({"pingedAt":12})");
    std::filesystem::create_directories(owner.layout.sync_file);
    write_file(owner.layout.channels_file, "not json");
    std::filesystem::remove(m_layout.daemon_file);

    const records::StatusResponse status = build_status_response(*m_context, &owner);
    EXPECT_FALSE(status.last_device_registration_at);
    EXPECT_FALSE(status.last_feature_flag_check_at);
    EXPECT_FALSE(status.last_update_check_at);
    EXPECT_FALSE(status.last_ping_at);
    EXPECT_FALSE(status.last_sync_at);
    EXPECT_FALSE(status.daemon);
    EXPECT_EQ(status.channels, 0u);
    EXPECT_EQ(status.channel_threads, 0u);
    EXPECT_TRUE(status.ownership);
}

TEST(ReadJsonStringField, OnlyATopLevelString) {
    zorla::testing::TempDir dir;
    const auto path = dir / "record.json";
    // Only a string value under the top-level key of a document that parses whole counts. An empty
    // string still counts, while null, a number, a nested key, an array, trailing text and an
    // invalid byte do not.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"at":"unix-ms:5","other":1})", "unix-ms:5"},
        {R"({"at":""})", ""},
        {R"({"at":null})", std::nullopt},
        {R"({"at":5})", std::nullopt},
        {R"({"nested":{"at":"x"}})", std::nullopt},
        {R"(["at"])", std::nullopt},
        {R"({"at":"x"} trailing)", std::nullopt},
        {"\xff", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        write_file(path, text);
        EXPECT_EQ(read_json_string_field(path, "at"), expected) << text;
    }
    // A missing file gives nullopt rather than an error.
    EXPECT_EQ(read_json_string_field(dir / "missing.json", "at"), std::nullopt);
}

// Token and secret are set but answered as null. Account email comes only from the owner's actor,
// never from config: null without an owner, and nullopt when the actor's email is empty.
TEST_F(StatusTest, ConfigViewHidesTheSecrets) {
    m_context->config.api_auth_token = "token";
    m_context->config.company_secret = "secret";
    m_context->config.account_email = "configured@example.test";
    m_context->config.fixed_port = 19821;
    m_context->config.proxy_url = "http://proxy.test";
    EXPECT_EQ(json::to_compact(build_config_response(*m_context, nullptr)),
              R"({"host":"127.0.0.1","port":19821,"fixedPort":19821,"openUrl":"http://127.0.0.1:19821",)"
              R"("hostedUiUrl":null,"proxyUrl":"http://proxy.test","apiGatewayUrl":null,)"
              R"("apiBaseUrl":"https://api.varnholt.com","apiAuthToken":null,"companySecret":null,)"
              R"("updateChannel":"stable","launchAtLoginPolicy":"user-controlled","telemetryPolicy":"local-buffered",)"
              R"("accountEmail":null,"planState":"unknown"})");
    state::OwnershipContext owner = resolved();
    EXPECT_EQ(build_config_response(*m_context, &owner).account_email, "maker@example.test");
    owner.actor.email.clear();
    EXPECT_EQ(build_config_response(*m_context, &owner).account_email, std::nullopt);
}

// A fresh snapshot adds its queueDepth to the two queue files: 2 + 3 = 5 at 10 seconds old. At 91
// seconds it is ignored and only the 2 files count.
TEST_F(StatusTest, StaleLiveSnapshotCountsNothing) {
    const state::OwnershipContext owner = resolved();
    write_file(owner.layout.queue_dir / "a.json", "{}");
    write_file(owner.layout.queue_dir / "b.json", "{}");
    write_file(owner.layout.web_status_file, R"({"queueDepth":3})");
    set_age(owner.layout.web_status_file, std::chrono::seconds(10));
    EXPECT_EQ(build_status_response(*m_context, &owner).queue_depth, 5u);
    set_age(owner.layout.web_status_file, std::chrono::seconds(91));
    EXPECT_EQ(build_status_response(*m_context, &owner).queue_depth, 2u);
}

}  // namespace
}  // namespace zorla::daemon
