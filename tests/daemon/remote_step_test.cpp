/*
 * Exercises the daemon's remote step functions in process against a fake product API on loopback:
 * device registration outcomes, feature flag parsing and sorting, ping, sync, telemetry flush,
 * heartbeat, the local routes that store and answer those records, a whole step, and the record
 * file writers. RemoteStepTest builds on ServiceFixture, and its start_api starts a fresh fake,
 * signs in an owner whose issuer is the fake's origin and points the service configuration at that
 * same origin. Each test therefore calls start_api before the function it checks. Device-wide
 * records and events land under m_layout, the owner's ping, sync and telemetry ones under
 * m_dataset, and the tests read both back as files and as telemetry events.
 */
#include "daemon/remote_step.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "install/release_assets.hpp"
#include "json/record.hpp"
#include "records/telemetry_event.hpp"
#include "state/drain.hpp"
#include "state/records.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/service_fixture.hpp"
#include "support/temp_dir.hpp"
#include "version.hpp"

namespace zorla::daemon {
namespace {

namespace fs = std::filesystem;
using records::FeatureFlag;
using zorla::testing::FakeHttpServer;
using zorla::testing::read_file;
using zorla::testing::ScopedEnv;
using zorla::testing::Script;
using zorla::testing::SeenRequest;
using zorla::testing::write_file;

// The fake API's endpoint paths; handlers match them by prefix, so the feature flag request with
// its query string still matches k_flags.
constexpr const char* k_register = "/v1/zorla/devices/register";
constexpr const char* k_flags = "/v1/zorla/feature-flags";
constexpr const char* k_pings = "/v1/zorla/pings";
constexpr const char* k_telemetry = "/v1/zorla/telemetry";

/// A whole answer of the fake API.
Script api_answer(int status, std::string_view body) { return zorla::testing::answer(status, body); }

/// The last event of a `telemetry.jsonl`, as a generic value.
json::Value last_event(const state::StateLayout& layout) {
    // The event is written out compact and parsed back, so tests compare it with generic values;
    // null is returned when no event is read.
    const auto events = state::read_telemetry_events(layout, 1);
    if (events.empty()) return nullptr;
    return json::Value::parse(json::to_compact(events.back()));
}

std::vector<std::string> event_names(const state::StateLayout& layout) {
    std::vector<std::string> names;
    // Names in the order the file holds them, so tests can check both which events were written
    // and their sequence.
    for (const auto& event : state::read_telemetry_events(layout, 1000)) names.push_back(event.event);
    return names;
}

/// A signed-in service context whose configuration and owner both point at
/// a fake product API.
class RemoteStepTest : public testing::ServiceFixture {
protected:
    // The new fake replaces any earlier one, so a test that loops over cases gets a fresh server
    // and an empty request list each time. The owner's issuer and the configuration's API base URL
    // are both set to the fake's origin; tests that later point the base URL elsewhere break that
    // match on purpose.
    void start_api(std::function<Script(const SeenRequest&)> script) {
        m_api.emplace(std::move(script));
        zorla::testing::OwnershipFixtureOptions options;
        options.issuer = m_api->origin();
        set_up(options);
        m_context->config.api_base_url = m_api->origin();
        m_dataset = resolved().layout;
    }

    /// Every endpoint answers `status` with `body`.
    void start_api(int status, std::string body = "{}") {
        // Status and body are captured by value, since the script runs on every request long after
        // this call returns.
        start_api([status, body](const SeenRequest&) { return api_answer(status, body); });
    }

