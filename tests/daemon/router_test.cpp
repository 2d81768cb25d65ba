/*
 * Exercises the daemon's local request router through the service fixture. It covers which paths
 * count as private, which method and path pairs fall through to 404, and what a private request
 * must pass: a current context (else 409), write rights for mutating methods (else 403), and no
 * drain or stop in progress (else 409). It also checks that a private reply holds a work slot
 * while it lives, that stop closes admission and fires only once, and that ownership routes answer
 * before the private checks. Finally it checks that status and config show dataset data only for a
 * current context, and that channel updates are forwarded to the bridge named in the web server
 * record.
 */
#include "daemon/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/drain.hpp"
#include "state/records.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/service_fixture.hpp"
#include "support/temp_dir.hpp"
#include "version.hpp"

namespace zorla::daemon {
namespace {

using testing::k_context_changed_403;
using testing::k_context_changed_409;
using testing::k_draining_409;
using testing::k_not_found_404;
using zorla::testing::read_file;
using zorla::testing::write_file;

// Adds nothing to ServiceFixture, so each TEST_F starts from the fixture's fresh context, layout
// and owner, which set_up can rebuild with other ownership options.
class RouterTest : public testing::ServiceFixture {};

// Every entry must be classed as private; "/runs/", "/runs/abc" and "/runs/abc/logs" show that
// /runs is the one path whose subtree is private.
const std::vector<std::string> k_private_paths = {
    "/runs", "/logs", "/sync", "/queue", "/channels", "/heartbeat", "/telemetry", "/telemetry/flush", "/runs/abc",
    "/runs/", "/runs/abc/logs",
};

// is_private_path takes only the path, so the class of a request cannot depend on its method.
TEST(PrivatePaths, ArePathsAloneWhateverTheMethod) {
    for (const auto& path : k_private_paths) EXPECT_TRUE(is_private_path(path)) << path;
    // Near misses that must stay public: a prefix without a slash (/runsx), trailing slashes or
    // subpaths of paths other than /runs, and a different letter case (/Queue).
    for (const std::string path : {"/", "/health", "/status", "/config", "/stop", "/runsx", "/queue/", "/Queue",
                                   "/channels/", "/telemetry/flush/", "/logs/x", "/ownership/status"}) {
        EXPECT_FALSE(is_private_path(path)) << path;
    }
}

// ZORLA_VERSION is spliced between the raw string pieces by literal concatenation, so the health
// message ends with the build's version.
TEST_F(RouterTest, HealthAndUnmatchedRequests) {
    EXPECT_EQ(answer(request("GET", "/health")),
              R"(200 {"success":true,"message":"varnholt-zorla-daemon )" ZORLA_VERSION R"("})");
    // No 405: a known path with another method is simply not found.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/stop"}, {"POST", "/status"}, {"GET", "/status/"}, {"get", "/health"}, {"HEAD", "/health"},
             {"GET", "/nothing"}, {"", "/"}, {"GET", "/ownership"}, {"POST", "/health"}}) {
        // Method names match case-sensitively, so "get" is as unknown as HEAD or an empty method.
        EXPECT_EQ(answer(request(method, path)), k_not_found_404) << method << " " << path;
    }
}

TEST_F(RouterTest, MethodsNoRouteHasAreNotFound) {
    // The remote-step routes answer POST only (they are tested in
    // remote_step_test.cpp and remote_routes_test.cpp).
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/updates/check"}, {"GET", "/devices/register"}, {"GET", "/feature-flags/check"}}) {
        // These paths answer POST only, so GET reaches no route.
        EXPECT_EQ(answer(request(method, path)), k_not_found_404) << method << " " << path;
    }
    // Methods no private route has: the private checks pass, then nothing
    // matches (an unparsable body is not even read).
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/sync"}, {"GET", "/heartbeat"}, {"GET", "/telemetry/flush"}, {"DELETE", "/queue"},
             {"HEAD", "/queue"}, {"PUT", "/queue"}, {"PUT", "/runs"}, {"POST", "/runs/abc"}, {"GET", "/telemetry"}}) {
        // current() makes the request pass the context check, so the 404 comes from route
        // matching; the body "not json" would fail if parsed, so no body is read before a route
        // matches.
        EXPECT_EQ(answer(current(method, path, "not json")), k_not_found_404) << method << " " << path;
    }
    // None of the refused requests leaves work counted as active.
    EXPECT_EQ(active_work(), 0u);
}

