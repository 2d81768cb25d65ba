// The remote loop and the remote-step routes of the real daemon, against a
// fake product API on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "state/layout.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/ownership_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zorla {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::answer;
using testing::eventually;
using testing::FakeHttpServer;
using testing::read_file;
using testing::Script;
using testing::SeenRequest;

// The fake API's endpoint paths; the handler matches each by prefix, and anything else, the
// release manifest included, falls through to the last answer.
constexpr const char* k_register = "/v1/zorla/devices/register";
constexpr const char* k_flags = "/v1/zorla/feature-flags";
constexpr const char* k_pings = "/v1/zorla/pings";
constexpr const char* k_telemetry = "/v1/zorla/telemetry";

using zorla::testing::HttpAnswer;

/// The top-level keys of a pretty record file, in the order written.
std::vector<std::string> top_level_keys(const std::string& text) {
    // Keeps only lines that start with exactly two spaces and a quote, which in the two-space
    // pretty form are the top-level members, since nested ones are indented further. For the line
    // "success": true, the key runs from index 3 to the next quote, giving success.
    std::vector<std::string> keys;
    // A last line without a newline ends at text.size(), and start then passes the size, which
    // ends the loop.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.starts_with("  \"")) keys.push_back(line.substr(3, line.find('"', 3) - 3));
        start = end + 1;
    }
    return keys;
}

/// Waits until every file exists; false when the time ran out first.
bool wait_for_files(const std::vector<fs::path>& files) {
    // Polls for up to 30 seconds. An empty list passes at once, since all_of over nothing is true.
    return eventually(
        [&] { return std::all_of(files.begin(), files.end(), [](const fs::path& file) { return fs::exists(file); }); },
        30s);
}

// Runs the real daemon process on a temporary home and speaks to its local API over loopback, like
// any client of that API.
class RemoteLoop : public ::testing::Test {
protected:
    /// Lays out a signed-in tree whose owner belongs to `api`, and starts the
    /// daemon with `api` as its product API and release API.
    void start_signed_in(const FakeHttpServer& api) {
        // The owner's issuer is the fake's origin, so the owner and the API the daemon is told to
        // use name the same server.
        testing::OwnershipFixtureOptions options;
        options.issuer = api.origin();
        auto owner = testing::make_ownership_fixture(m_home, options);
        ASSERT_TRUE(owner.ok()) << owner.error().to_string();
        m_owner = std::move(*owner);
        m_dataset = state::state_layout_for_root(m_owner.state_dir);
        // The daemon finds the owner through the user config path, and both API variables give it
        // the fake's origin.
        start({{"VARNHOLT_USER_CONFIG_PATH", m_owner.user_config_path.string()},
               {"VARNHOLT_ZORLA_API_BASE_URL", api.origin()},
               {"VARNHOLT_ZORLA_API_URL", api.origin()}});
    }

    void start(const std::map<std::string, std::string>& environment = {}) {
        // Port 0 lets the daemon pick a free port, which wait_until_serving reports. When it
        // reports none, the assertion prints the daemon's standard error.
        m_daemon.emplace(m_home, std::vector<std::string>{"--port", "0"}, m_dir.path(), "daemon", environment);
        auto port = m_daemon->wait_until_serving();
        ASSERT_TRUE(port.has_value()) << m_daemon->standard_error();
        m_port = *port;
    }

    // Always a POST with no body. The context header carries the owner's generation and is added
    // only for routes that need the current context, such as /sync, /telemetry/flush and
    // /heartbeat.
    HttpAnswer send(const std::string& path, bool with_context = false) {
        std::string raw = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n";
        if (with_context) raw += "x-zorla-context: " + m_owner.generation + "\r\n";
        raw += "\r\n";
        const auto exchange = testing::http_exchange(m_port, raw);
        return zorla::testing::parse_http_answer(exchange.received);
    }

    /// POSTs `path` and expects a 200 whose body is the record now in `file`.
    void expect_route_answers_file(const std::string& path, const fs::path& file, bool with_context = false) {
        const HttpAnswer reply = send(path, with_context);
        ASSERT_EQ(reply.status, 200) << path << ": " << reply.body;
        // Parsed values are compared because the route answers compact JSON while the file holds
        // the pretty form.
        EXPECT_EQ(json::Value::parse(reply.body), json::Value::parse(read_file(file))) << path;
    }

    // Declared before m_home, which is built from it, so this order must stay.
    testing::TempDir m_dir;
    fs::path m_home = m_dir / "home";
    // The home's own layout holds device-wide records such as registration, flags, update, the
    // server log and the daemon file. m_dataset is the owner's state directory, which holds ping,
    // sync and telemetry flush records.
    state::StateLayout m_root = state::state_layout_for_root(m_home);
    testing::OwnershipFixture m_owner;
    state::StateLayout m_dataset;
    // Declared after the directory, so it is destroyed before the temporary directory.
    std::optional<testing::DaemonProcess> m_daemon;
    std::uint16_t m_port = 0;
};