    std::optional<FakeHttpServer> m_api;
    state::StateLayout m_dataset;

private:
    zorla::testing::WithoutProxies m_no_proxies;
};

// ---- outcomes -------------------------------------------------------------------------

TEST_F(RemoteStepTest, OutcomesOfADeviceRegistration) {
    // One registration case: the answer script, an optional base URL override, and the expected
    // success, remote state, status, error and request count. Status and error are JSON values so
    // that null can be expected.
    struct Case {
        std::string name;
        std::function<Script(const SeenRequest&)> script;
        /// Empty: the fake's origin.
        std::string base;
        bool success;
        std::string state;
        json::Value status;
        json::Value error;
        std::size_t requests;
    };
    // status(404) gives a script that answers every request with 404 and an empty object.
    const auto status = [](int code) { return [code](const SeenRequest&) { return api_answer(code, "{}"); }; };
    const std::string failed_500 = std::string("request ") + k_register + " failed with HTTP 500";
    // 2xx is available; 404, 405 and 501 are unsupported with the status kept and no error; 429
    // and 500 fail with a null status and an error naming the path. A non-HTTP base URL, including
    // an upper-case HTTP scheme, is disabled and sends nothing.
    const std::vector<Case> cases = {
        {"200", status(200), "", true, "available", 200, nullptr, 1},
        {"204", status(204), "", true, "available", 204, nullptr, 1},
        {"404", status(404), "", false, "unsupported", 404, nullptr, 1},
        {"405", status(405), "", false, "unsupported", 405, nullptr, 1},
        {"501", status(501), "", false, "unsupported", 501, nullptr, 1},
        {"429", status(429), "", false, "failed", nullptr, std::string("request ") + k_register + " failed with HTTP 429", 1},
        {"500", status(500), "", false, "failed", nullptr, failed_500, 1},
        // The server closes without answering: only the request's own
        // message is kept, not the transport's cause.
        {"no answer", [](const SeenRequest&) { return Script{}; }, "", false, "failed", nullptr,
         std::string("request ") + k_register, 1},
        {"not http", status(200), "disabled:", false, "disabled", nullptr, nullptr, 0},
        {"upper-case scheme", status(200), "HTTP://127.0.0.1:9", false, "disabled", nullptr, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_api(c.script);
        // The override is applied after start_api, which always sets the base URL to the fake's
        // origin.
        m_context->config.api_base_url = c.base.empty() ? m_api->origin() : c.base;
        const records::DeviceRegistrationRecord record = register_device(*m_context);
        const json::Value got = json::Value::parse(json::to_compact(record));
        EXPECT_EQ(got.at("success"), c.success);
        EXPECT_EQ(got.at("remoteState"), c.state);
        EXPECT_EQ(got.at("remoteStatus"), c.status);
        EXPECT_EQ(got.at("remoteError"), c.error);
        EXPECT_EQ(got.at("apiBaseUrl"), m_context->config.api_base_url);
        EXPECT_EQ(m_api->requests().size(), c.requests);
        // The file and the event follow whatever the outcome.
        EXPECT_EQ(read_file(m_layout.device_registration_file), json::to_pretty(record) + "\n");
        const json::Value event = last_event(m_layout);
        EXPECT_EQ(event.at("event"), "device.registered");
        EXPECT_EQ(event.at("metadata"), json::Value({{"apiBaseUrl", m_context->config.api_base_url},
                                                     {"remoteError", c.error},
                                                     {"remoteState", c.state},
                                                     {"remoteStatus", c.status}}));
    }
}

// A folder sits where the record file should go, so replacing it fails with EISDIR; the record is
// still returned as a success, the event is still written, and the failure ends the server log.
TEST_F(RemoteStepTest, ARecordThatCannotBeWrittenIsLoggedAndTheStepGoesOn) {
    start_api(200);
    // A folder in the record's place: the rename over it fails.
    write_file(m_layout.device_registration_file / "inside", "x");
    const records::DeviceRegistrationRecord record = register_device(*m_context);
    EXPECT_TRUE(record.success);
    EXPECT_EQ(last_event(m_layout).at("event"), "device.registered");
    const std::string log = read_file(m_layout.server_log);
    EXPECT_TRUE(log.ends_with(" remote step record write failed: replace " +
                              m_layout.device_registration_file.string() + ": " + Error::os(EISDIR).cause_text() +
                              "\n"))
        << log;
}

// Secrets, account email and plan state are set on the service configuration, yet none of them is
// sent: no authorization or company secret header, a null account email and an unknown plan state.
// The body's member order is checked as exact text.
TEST_F(RemoteStepTest, DeviceRegistrationSendsThePublicConfigurationOnly) {
    start_api(200);
    m_context->config.api_auth_token = "service-token";
    m_context->config.company_secret = "service-secret";
    m_context->config.account_email = "service@example.test";
    m_context->config.plan_state = "pro";
    const records::DeviceRegistrationRecord record = register_device(*m_context);

    const auto sent = m_api->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, k_register);
    EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
    EXPECT_EQ(sent[0].header("x-varnholt-company-secret"), std::nullopt);
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    const install::Platform platform = install::running_platform();
    EXPECT_EQ(sent[0].body, R"({"clientType":"zorla","surface":"zorla-daemon","version":")" ZORLA_VERSION R"(",)"
                            R"("deviceId":"device-4242-1700000000000","os":")" +
                                std::string(platform.platform) + R"(","arch":")" + std::string(platform.arch) +
                                R"(","host":"127.0.0.1","port":19821,"openUrl":"http://127.0.0.1:19821",)"
                                R"("accountEmail":null,"planState":"unknown","updateChannel":"stable",)"
                                R"("launchAtLoginPolicy":"user-controlled","telemetryPolicy":"local-buffered"})");
    EXPECT_EQ(record.account_email, std::nullopt);
    EXPECT_EQ(record.plan_state, "unknown");
    // Timestamps use the unix-ms: prefix.
    EXPECT_TRUE(record.registered_at.starts_with("unix-ms:")) << record.registered_at;
}