TEST_F(RouterTest, PrivateRoutesNeedTheCurrentContext) {
    // Two ways to lack the current context besides sending none: a well-formed but different UUID,
    // and an empty string.
    http::LocalRequest wrong = current("GET", "/channels");
    wrong.context = "00000000-0000-4000-8000-000000000000";
    http::LocalRequest empty = current("GET", "/channels");
    empty.context = "";
    for (const auto& path : k_private_paths) {
        // request() carries no current context, so every private path answers 409 whatever its
        // route.
        EXPECT_EQ(answer(request("GET", path)), k_context_changed_409) << path;
        wrong.path = path;
        empty.path = path;
        EXPECT_EQ(answer(wrong), k_context_changed_409) << path;
        EXPECT_EQ(answer(empty), k_context_changed_409) << path;
    }
    // The same request with the current context succeeds, so the 409s above come from the context
    // alone.
    EXPECT_EQ(answer(current("GET", "/channels")).substr(0, 4), "200 ");
}

TEST_F(RouterTest, DaemonRecordMustNameThisProcess) {
    EXPECT_EQ(answer(current("GET", "/logs")).substr(0, 4), "200 ");
    // The context also rests on daemon.json naming this process: another pid (4243), another start
    // time, an unparsable file or a missing file each make a current request stale.
    write_daemon(4243, testing::k_started_at);
    EXPECT_EQ(answer(current("GET", "/logs")), k_context_changed_409);
    write_daemon(testing::k_pid, "unix-ms:1700000000001");
    EXPECT_EQ(answer(current("GET", "/logs")), k_context_changed_409);
    write_file(m_layout.daemon_file, "{not json");
    EXPECT_EQ(answer(current("GET", "/logs")), k_context_changed_409);
    std::filesystem::remove(m_layout.daemon_file);
    EXPECT_EQ(answer(current("GET", "/logs")), k_context_changed_409);
    // Public routes answer all the same, composed without a context.
    const std::string status = answer(current("GET", "/status"));
    EXPECT_EQ(status.substr(0, 4), "200 ");
    EXPECT_EQ(status.find("\"ownership\""), std::string::npos);
}

TEST_F(RouterTest, NoVerifiedOwnerMeansNoCurrentContext) {
    zorla::testing::OwnershipFixtureOptions options;
    // set_up rebuilds the fixture; without an ownership token, or when the actor resolves to null,
    // no context is current.
    options.flaws = {zorla::testing::OwnershipFlaw::no_token};
    set_up(options);
    EXPECT_EQ(answer(current("GET", "/channels")), k_context_changed_409);
    options.flaws = {zorla::testing::OwnershipFlaw::null_actor};  // a resolver error
    set_up(options);
    EXPECT_EQ(answer(current("GET", "/channels")), k_context_changed_409);
    // Public routes are unaffected by the failed ownership resolution.
    EXPECT_EQ(answer(current("GET", "/status")).substr(0, 4), "200 ");
}

TEST_F(RouterTest, ReadOnlyContextMayOnlyRead) {
    zorla::testing::OwnershipFixtureOptions options;
    // With can_write false the context is still current, so reads succeed while writes get 403
    // rather than 409.
    options.can_write = false;
    set_up(options);
    EXPECT_EQ(answer(current("POST", "/channels", "{}")), k_context_changed_403);
    EXPECT_EQ(answer(current("PUT", "/channels", "{}")), k_context_changed_403);
    EXPECT_EQ(answer(current("POST", "/queue", "{}")), k_context_changed_403);
    EXPECT_EQ(answer(current("DELETE", "/queue")), k_context_changed_403);
    EXPECT_EQ(answer(current("GET", "/channels")), R"(200 {"channels":[],"threads":[],"updatedAt":null})");
    // HEAD passes the checks like GET, then no route serves it.
    EXPECT_EQ(answer(current("HEAD", "/channels")), k_not_found_404);
}

TEST_F(RouterTest, PrivateRequestHoldsItsSlotUntilTheReplyIsDropped) {
    {
        // Calling route_local_request directly exposes the reply's hold flag, which keeps the
        // request counted until the reply object is destroyed.
        auto reply = route_local_request(current("GET", "/logs"), *m_context);
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(reply->status, 200);
        EXPECT_TRUE(reply->hold);
        EXPECT_EQ(active_work(), 1u);
        // The stop request sees the request in flight.
        EXPECT_EQ(answer(request("POST", "/stop")), R"(200 {"success":true,"message":"daemon stopping"})");
    }
    // Leaving the scope destroys the reply, and the count returns to zero.
    EXPECT_EQ(active_work(), 0u);
    const std::string events = read_file(m_layout.telemetry_file);
    EXPECT_NE(events.find(R"("event":"daemon.stop_requested")"), std::string::npos) << events;
    EXPECT_NE(events.find(R"("metadata":{"activeRuns":1})"), std::string::npos) << events;

    // Service routes take no slot; a failed body parse gives its slot back.
    auto health = route_local_request(request("GET", "/health"), *m_context);
    ASSERT_TRUE(health.ok());
    EXPECT_FALSE(health->hold);
}