TEST_F(RemoteLoop, TheFirstStepWritesEveryRecordAndTheRoutesAnswerTheSame) {
    // Registration answers 200, flags a mixed list, pings 404 and telemetry 202, and any other
    // request gets 404.
    FakeHttpServer api([](const SeenRequest& request) {
        if (request.target.starts_with(k_register)) return answer(200, "{}");
        if (request.target.starts_with(k_flags)) {
            // One flag in the key and enabled form and one in the flag and value form. The record
            // holds both sorted by key, with the string value kept as a's variant and a disabled.
            return answer(200, R"({"flags":[{"key":"b","enabled":true},{"flag":"a","value":"x"}]})");
        }
        if (request.target.starts_with(k_pings)) return answer(404, "");
        if (request.target.starts_with(k_telemetry)) return answer(202, "");
        // The release manifest.
        return answer(404, "");
    });
    start_signed_in(api);
    // The first remote step writes six records, three device-wide under the home and three under
    // the owner's state directory.
    ASSERT_TRUE(wait_for_files({m_root.device_registration_file, m_root.feature_flags_file, m_root.update_file,
                                m_dataset.ping_file, m_dataset.sync_file, m_dataset.telemetry_flush_file}))
        << m_daemon->standard_error();

    const std::string registration = read_file(m_root.device_registration_file);
    // Key order is checked on the text itself, since parsing would lose the order in which members
    // were written.
    EXPECT_EQ(top_level_keys(registration),
              (std::vector<std::string>{"success", "registeredAt", "apiBaseUrl", "clientType", "surface", "version",
                                        "deviceId", "os", "arch", "host", "port", "openUrl", "accountEmail",
                                        "planState", "updateChannel", "launchAtLoginPolicy", "telemetryPolicy",
                                        "remoteState", "remoteStatus", "remoteError"}));
    // An absent account email is written as null, and the last three members report the 200
    // answer.
    EXPECT_NE(registration.find("  \"accountEmail\": null,\n"), std::string::npos) << registration;
    EXPECT_NE(registration.find("  \"remoteState\": \"available\",\n  \"remoteStatus\": 200,\n"
                                "  \"remoteError\": null\n}\n"),
              std::string::npos)
        << registration;

    const std::string flags = read_file(m_root.feature_flags_file);
    EXPECT_EQ(top_level_keys(flags),
              (std::vector<std::string>{"success", "checkedAt", "apiBaseUrl", "clientType", "surface", "version",
                                        "deviceId", "flags", "remoteState", "remoteStatus", "remoteError"}));
    EXPECT_EQ(json::Value::parse(flags).at("flags"),
              json::Value::parse(R"([{"key":"a","enabled":false,"variant":"x"},)"
                                 R"({"key":"b","enabled":true,"variant":null}])"));

    const std::string ping = read_file(m_dataset.ping_file);
    EXPECT_EQ(top_level_keys(ping),
              (std::vector<std::string>{"success", "pingedAt", "apiBaseUrl", "clientType", "surface", "version",
                                        "deviceId", "metrics", "planState", "remoteState", "remoteStatus",
                                        "remoteError"}));
    // A 404 from pings marks the endpoint unsupported, keeping the status and giving no error.
    EXPECT_NE(ping.find("  \"remoteState\": \"unsupported\",\n  \"remoteStatus\": 404,\n  \"remoteError\": null\n"),
              std::string::npos)
        << ping;

    const std::string sync = read_file(m_dataset.sync_file);
    EXPECT_EQ(top_level_keys(sync),
              (std::vector<std::string>{"success", "syncedAt", "apiBaseUrl", "clientType", "surface", "version",
                                        "deviceId", "queueDepth", "queuedJobs", "scheduledJobs", "activeWork",
                                        "onlineMembers", "planState", "runCount", "remoteStatus", "remoteError"}));
    // The sync record has no remoteState member; its status and error come from the ping it made,
    // here the 404.
    EXPECT_NE(sync.find("  \"remoteStatus\": 404,\n  \"remoteError\": null\n"), std::string::npos) << sync;

    // The flush sent what the step had recorded in the dataset so far.
    const std::string flush = read_file(m_dataset.telemetry_flush_file);
    EXPECT_EQ(top_level_keys(flush),
              (std::vector<std::string>{"success", "flushedAt", "apiBaseUrl", "clientType", "surface", "version",
                                        "deviceId", "eventsSent", "remoteState", "remoteStatus", "remoteError"}));
    const json::Value flushed = json::Value::parse(flush);
    EXPECT_EQ(flushed.at("remoteState"), "available") << flush;
    EXPECT_EQ(flushed.at("remoteStatus"), 202) << flush;
    // One batch went out. Its last event is api.sync, so the sync's own event was written before
    // the flush read the file.
    ASSERT_EQ(api.requests_to(k_telemetry).size(), 1u);
    const json::Value batch = json::Value::parse(api.requests_to(k_telemetry)[0].body);
    EXPECT_EQ(flushed.at("eventsSent"), batch.at("events").size());
    EXPECT_EQ(batch.at("events").back().at("event"), "api.sync");
    EXPECT_EQ(api.requests_to(k_telemetry)[0].header("authorization"), "Bearer " + m_owner.token);

    const std::string update = read_file(m_root.update_file);
    EXPECT_EQ(top_level_keys(update),
              (std::vector<std::string>{"success", "checkedAt", "channel", "clientType", "surface", "deviceId",
                                        "currentVersion", "latestAllowedVersion", "updateAvailable", "manifestUrl",
                                        "error", "source", "releaseUrl", "downloadUrl", "downloadName",
                                        "downloadSha256", "notes"}));
    const json::Value snapshot = json::Value::parse(update);
    // The release manifest answered 404, so the snapshot fails with every release field null and a
    // string error.
    EXPECT_EQ(snapshot.at("success"), false) << update;
    for (const char* key : {"latestAllowedVersion", "releaseUrl", "downloadUrl", "downloadName", "downloadSha256",
                            "notes"}) {
        EXPECT_TRUE(snapshot.at(key).is_null()) << key << " in " << update;
    }
    EXPECT_TRUE(snapshot.at("error").is_string()) << update;
    // The failed check is logged.
    EXPECT_NE(read_file(m_root.server_log).find(" version check failed: "), std::string::npos);

    // The routes run the same operations and answer the records they store.
    expect_route_answers_file("/devices/register", m_root.device_registration_file);
    expect_route_answers_file("/feature-flags/check", m_root.feature_flags_file);
    expect_route_answers_file("/updates/check", m_root.update_file);
    expect_route_answers_file("/sync", m_dataset.sync_file, true);
    expect_route_answers_file("/telemetry/flush", m_dataset.telemetry_flush_file, true);
    const HttpAnswer heartbeat = send("/heartbeat", true);
    EXPECT_EQ(heartbeat.status, 200);
    EXPECT_EQ(heartbeat.body, R"({"success":true,"message":"heartbeat recorded"})");

    // The pings endpoint refused once: the sync and the heartbeat within the
    // hour did not ask it again, and still show it unsupported.
    EXPECT_EQ(api.requests_to(k_pings).size(), 1u);
    EXPECT_EQ(json::Value::parse(read_file(m_dataset.ping_file)).at("remoteStatus"), 404);
    // Registration answered 200 and was asked twice, once by the step and once by the route.
    EXPECT_EQ(api.requests_to(k_register).size(), 2u);
}