// Only registration is refused. The second call sends nothing and answers with the cached 404 as
// unsupported, with no error, while the flags endpoint is still asked.
TEST_F(RemoteStepTest, ARefusedEndpointIsNotAskedAgainWithinTheHour) {
    start_api([](const SeenRequest& request) {
        return api_answer(request.target.starts_with(k_register) ? 404 : 200, "{}");
    });
    const records::DeviceRegistrationRecord first = register_device(*m_context);
    const records::DeviceRegistrationRecord second = register_device(*m_context);
    EXPECT_EQ(m_api->requests_to(k_register).size(), 1u);
    EXPECT_EQ(second.remote_state, records::RemoteState::unsupported);
    EXPECT_EQ(second.remote_status, 404);
    EXPECT_EQ(second.remote_error, std::nullopt);
    // Another endpoint is still asked.
    EXPECT_TRUE(check_feature_flags(*m_context).success);
    EXPECT_EQ(m_api->requests_to(k_flags).size(), 1u);
}

// ---- feature flags --------------------------------------------------------------------

std::string flags_text(const std::vector<FeatureFlag>& flags) {
    // Renders flags as space-separated key=on or key=off, with /variant when there is one; a flag
    // a, disabled, with variant x gives a=off/x.
    std::string out;
    for (const auto& flag : flags) {
        if (!out.empty()) out += ' ';
        out += flag.key + (flag.enabled ? "=on" : "=off");
        if (flag.variant) out += "/" + *flag.variant;
    }
    return out;
}

// In array form an element's name comes from key, else from flag, and an element whose key is not
// a string is skipped. A boolean enabled sets the state and otherwise a boolean value does. A
// string variant is kept, and when variant is absent a string value stands in for it. featureFlags
// is read before flags.
TEST(ParseFeatureFlags, ReadsBothFormsSortsAndKeepsTheFirstOfAKey) {
    // Each case pairs a reply body with the expected flags_text output, empty when the reply
    // yields no flag.
    const struct {
        const char* name;
        const char* reply;
        const char* flags;
    } cases[] = {
        {"flag and a string value", R"({"flags":[{"flag":"f","value":"blue"}]})", "f=off/blue"},
        {"enabled present, value not consulted", R"({"flags":[{"key":"k","enabled":"yes","value":true}]})", "k=off"},
        {"boolean value as enabled", R"({"flags":[{"key":"k","value":true}]})", "k=on"},
        {"variant not a string is null", R"({"flags":[{"key":"k","enabled":true,"variant":3,"value":"v"}]})",
         "k=on"},
        {"object form in byte order", R"({"featureFlags":{"b":true,"a":{"enabled":true,"variant":"x"}}})",
         "a=on/x b=on"},
        {"object form: enabled only when true, value never",
         R"({"featureFlags":{"c":{"enabled":1,"value":true},"d":{"value":"v"},"e":"on"}})", "c=off d=off/v e=off"},
        {"featureFlags wins over flags", R"({"featureFlags":[{"key":"k","enabled":true}],"flags":{"k":false}})",
         "k=on"},
        {"first of equal keys, stably", R"({"flags":[{"key":"z","enabled":true},{"key":"y"},{"key":"z"}]})",
         "y=off z=on"},
        {"a numeric key skips the element", R"({"flags":[{"key":5,"flag":"f"},{"key":"ok","enabled":true}]})",
         "ok=on"},
        {"elements that are not objects", R"({"flags":[1,"x",null,{"key":"k"}]})", "k=off"},
        {"members of other kinds", R"({"featureFlags":"x","flags":3})", ""},
        {"byte order, not case order", R"({"flags":{"b":true,"B":true,"\u00e9":true}})", "B=on b=on \xC3\xA9=on"},
        {"top level array", R"([{"key":"k"}])", ""},
        {"top level string", R"("flags")", ""},
    };
    // Across the cases, equal keys keep their first occurrence, keys sort by bytes so that B comes
    // before b and a key whose first byte is 0xC3 comes after all ASCII ones, and a reply that is
    // not an object yields no flags.
    for (const auto& c : cases) {
        EXPECT_EQ(flags_text(parse_feature_flags(json::Value::parse(c.reply))), c.flags) << c.name;
    }
}