TEST_F(RouterTest, NoSlotWhileDrainingOrAfterStop) {
    // Claiming the drain as "op" refuses private work with the draining 409, while public health
    // still answers; releasing with the same owner name lets work in again.
    ASSERT_TRUE(state::claim_native_drain(m_context->native_drain, "op").ok());
    EXPECT_EQ(answer(current("GET", "/channels")), k_draining_409);
    EXPECT_EQ(answer(current("GET", "/queue")), k_draining_409);
    EXPECT_EQ(answer(request("GET", "/health")).substr(0, 4), "200 ");
    ASSERT_TRUE(state::release_native_drain(m_context->native_drain, "op").ok());
    EXPECT_EQ(answer(current("GET", "/channels")).substr(0, 4), "200 ");

    // An unconfirmed native cleanup blocks work on its own, with no claim held.
    state::mark_native_cleanup_unconfirmed(m_context->native_drain);
    EXPECT_EQ(answer(current("GET", "/channels")), k_draining_409);
    // The context checks come before the drain check.
    EXPECT_EQ(answer(request("GET", "/channels")), k_context_changed_409);
}

TEST_F(RouterTest, StopClosesAdmissionAndFiresOnce) {
    // An admission owner is set first so the test can see stop clear it.
    m_context->admission_owner.lock().owner() = "update-token";
    EXPECT_EQ(answer(request("POST", "/stop")), R"(200 {"success":true,"message":"daemon stopping"})");
    // Stop turns off accepting_work, drops the admission owner, makes the drain block work and
    // fires the stop hook once.
    EXPECT_FALSE(m_context->accepting_work.load());
    EXPECT_FALSE(m_context->admission_owner.lock().owner().has_value());
    EXPECT_TRUE(state::native_drain_blocks_work(m_context->native_drain));
    EXPECT_EQ(m_stop_fired, 1);

    // daemon.json is still in place, yet private work is no longer admitted.
    EXPECT_EQ(answer(current("GET", "/channels")), k_draining_409);
    // A second stop gets the same reply, but m_stop_fired stays at 1.
    EXPECT_EQ(answer(request("POST", "/stop")), R"(200 {"success":true,"message":"daemon stopping"})");
    EXPECT_EQ(m_stop_fired, 1);

    const std::string events = read_file(m_layout.telemetry_file);
    const std::string line =
        R"({"event":"daemon.stop_requested","timestamp":"unix-ms:)";
    // rfind(line, 0) == 0 is a starts-with test: the telemetry file begins with the stop event.
    ASSERT_EQ(events.rfind(line, 0), 0u) << events;
    // The event carries client, surface, version and device fields, and activeRuns is 0 because no
    // reply held a slot.
    EXPECT_NE(
        events.find(R"(,"clientType":"zorla","surface":"zorla-daemon","version":")" ZORLA_VERSION R"(","deviceId":")" +
                    std::string(testing::k_device_id) + R"(","metadata":{"activeRuns":0}})"),
        std::string::npos)
        << events;
}

TEST_F(RouterTest, StopRecordsNoEventWhenTelemetryIsOff) {
    // With the telemetry policy "Off", stop still fires but no telemetry file is created.
    m_context->config.telemetry_policy = "Off";
    EXPECT_EQ(answer(request("POST", "/stop")), R"(200 {"success":true,"message":"daemon stopping"})");
    EXPECT_EQ(m_stop_fired, 1);
    EXPECT_FALSE(std::filesystem::exists(m_layout.telemetry_file));
}