TEST_F(RemoteLoop, ByDefaultATestDaemonSendsNothing) {
    // No API variable is set, so the records report the API as disabled and no request leaves the
    // daemon.
    start();
    ASSERT_TRUE(wait_for_files({m_root.device_registration_file, m_root.feature_flags_file, m_root.update_file}))
        << m_daemon->standard_error();
    for (const auto& file : {m_root.device_registration_file, m_root.feature_flags_file}) {
        const json::Value record = json::Value::parse(read_file(file));
        EXPECT_EQ(record.at("remoteState"), "disabled") << file;
        EXPECT_EQ(record.at("apiBaseUrl"), "disabled:") << file;
    }
    // Without an ownership receipt the step writes nothing for a dataset.
    EXPECT_FALSE(fs::exists(m_root.ping_file));
    EXPECT_FALSE(fs::exists(m_root.sync_file));
    EXPECT_FALSE(fs::exists(m_root.telemetry_flush_file));

    // The loop waits for its next step; the stop does not wait for it.
    const auto asked = std::chrono::steady_clock::now();
    // The stop route is sent without a context header.
    EXPECT_EQ(send("/stop").status, 200);
    EXPECT_EQ(m_daemon->wait_for_exit(20s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

TEST_F(RemoteLoop, AStopIsNotHeldUpByAHangingApi) {
    // Every request hangs unanswered, so the step's first request, the registration, stays in
    // flight.
    FakeHttpServer api([](const SeenRequest&) { Script hang;
        hang.hang = true;
        return hang; });
    start({{"VARNHOLT_ZORLA_API_BASE_URL", api.origin()}});
    // The wait's own result is not checked; the assertion that follows requires exactly one
    // registration request.
    eventually([&] { return !api.requests_to(k_register).empty(); }, 30s);
    ASSERT_EQ(api.requests_to(k_register).size(), 1u) << m_daemon->standard_error();

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(send("/stop").status, 200);
    // The stop sequence itself does not wait for the request...
    EXPECT_TRUE(eventually([&] { return !fs::exists(m_root.daemon_file); }, 5s));
    // ...and the process ends once the request in flight gives up (its
    // 10-second time-out), without starting the step's next request (the
    // rest of the step would take four more time-outs).
    EXPECT_EQ(m_daemon->wait_for_exit(30s), 0) << m_daemon->standard_error();
    // 20 seconds leaves room for the one 10-second time-out, but not for another.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
    // Only the hanging registration was ever sent.
    EXPECT_EQ(api.requests().size(), 1u);
}

}  // namespace
}  // namespace zorla