TEST_F(RemoteStepTest, FeatureFlagsAreFetchedAndRecorded) {
    // The reply lists zeta before alpha, and alpha has only a string value, so the record shows
    // alpha first, off, with v1 as variant.
    start_api([](const SeenRequest&) {
        return api_answer(200, R"({"flags":[{"key":"zeta","enabled":true},{"key":"alpha","value":"v1"}]})");
    });
    const records::FeatureFlagsRecord record = check_feature_flags(*m_context);
    const auto sent = m_api->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    // The flags request is a GET whose query carries client type, surface, device id and version,
    // in that order.
    EXPECT_EQ(sent[0].target, std::string(k_flags) +
                                  "?clientType=zorla&surface=zorla-daemon&deviceId=device-4242-1700000000000"
                                  "&version=" ZORLA_VERSION);
    EXPECT_TRUE(record.success);
    EXPECT_EQ(record.remote_state, records::RemoteState::available);
    EXPECT_EQ(record.remote_status, 200);
    EXPECT_EQ(flags_text(record.flags), "alpha=off/v1 zeta=on");
    EXPECT_EQ(read_file(m_layout.feature_flags_file), json::to_pretty(record) + "\n");
    const json::Value event = last_event(m_layout);
    EXPECT_EQ(event.at("event"), "feature_flags.checked");
    // The event metadata lists the flag keys only, in sorted order.
    EXPECT_EQ(event.at("metadata"), json::Value::parse(R"({"flags":["alpha","zeta"],"remoteError":null,)"
                                                       R"("remoteState":"available","remoteStatus":200})"));
}

TEST_F(RemoteStepTest, AFeatureFlagReplyThatIsNotJsonKeepsItsStatus) {
    // An unparsable body, a valid document followed by trailing text, and an empty body all fail
    // the same way.
    for (const std::string body : {"not json", "{\"flags\":[]} trailing", ""}) {
        SCOPED_TRACE(body);
        start_api(200, body);
        const records::FeatureFlagsRecord record = check_feature_flags(*m_context);
        EXPECT_FALSE(record.success);
        EXPECT_EQ(record.remote_state, records::RemoteState::failed);
        // The 200 status is kept even though the body could not be read, and the error names the
        // full request URL.
        EXPECT_EQ(record.remote_status, 200);
        EXPECT_TRUE(record.flags.empty());
        EXPECT_EQ(record.remote_error,
                  "parse feature flags: error decoding response body for url (" + m_api->origin() + k_flags +
                      "?clientType=zorla&surface=zorla-daemon&deviceId=device-4242-1700000000000&version=" ZORLA_VERSION
                      ")");
        EXPECT_EQ(last_event(m_layout).at("metadata").at("flags"), json::Value::array());
    }
    // A top level that is not an object is no error: no flags.
    start_api(200, "[1,2]");
    const records::FeatureFlagsRecord record = check_feature_flags(*m_context);
    EXPECT_TRUE(record.success);
    EXPECT_TRUE(record.flags.empty());
}

// ---- ping and sync --------------------------------------------------------------------

TEST_F(RemoteStepTest, PingCarriesTheOwnersTokenAndTheCounters) {
    // 201 counts as available. The company secret is set only on the service configuration, while
    // the ping goes out with the owner's.
    start_api(201);
    m_context->config.company_secret = "service-secret";
    // One queued job in the owner's queue folder gives a queue depth of 1 and one queued job in
    // the ping's metrics.
    write_file(m_dataset.queue_dir / "q1.json", R"({"id":"q1","status":"queued","createdAt":"unix-ms:1"})");
    const records::PingRecord ping = send_remote_ping(*m_context, resolved());

    const auto sent = m_api->requests_to(k_pings);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer " + m_owner.token);
    // The owner's configuration carries no company secret.
    EXPECT_EQ(sent[0].header("x-varnholt-company-secret"), std::nullopt);
    EXPECT_EQ(sent[0].body, R"({"clientType":"zorla","surface":"zorla-daemon","version":")" ZORLA_VERSION R"(",)"
                            R"("deviceId":"device-4242-1700000000000","metrics":{"queueDepth":1,"queuedJobs":1,)"
                            R"("scheduledJobs":0,"activeWork":0,"onlineMembers":0,"workingAgents":0,"runCount":0},)"
                            R"("planState":"unknown"})");
    EXPECT_TRUE(ping.success);
    EXPECT_EQ(ping.remote_state, records::RemoteState::available);
    EXPECT_EQ(ping.remote_status, 201);
    EXPECT_EQ(ping.metrics.queue_depth, 1u);
    EXPECT_EQ(read_file(m_dataset.ping_file), json::to_pretty(ping) + "\n");
}

TEST_F(RemoteStepTest, NoVerifiedConfigurationMeansNoPing) {
    start_api(200);
    // The owner's issuer is not the API's origin.
    m_context->config.api_base_url = "http://localhost:" + std::to_string(m_api->port());
    const records::PingRecord ping = send_remote_ping(*m_context, resolved());
    EXPECT_TRUE(m_api->requests().empty());
    EXPECT_FALSE(fs::exists(m_dataset.ping_file));
    EXPECT_FALSE(ping.success);
    EXPECT_EQ(ping.remote_state, records::RemoteState::disabled);
    EXPECT_EQ(ping.plan_state, "unknown");
    EXPECT_EQ(ping.api_base_url, m_context->config.api_base_url);
    EXPECT_EQ(json::to_compact(ping.metrics), json::to_compact(records::PingMetrics{}));
}