TEST_F(RouterTest, OwnershipRoutesComeFirst) {
    http::LocalRequest status = request("GET", "/ownership/status");
    // The control token opens the ownership route even with a stale context, so these routes
    // answer before the private context check.
    status.ownership_control = m_owner.control_token;
    status.context = "stale";
    const std::string expected = R"(200 {"brokerId":")" + m_owner.broker_id + R"(","instanceId":")" +
                                 testing::k_instance_id + R"(","success":true})";
    EXPECT_EQ(answer(status), expected);

    // Even while private work is refused, and with no slot taken.
    ASSERT_TRUE(state::claim_native_drain(m_context->native_drain, "op").ok());
    // Still answered while the drain is claimed, and with no slot taken.
    EXPECT_EQ(answer(status), expected);
    EXPECT_EQ(active_work(), 0u);

    http::LocalRequest browser = status;
    // A browser origin, or a request without the control token, is refused with 403 even though
    // the token would otherwise match.
    browser.origin = "http://127.0.0.1:19821";
    EXPECT_EQ(answer(browser),
              R"(403 {"error":"The machine ownership capability is required.","success":false})");
    EXPECT_EQ(answer(request("GET", "/ownership/")),
              R"(403 {"error":"The machine ownership capability is required.","success":false})");

    std::filesystem::remove(m_layout.daemon_file);
    // A missing daemon record ends the ownership route with an error rather than an HTTP status
    // line.
    EXPECT_EQ(answer(status), "error: Daemon record unavailable");
    write_daemon(testing::k_pid, testing::k_started_at);
    http::LocalRequest drain = status;
    drain.method = "POST";
    drain.path = "/ownership/drain";
    // With the record restored, POST /ownership/drain reaches body parsing, and the empty body
    // fails at EOF.
    EXPECT_EQ(answer(drain), "error: parse JSON request body: EOF while parsing a value at line 1 column 0");
}

TEST_F(RouterTest, StatusAndConfigUseTheContextOnlyWhenCurrent) {
    // Config values that must not appear as such: the configured email is replaced by the
    // dataset's, and the secrets must be hidden.
    m_context->config.account_email = "configured@example.test";
    m_context->config.api_auth_token = "secret-token";
    m_context->config.company_secret = "company-secret";

    const std::string with = answer(current("GET", "/status"));
    EXPECT_NE(with.find(R"("ownership":{"generation":")" + m_owner.generation), std::string::npos) << with;
    // The account email comes from the current ownership context, not from the configured one.
    EXPECT_NE(with.find(R"("account":{"email":"maker@example.test","planState":"unknown"})"), std::string::npos);

    http::LocalRequest stale = current("GET", "/status");
    stale.context = "00000000-0000-4000-8000-000000000000";
    const std::string without = answer(stale);
    EXPECT_EQ(without.find("\"ownership\""), std::string::npos) << without;
    // For a stale context the email is null and no ownership block is shown.
    EXPECT_NE(without.find(R"("account":{"email":null,"planState":"unknown"})"), std::string::npos);

    const std::string config_with = answer(current("GET", "/config"));
    // Secrets are nulled even for a current context.
    EXPECT_NE(config_with.find(R"("apiAuthToken":null,"companySecret":null)"), std::string::npos) << config_with;
    EXPECT_NE(config_with.find(R"("accountEmail":"maker@example.test")"), std::string::npos) << config_with;
    stale.path = "/config";
    const std::string config_without = answer(stale);
    EXPECT_NE(config_without.find(R"("accountEmail":null)"), std::string::npos) << config_without;
    // The stale config must not contain "secret" anywhere, whether as a key or as a value.
    EXPECT_EQ(config_without.find("secret"), std::string::npos) << config_without;
}

TEST_F(RouterTest, LogsOfTheDataset) {
    // resolved() gives the ownership context whose dataset layout the private routes read from.
    const state::OwnershipContext owner = resolved();
    EXPECT_EQ(answer(current("GET", "/logs")),
              R"(200 {"success":true,"path":")" + owner.layout.server_log.string() + R"(","content":""})");
    write_file(owner.layout.server_log, "unix-ms:1 run r1 started\n\"quoted\"\n");
    // The service root's server_log also exists, but /logs must show only the dataset's log.
    write_file(m_layout.server_log, "the service root's log is not shown\n");
    // The content is JSON-escaped: the newlines become \n and the quotes become \".
    EXPECT_EQ(answer(current("GET", "/logs")), R"(200 {"success":true,"path":")" +
                                                   owner.layout.server_log.string() +
                                                   R"(","content":"unix-ms:1 run r1 started\n\"quoted\"\n"})");
}