TEST_F(RemoteStepTest, SyncWritesItsRecordWithThePingsOutcome) {
    // Every endpoint answers 500.
    start_api(500);
    const records::SyncRecord record = sync_with_remote(*m_context, nullptr);
    EXPECT_EQ(m_api->requests_to(k_pings).size(), 1u);
    // The sync itself succeeds while the ping inside it fails: the status is null and the ping's
    // error is carried over.
    EXPECT_TRUE(record.success);
    EXPECT_EQ(record.plan_state, "unknown");
    EXPECT_EQ(record.remote_status, std::nullopt);
    EXPECT_EQ(record.remote_error, std::string("request ") + k_pings + " failed with HTTP 500");
    // Sixteen members in this order, the absent status as null.
    EXPECT_EQ(read_file(m_dataset.sync_file),
              "{\n"
              "  \"success\": true,\n"
              "  \"syncedAt\": \"" + record.synced_at + "\",\n"
              "  \"apiBaseUrl\": \"" + m_api->origin() + "\",\n"
              "  \"clientType\": \"zorla\",\n"
              "  \"surface\": \"zorla-daemon\",\n"
              "  \"version\": \"" ZORLA_VERSION "\",\n"
              "  \"deviceId\": \"device-4242-1700000000000\",\n"
              "  \"queueDepth\": 0,\n"
              "  \"queuedJobs\": 0,\n"
              "  \"scheduledJobs\": 0,\n"
              "  \"activeWork\": 0,\n"
              "  \"onlineMembers\": 0,\n"
              "  \"planState\": \"unknown\",\n"
              "  \"runCount\": 0,\n"
              "  \"remoteStatus\": null,\n"
              "  \"remoteError\": \"request /v1/zorla/pings failed with HTTP 500\"\n"
              "}\n");
    // The failed ping still wrote its own record.
    EXPECT_TRUE(fs::exists(m_dataset.ping_file));
    const json::Value event = last_event(m_dataset);
    EXPECT_EQ(event.at("event"), "api.sync");
    // The sync's event metadata uses the same null status and ping error as the record.
    EXPECT_EQ(event.at("metadata"), json::Value::parse(R"({"activeWork":0,"apiBaseUrl":")" + m_api->origin() +
                                                       R"(","queueDepth":0,"remoteError":"request /v1/zorla/pings )"
                                                       R"(failed with HTTP 500","remoteStatus":null})"));
    // The admitted slot is given back.
    EXPECT_EQ(active_work(), 0u);
}

TEST_F(RemoteStepTest, SyncWithoutAnAdmittedOwnershipStoresNothing) {
    start_api(200);
    // Each refusal still returns a successful record, with zero counters, the configured base URL
    // and no remote fields, but nothing is sent and no sync, ping or telemetry file appears.
    const auto check = [this](const std::string& why, const state::OwnershipContext* given) {
        const records::SyncRecord record = sync_with_remote(*m_context, given);
        EXPECT_TRUE(record.success) << why;
        EXPECT_EQ(record.queue_depth + record.queued_jobs + record.run_count + record.active_work, 0u) << why;
        EXPECT_EQ(record.remote_status, std::nullopt) << why;
        EXPECT_EQ(record.remote_error, std::nullopt) << why;
        EXPECT_EQ(record.api_base_url, m_api->origin()) << why;
        EXPECT_TRUE(m_api->requests().empty()) << why;
        EXPECT_FALSE(fs::exists(m_dataset.sync_file)) << why;
        EXPECT_FALSE(fs::exists(m_dataset.ping_file)) << why;
        EXPECT_FALSE(fs::exists(m_dataset.telemetry_file)) << why;
    };
    write_file(m_dataset.queue_dir / "q1.json", R"({"id":"q1","status":"queued","createdAt":"unix-ms:1"})");
    // The drain is released after its case so that the later cases fail for their own reason.
    ASSERT_TRUE(state::claim_native_drain(m_context->native_drain, "op-1").ok());
    check("a drain is held", nullptr);
    ASSERT_TRUE(state::release_native_drain(m_context->native_drain, "op-1").ok());

    // A request's context that is no longer current.
    state::OwnershipContext stale = resolved();
    // A generation that differs from the current one makes the given context stale.
    stale.generation = "00000000-0000-4000-8000-000000000000";
    check("a stale context", &stale);

    const state::OwnershipContext current_context = resolved();
    // The stop request comes last, since nothing here undoes it.
    state::request_native_stop(m_context->native_drain);
    check("a stop was requested", &current_context);
}

// ---- telemetry flush ------------------------------------------------------------------

std::string event_line(int index) {
    // A minimal event named eN with timestamp unix-ms:N, as one compact line.
    records::TelemetryEvent event;
    event.event = "e" + std::to_string(index);
    event.timestamp = "unix-ms:" + std::to_string(index);
    return json::to_compact(event) + "\n";
}

TEST_F(RemoteStepTest, FlushSendsTheNewest250LinesAndKeepsTheFile) {
    start_api(202);
    std::string lines;
    // 300 events, so the newest 250 run from e51 to e300.
    for (int i = 1; i <= 300; ++i) lines += event_line(i);
    write_file(m_dataset.telemetry_file, lines);

    const records::TelemetryFlushRecord record = flush_telemetry(*m_context, nullptr);
    const auto sent = m_api->requests_to(k_telemetry);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer " + m_owner.token);
    const std::string head = R"({"clientType":"zorla","surface":"zorla-daemon","version":")" ZORLA_VERSION R"(",)"
                             R"("deviceId":"device-4242-1700000000000","events":[)";
    EXPECT_TRUE(sent[0].body.starts_with(head)) << sent[0].body.substr(0, 200);
    const json::Value batch = json::Value::parse(sent[0].body);
    ASSERT_EQ(batch.at("events").size(), 250u);
    EXPECT_EQ(batch["events"][0]["event"], "e51");
    EXPECT_EQ(batch["events"][249]["event"], "e300");
    EXPECT_TRUE(record.success);
    EXPECT_EQ(record.events_sent, 250u);
    EXPECT_EQ(record.remote_state, records::RemoteState::available);
    EXPECT_EQ(record.remote_status, 202);
    EXPECT_EQ(read_file(m_dataset.telemetry_flush_file), json::to_pretty(record) + "\n");
    // Flushing leaves the telemetry file exactly as it was.
    EXPECT_EQ(read_file(m_dataset.telemetry_file), lines);
    EXPECT_EQ(active_work(), 0u);

    // A corrupt last line still counts among the 250.
    write_file(m_dataset.telemetry_file, lines + "{\"event\":");
    // The corrupt line is one of the last 250, so only 249 events parse and get sent.
    EXPECT_EQ(flush_telemetry(*m_context, nullptr).events_sent, 249u);
}

TEST_F(RemoteStepTest, FlushOutcomes) {
    // Nothing to send: idle, no request, the record stored.
    start_api(500);
    // An empty file means idle: no request, even though the fake answers 500, and the record is
    // still written.
    write_file(m_dataset.telemetry_file, "");
    records::TelemetryFlushRecord record = flush_telemetry(*m_context, nullptr);
    EXPECT_TRUE(record.success);
    EXPECT_EQ(record.remote_state, records::RemoteState::idle);
    EXPECT_EQ(record.events_sent, 0u);
    EXPECT_TRUE(m_api->requests().empty());
    EXPECT_EQ(read_file(m_dataset.telemetry_flush_file), json::to_pretty(record) + "\n");

    // A refused batch sends nothing counted.
    write_file(m_dataset.telemetry_file, event_line(1));
    record = flush_telemetry(*m_context, nullptr);
    // After a failed batch no event counts as sent, and the error names the telemetry path.
    EXPECT_FALSE(record.success);
    EXPECT_EQ(record.events_sent, 0u);
    EXPECT_EQ(record.remote_error, std::string("request ") + k_telemetry + " failed with HTTP 500");
    // Flushes record no event.
    EXPECT_FALSE(fs::exists(m_layout.telemetry_file));
}

TEST_F(RemoteStepTest, FlushIsDisabledWithoutTelemetryOrAVerifiedOwner) {
    start_api(200);
    write_file(m_dataset.telemetry_file, event_line(1));
    // Every disabled case returns the configured base URL with no status or error, sends nothing,
    // writes no flush record and gives back any admitted slot.
    const auto check = [this](const std::string& why) {
        const records::TelemetryFlushRecord record = flush_telemetry(*m_context, nullptr);
        EXPECT_FALSE(record.success) << why;
        EXPECT_EQ(record.remote_state, records::RemoteState::disabled) << why;
        EXPECT_EQ(record.remote_status, std::nullopt) << why;
        EXPECT_EQ(record.remote_error, std::nullopt) << why;
        EXPECT_EQ(record.events_sent, 0u) << why;
        EXPECT_EQ(record.api_base_url, m_context->config.api_base_url) << why;
        EXPECT_TRUE(m_api->requests().empty()) << why;
        EXPECT_FALSE(fs::exists(m_dataset.telemetry_flush_file)) << why;
        EXPECT_EQ(active_work(), 0u) << why;
    };
    // An Off policy, capitalised as here, turns the flush off.
    m_context->config.telemetry_policy = "Off";
    check("telemetry off");
    m_context->config.telemetry_policy = "local-buffered";
    m_context->config.api_base_url = "http://localhost:" + std::to_string(m_api->port());
    check("no verified configuration");
}