TEST_F(RouterTest, ChannelsOfTheDataset) {
    const state::OwnershipContext owner = resolved();
    const std::string empty = R"(200 {"channels":[],"threads":[],"updatedAt":null})";
    EXPECT_EQ(answer(current("GET", "/channels")), empty);
    // An unparsable channels file reads as the empty state, the same as a missing one.
    write_file(owner.layout.channels_file, "{not json");
    EXPECT_EQ(answer(current("GET", "/channels")), empty);
    write_file(owner.layout.channels_file,
               R"({"threads":[],"channels":[{"id":"c1","name":"General","x":1}],"updatedAt":"unix-ms:5","z":true})");
    // A read channel gains defaults for absent fields (visibility "public", empty memberIds,
    // creatorId and dates), while unknown keys such as "x" and "z" are kept where they were.
    EXPECT_EQ(answer(current("GET", "/channels")),
              R"(200 {"channels":[{"id":"c1","name":"General","visibility":"public","memberIds":[],"creatorId":"",)"
              R"("autoModeDefault":false,"createdAt":"","updatedAt":"","x":1}],"threads":[],"updatedAt":"unix-ms:5",)"
              R"("z":true})");
}

TEST_F(RouterTest, ChannelBodiesThatDoNotParseAreRefusedWithTheReaderError) {
    // The parser's error text, with line and column, is passed to the client unchanged: empty
    // input, trailing characters, a wrong top-level type, and a channel missing its id.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "error: parse JSON request body: EOF while parsing a value at line 1 column 0"},
        {"{} x", "error: parse JSON request body: trailing characters at line 1 column 4"},
        {"[]", "error: parse JSON request body: invalid type: sequence, expected struct ChannelsState at line 1 "
               "column 0"},
        {R"({"channels":[{"name":"n"}]})", "error: parse JSON request body: missing field `id` at line 1 column 25"},
    };
    for (const auto& [body, expected] : cases) {
        EXPECT_EQ(answer(current("PUT", "/channels", body)), expected) << body;
        EXPECT_EQ(answer(current("POST", "/channels", body)), expected) << body;
    }
    // A refused body does not leave its slot taken.
    EXPECT_EQ(active_work(), 0u);
}

TEST_F(RouterTest, ChannelUpdatesGoThroughTheBridge) {
    const std::string body = R"({"channels":[],"threads":[],"updatedAt":"unix-ms:9","extra":[1]})";
    for (const std::string method : {"PUT", "POST"}) {
        // Each method gets its own fake bridge answering 202, and the web server record is
        // rewritten to point at its port and origin.
        testing::FakeHttpServer bridge(testing::Script{"HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n"});
        ASSERT_TRUE(state::write_web_server_record(
                        m_layout, records::WebServerRecord{1, "127.0.0.1", bridge.port(), bridge.origin(), "/srv.mjs",
                                                           false, "unix-ms:1"})
                        .ok());
        // The reply takes the bridge's status and echoes the body as sent, including the unknown
        // "extra" key.
        EXPECT_EQ(answer(current(method, "/channels", body)), "202 " + body) << method;
        ASSERT_EQ(bridge.requests().size(), 1u);
        const std::string sent = bridge.requests()[0].bytes();
        // Both PUT and POST are forwarded as POST /api/channels/sync, with the owner generation in
        // x-zorla-context and the body unchanged at the end.
        EXPECT_EQ(sent.rfind("POST /api/channels/sync HTTP/1.1\r\n", 0), 0u) << sent;
        EXPECT_NE(sent.find("\r\nx-zorla-context: " + m_owner.generation + "\r\n"), std::string::npos) << sent;
        EXPECT_TRUE(sent.ends_with("\r\n\r\n" + body)) << sent;
    }
    // Whatever the bridge answers is passed on; the daemon never writes the
    // channels itself.
    {
        testing::FakeHttpServer bridge(
            testing::Script{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"});
        ASSERT_TRUE(state::write_web_server_record(
                        m_layout, records::WebServerRecord{1, "127.0.0.1", bridge.port(), bridge.origin(), "/srv.mjs",
                                                           false, "unix-ms:1"})
                        .ok());
        // A 500 from the bridge is passed on with the same body.
        EXPECT_EQ(answer(current("PUT", "/channels", body)), "500 " + body);
    }
    // The dataset's channels file is never created, because the channels are written only through
    // the bridge.
    EXPECT_FALSE(std::filesystem::exists(resolved().layout.channels_file));
    // Without a bridge record: 503 with the state that was sent.
    std::filesystem::remove(m_layout.web_server_file);
    // Without a bridge record the answer is 503, with "{}" filled out to the default channels
    // state.
    EXPECT_EQ(answer(current("PUT", "/channels", "{}")), R"(503 {"channels":[],"threads":[],"updatedAt":null})");
    EXPECT_EQ(active_work(), 0u);
}

}  // namespace
}  // namespace zorla::daemon