// ---- heartbeat, routes, the whole step -------------------------------------------------

TEST_F(RemoteStepTest, HeartbeatRecordsPingsAndLogsAFailedPing) {
    start_api(503);
    // The heartbeat route answers 200 even though its ping got 503, records a daemon.heartbeat
    // event with the queue depth and active work, and logs the failed ping.
    EXPECT_EQ(answer(current("POST", "/heartbeat")), R"(200 {"success":true,"message":"heartbeat recorded"})");
    EXPECT_EQ(m_api->requests_to(k_pings).size(), 1u);
    EXPECT_EQ(event_names(m_dataset), std::vector<std::string>{"daemon.heartbeat"});
    EXPECT_EQ(last_event(m_dataset).at("metadata"), json::Value::parse(R"({"activeWork":0,"queueDepth":0})"));
    EXPECT_NE(read_file(m_layout.server_log).find(" heartbeat remote ping failed: request /v1/zorla/pings failed "
                                                  "with HTTP 503\n"),
              std::string::npos);
    EXPECT_EQ(active_work(), 0u);

    // Without an admitted ownership nothing happens.
    state::request_native_stop(m_context->native_drain);
    // Once a native stop is requested, the heartbeat refuses with this message, sends no ping and
    // records no event.
    const records::LifecycleResponse refused = send_heartbeat(*m_context, resolved());
    EXPECT_EQ(json::to_compact(refused), R"({"success":false,"message":"No verified owner is ready."})");
    EXPECT_EQ(m_api->requests_to(k_pings).size(), 1u);
    EXPECT_EQ(event_names(m_dataset).size(), 1u);
}

TEST_F(RemoteStepTest, RoutesAnswerTheRecordsTheyStore) {
    // The flags reply uses the object form, and one telemetry line gives the flush something to
    // send.
    start_api(200, R"({"flags":{"on":true}})");
    write_file(m_dataset.telemetry_file, event_line(1));
    // A route's reply is a status, a space and a compact body, and the body must equal the stored
    // file once both are parsed.
    const auto check = [this](const http::LocalRequest& sent, const fs::path& file) {
        const std::string reply = answer(sent);
        ASSERT_TRUE(reply.starts_with("200 ")) << reply;
        EXPECT_EQ(json::Value::parse(reply.substr(4)), json::Value::parse(read_file(file))) << sent.path;
        // Compact, whatever the file's form.
        EXPECT_EQ(reply.find('\n'), std::string::npos);
    };
    // The device-wide routes go without a context, while the owner's sync and flush use the
    // current one.
    check(request("POST", "/devices/register"), m_layout.device_registration_file);
    check(request("POST", "/feature-flags/check"), m_layout.feature_flags_file);
    check(current("POST", "/sync"), m_dataset.sync_file);
    check(current("POST", "/telemetry/flush"), m_dataset.telemetry_flush_file);
    EXPECT_EQ(active_work(), 0u);
    // The private ones need the current context like every private route.
    EXPECT_EQ(answer(request("POST", "/sync")), testing::k_context_changed_409);
    // Routes log nothing, whatever their outcome.
    EXPECT_FALSE(fs::exists(m_layout.server_log));
}

TEST_F(RemoteStepTest, UpdatesCheckRouteStoresAndRecordsTheSnapshot) {
    start_api(404);
    // Both variables are restored when the test ends; the update check asks the fake, which
    // answers 404.
    ScopedEnv source("VARNHOLT_ZORLA_UPDATE_SOURCE", "zorla-api");
    ScopedEnv origin("VARNHOLT_ZORLA_API_URL", m_api->origin());
    const std::string reply = answer(request("POST", "/updates/check"));
    ASSERT_TRUE(reply.starts_with("200 ")) << reply;
    EXPECT_EQ(json::Value::parse(reply.substr(4)), json::Value::parse(read_file(m_layout.update_file)));
    const json::Value snapshot = json::Value::parse(reply.substr(4));
    const json::Value event = last_event(m_layout);
    EXPECT_EQ(event.at("event"), "update.checked");
    // The update event's metadata copies six of the snapshot's members.
    EXPECT_EQ(event.at("metadata"),
              json::Value({{"channel", snapshot.at("channel")},
                           {"currentVersion", snapshot.at("currentVersion")},
                           {"error", snapshot.at("error")},
                           {"latestAllowedVersion", snapshot.at("latestAllowedVersion")},
                           {"source", snapshot.at("source")},
                           {"updateAvailable", snapshot.at("updateAvailable")}}));
}

TEST_F(RemoteStepTest, AStepLogsEachFailedSubStepAndHonoursTheUpdatePreference) {
    // Every endpoint answers 500, and the settings file turns off automatic update checks.
    start_api(500);
    write_file(m_dataset.telemetry_file, event_line(1));
    write_file(m_layout.root / "settings.json", R"({"autoCheckUpdates":false})");
    run_remote_step(*m_context);

    std::vector<std::string> order;
    // The query string is dropped so that the flags request compares by path.
    for (const auto& seen : m_api->requests()) order.push_back(seen.target.substr(0, seen.target.find('?')));
    // The step asks registration, flags, ping and telemetry in this order, and never the release
    // manifest.
    EXPECT_EQ(order, (std::vector<std::string>{k_register, k_flags, k_pings, k_telemetry}));
    const std::string log = read_file(m_layout.server_log);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < log.size();) {
        const std::size_t end = log.find('\n', start);
        const std::string line = log.substr(start, end - start);
        // Drops everything up to the first space, the line's leading prefix, to compare messages
        // alone.
        lines.push_back(line.substr(line.find(' ') + 1));
        start = end + 1;
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "device registration failed: request /v1/zorla/devices/register failed with HTTP 500",
                         "feature flag check failed: request /v1/zorla/feature-flags failed with HTTP 500",
                         "ping failed: request /v1/zorla/pings failed with HTTP 500",
                         "telemetry flush failed: request /v1/zorla/telemetry failed with HTTP 500",
                     }));
    // With update checks off no update snapshot is written, and the device-wide events are only
    // registration and flags.
    EXPECT_FALSE(fs::exists(m_layout.update_file));
    EXPECT_EQ(event_names(m_layout), (std::vector<std::string>{"device.registered", "feature_flags.checked"}));

    // Once the stop has fired, no sub-step begins.
    m_context->stop.fire();
    // Once the stop has fired the step sends nothing, so the count stays at the four requests of
    // the first run.
    run_remote_step(*m_context);
    EXPECT_EQ(m_api->requests().size(), 4u);
}

// ---- record files ---------------------------------------------------------------------

TEST(RemoteRecordWriters, ReplaceTheFileWholeAndCreateItsFolder) {
    zorla::testing::TempDir dir;
    // Both folders above the target are missing and get created by the writer.
    const fs::path target = dir / "nested" / "folder" / "sync.json";
    records::SyncRecord record;
    record.plan_state = "unknown";
    ASSERT_TRUE(write_sync_record(target, record).ok());
    EXPECT_EQ(read_file(target), json::to_pretty(record) + "\n");

    // A second name for the old file keeps the old bytes: the record was
    // replaced by a new file, not rewritten in place under a reader.
    const fs::path old_name = dir / "old-sync.json";
    // A hard link shares the file's bytes, so it keeps the old content only if the new record went
    // to a new file renamed over the target.
    fs::create_hard_link(target, old_name);
    const std::string old_bytes = read_file(target);
    record.queue_depth = 7;
    ASSERT_TRUE(write_sync_record(target, record).ok());
    EXPECT_EQ(read_file(old_name), old_bytes);
    EXPECT_EQ(read_file(target), json::to_pretty(record) + "\n");
    std::size_t entries = 0;
    // The link sits one folder up, so the target's folder must hold the record alone, with no
    // leftover temporary.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(target.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary is left behind";

    // A folder that cannot be made.
    write_file(dir / "file", "x");
    // The parent path is a plain file, so the folder cannot be created and the error names that
    // path.
    const auto failed = write_ping_record(dir / "file" / "ping.json", records::PingRecord{});
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().to_string().starts_with("create " + (dir / "file").string() + ": "))
        << failed.error().to_string();
}

// Byte order puts Zeta before alpha, since Z is below a, and puts the key that starts with 0xC3
// after every ASCII key. The two beta flags keep their input order, 1 before 2.
TEST(SortFeatureFlags, StableByKeyBytes) {
    std::vector<records::FeatureFlag> flags;
    for (const auto& [key, variant] : std::vector<std::pair<std::string, std::string>>{
             {"beta", "1"}, {"alpha", "1"}, {"b", "1"}, {"beta", "2"}, {"Zeta", "1"}, {"\xc3\xa9", "1"}}) {
        flags.push_back({key, true, variant});
    }
    std::string order;
    for (const auto& flag : sort_feature_flags(flags)) order += flag.key + "/" + *flag.variant + ";";
    EXPECT_EQ(order, "Zeta/1;alpha/1;b/1;beta/1;beta/2;\xc3\xa9/1;");
    // sort_feature_flags returns a sorted copy and leaves its input unchanged.
    EXPECT_EQ(flags.front().key, "beta");  // the input is left alone
}

}  // namespace
}  // namespace zorla::daemon
