/*
 * Checks the JSON writers for the remote records: the stored registration, ping, feature-flag and
 * telemetry-flush records, and the registration, ping and telemetry requests. Each test fills a
 * value, writes it with json::to_compact or json::to_pretty, and compares the exact text or looks
 * for one fragment. Together they fix key names, key order, null for unset optionals, full-range
 * integers and the two-space pretty layout. registration() builds one populated record that
 * several tests then change, and squeezed() lets the last test show that the pretty and compact
 * forms carry the same tokens.
 */
#include "records/remote_records.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "version.hpp"

namespace zorla::records {
namespace {

// The largest u64. With it, the expected texts show counters written digit for digit at their top
// value.
constexpr std::uint64_t k_u64_max = std::numeric_limits<std::uint64_t>::max();

/// The text without the whitespace between tokens.
std::string squeezed(const std::string& text) {
    std::string out;
    // Tracks whether the scan is inside a string literal, so spaces and newlines there are kept.
    // Outside strings only spaces and newlines are dropped, and no other whitespace.
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            out += c;
            // The character after a backslash is copied without being examined, so an escaped
            // quote does not end the string.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c != ' ' && c != '\n') {
            out += c;
            if (c == '"') in_string = true;
        }
    }
    return out;
}

// A registration with every plain field set and account_email, remote_status and remote_error left
// unset, so those three write as null. Tests copy it and change single fields.
DeviceRegistrationRecord registration() {
    DeviceRegistrationRecord record;
    record.success = true;
    record.registered_at = "unix-ms:1700000000000";
    record.api_base_url = "https://api.example.test";
    record.client_type = "zorla";
    record.surface = "zorla-daemon";
    // ZORLA_VERSION is a string-literal macro, which the expected texts below splice in by literal
    // concatenation.
    record.version = ZORLA_VERSION;
    record.device_id = "dev-1";
    record.os = "linux";
    record.arch = "x64";
    record.host = "127.0.0.1";
    record.port = 19821;
    record.open_url = "http://127.0.0.1:19821";
    record.plan_state = "unknown";
    record.update_channel = "stable";
    record.launch_at_login_policy = "user-controlled";
    record.telemetry_policy = "local-buffered";
    record.remote_state = RemoteState::available;
    return record;
}

// Three checks per enumerator: its underlying value follows declaration order from 0, to_json_text
// gives its name, and a record writes that name under remoteState. Reordering the enum breaks the
// first check.
TEST(RemoteState, WritesItsNameInDeclarationOrder) {
    const struct {
        RemoteState state;
        const char* text;
    } cases[] = {
        {RemoteState::unknown, "unknown"},   {RemoteState::available, "available"},
        {RemoteState::unsupported, "unsupported"}, {RemoteState::disabled, "disabled"},
        {RemoteState::idle, "idle"},         {RemoteState::failed, "failed"},
    };
    std::uint8_t expected_index = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<std::uint8_t>(c.state), expected_index++) << c.text;
        EXPECT_EQ(to_json_text(c.state), c.text);
        TelemetryFlushRecord record;
        record.remote_state = c.state;
        EXPECT_NE(json::to_compact(record).find(std::string("\"remoteState\":\"") + c.text + "\""),
                  std::string::npos)
            << c.text;
    }
    // A default registration starts as unknown, the enumerator with value 0.
    EXPECT_EQ(DeviceRegistrationRecord{}.remote_state, RemoteState::unknown);
}

// Keys are camelCase in this fixed order, not alphabetical. The unset accountEmail, remoteStatus
// and remoteError are written as null in their places rather than left out.
TEST(DeviceRegistrationRecord, AbsentValuesAreNullInTheirPlaces) {
    EXPECT_EQ(json::to_compact(registration()),
              R"({"success":true,"registeredAt":"unix-ms:1700000000000","apiBaseUrl":"https://api.example.test",)"
              R"("clientType":"zorla","surface":"zorla-daemon","version":")" ZORLA_VERSION
              R"(","deviceId":"dev-1","os":"linux",)"
              R"("arch":"x64","host":"127.0.0.1","port":19821,"openUrl":"http://127.0.0.1:19821","accountEmail":null,)"
              R"("planState":"unknown","updateChannel":"stable","launchAtLoginPolicy":"user-controlled",)"
              R"("telemetryPolicy":"local-buffered","remoteState":"available","remoteStatus":null,"remoteError":null})");
}

// port and remote_status are 16-bit, so 0 and 65535 are the bounds. A status set to 0 is written
// as 0, which differs from an unset status written as null. The trailing comma in each fragment
// shows that the key is not the last one.
TEST(DeviceRegistrationRecord, PortAndStatusCoverTheirRange) {
    const struct {
        std::uint16_t port;
        std::optional<std::uint16_t> status;
        const char* port_text;
        const char* status_text;
    } cases[] = {
        {0, std::uint16_t{0}, "\"port\":0,", "\"remoteStatus\":0,"},
        {65535, std::uint16_t{65535}, "\"port\":65535,", "\"remoteStatus\":65535,"},
        {80, std::nullopt, "\"port\":80,", "\"remoteStatus\":null,"},
    };
    for (const auto& c : cases) {
        auto record = registration();
        record.port = c.port;
        record.remote_status = c.status;
        const std::string text = json::to_compact(record);
        EXPECT_NE(text.find(c.port_text), std::string::npos) << text;
        EXPECT_NE(text.find(c.status_text), std::string::npos) << text;
    }
}

// Pretty form puts each key on its own line with a two-space indent and ": ", and ends at the
// closing brace with no trailing newline. The quotes inside remote_error appear escaped in the
// output.
TEST(DeviceRegistrationRecord, PrettyFileForm) {
    auto record = registration();
    record.success = false;
    record.account_email = "a@b.test";
    record.remote_state = RemoteState::failed;
    record.remote_status = 503;
    record.remote_error = "HTTP 503: \"busy\"";
    EXPECT_EQ(json::to_pretty(record),
              "{\n"
              "  \"success\": false,\n"
              "  \"registeredAt\": \"unix-ms:1700000000000\",\n"
              "  \"apiBaseUrl\": \"https://api.example.test\",\n"
              "  \"clientType\": \"zorla\",\n"
              "  \"surface\": \"zorla-daemon\",\n"
              "  \"version\": \"" ZORLA_VERSION "\",\n"
              "  \"deviceId\": \"dev-1\",\n"
              "  \"os\": \"linux\",\n"
              "  \"arch\": \"x64\",\n"
              "  \"host\": \"127.0.0.1\",\n"
              "  \"port\": 19821,\n"
              "  \"openUrl\": \"http://127.0.0.1:19821\",\n"
              "  \"accountEmail\": \"a@b.test\",\n"
              "  \"planState\": \"unknown\",\n"
              "  \"updateChannel\": \"stable\",\n"
              "  \"launchAtLoginPolicy\": \"user-controlled\",\n"
              "  \"telemetryPolicy\": \"local-buffered\",\n"
              "  \"remoteState\": \"failed\",\n"
              "  \"remoteStatus\": 503,\n"
              "  \"remoteError\": \"HTTP 503: \\\"busy\\\"\"\n"
              "}");
}

// The request carries the registration's client fields from clientType to telemetryPolicy, without
// success, registeredAt, apiBaseUrl or the remote fields.
TEST(DeviceRegistrationRequest, FourteenKeysInOrder) {
    DeviceRegistrationRequest request;
    request.client_type = "zorla";
    request.surface = "zorla-daemon";
    request.version = ZORLA_VERSION;
    request.device_id = "d";
    request.os = "macos";
    request.arch = "arm64";
    request.host = "127.0.0.1";
    request.port = 65535;
    request.open_url = "u";
    request.plan_state = "free";
    request.update_channel = "beta";
    request.launch_at_login_policy = "l";
    request.telemetry_policy = "off";
    EXPECT_EQ(json::to_compact(request),
              R"({"clientType":"zorla","surface":"zorla-daemon","version":")" ZORLA_VERSION
              R"(","deviceId":"d","os":"macos",)"
              R"("arch":"arm64","host":"127.0.0.1","port":65535,"openUrl":"u","accountEmail":null,"planState":"free",)"
              R"("updateChannel":"beta","launchAtLoginPolicy":"l","telemetryPolicy":"off"})");
    // An empty account_email is written as "", unlike an unset one, which is written as null.
    request.account_email = "";
    EXPECT_NE(json::to_compact(request).find(R"("accountEmail":"",)"),
              std::string::npos);
}

TEST(PingRecord, MetricsAreANestedObjectOfFullRangeCounters) {
    PingRecord record;
    record.success = true;
    record.pinged_at = "unix-ms:5";
    // PingMetrics is built positionally, so these seven values land in queueDepth through runCount
    // in that order.
    record.metrics = PingMetrics{k_u64_max, 1, 2, 3, 4, 5, 0};
    record.plan_state = "pro";
    record.remote_state = RemoteState::idle;
    record.remote_status = 204;
    // Unset plain strings write as "", while the unset remoteError writes as null. The nested
    // metrics object gets a four-space indent.
    EXPECT_EQ(json::to_pretty(record),
              "{\n"
              "  \"success\": true,\n"
              "  \"pingedAt\": \"unix-ms:5\",\n"
              "  \"apiBaseUrl\": \"\",\n"
              "  \"clientType\": \"\",\n"
              "  \"surface\": \"\",\n"
              "  \"version\": \"\",\n"
              "  \"deviceId\": \"\",\n"
              "  \"metrics\": {\n"
              "    \"queueDepth\": 18446744073709551615,\n"
              "    \"queuedJobs\": 1,\n"
              "    \"scheduledJobs\": 2,\n"
              "    \"activeWork\": 3,\n"
              "    \"onlineMembers\": 4,\n"
              "    \"workingAgents\": 5,\n"
              "    \"runCount\": 0\n"
              "  },\n"
              "  \"planState\": \"pro\",\n"
              "  \"remoteState\": \"idle\",\n"
              "  \"remoteStatus\": 204,\n"
              "  \"remoteError\": null\n"
              "}");
}

// metrics inside the request is the same object that to_compact writes for the metrics alone, here
// with runCount last at the u64 maximum.
TEST(PingRequest, SixKeysWithMetricsInside) {
    PingRequest request;
    request.client_type = "zorla";
    request.surface = "zorla-daemon";
    request.version = ZORLA_VERSION;
    request.device_id = "d";
    request.metrics = PingMetrics{0, 0, 0, 0, 0, 0, k_u64_max};
    request.plan_state = "unknown";
    EXPECT_EQ(json::to_compact(request),
              R"({"clientType":"zorla","surface":"zorla-daemon","version":")" ZORLA_VERSION
              R"(","deviceId":"d","metrics":)"
              R"({"queueDepth":0,"queuedJobs":0,"scheduledJobs":0,"activeWork":0,"onlineMembers":0,"workingAgents":0,)"
              R"("runCount":18446744073709551615},"planState":"unknown"})");
    EXPECT_EQ(json::to_compact(request.metrics),
              R"({"queueDepth":0,"queuedJobs":0,"scheduledJobs":0,"activeWork":0,"onlineMembers":0,"workingAgents":0,)"
              R"("runCount":18446744073709551615})");
}

// A default record has success false and its empty flags written as []. In pretty form an empty
// array stays on one line. Each flag writes key, enabled and variant, and an unset variant is
// null.
TEST(FeatureFlagsRecord, FlagsListAndVariants) {
    FeatureFlagsRecord record;
    record.checked_at = "unix-ms:9";
    record.remote_state = RemoteState::unsupported;
    record.remote_status = 404;
    record.remote_error = "not found";
    EXPECT_EQ(json::to_compact(record),
              R"({"success":false,"checkedAt":"unix-ms:9","apiBaseUrl":"","clientType":"","surface":"","version":"",)"
              R"("deviceId":"","flags":[],"remoteState":"unsupported","remoteStatus":404,"remoteError":"not found"})");
    EXPECT_NE(json::to_pretty(record).find("\n  \"flags\": [],\n"), std::string::npos);

    record.flags = {FeatureFlag{"memory", true, std::nullopt}, FeatureFlag{"ui", false, "b"}};
    const std::string text = json::to_pretty(record);
    EXPECT_NE(text.find("  \"flags\": [\n"
                        "    {\n"
                        "      \"key\": \"memory\",\n"
                        "      \"enabled\": true,\n"
                        "      \"variant\": null\n"
                        "    },\n"
                        "    {\n"
                        "      \"key\": \"ui\",\n"
                        "      \"enabled\": false,\n"
                        "      \"variant\": \"b\"\n"
                        "    }\n"
                        "  ],\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(json::to_compact(record.flags[0]), R"({"key":"memory","enabled":true,"variant":null})");
}

// events_sent is written digit for digit at the u64 maximum. remoteState defaults to unknown.
TEST(TelemetryFlushRecord, EventsSentInFull) {
    TelemetryFlushRecord record;
    record.success = true;
    record.flushed_at = "unix-ms:1";
    record.events_sent = k_u64_max;
    EXPECT_EQ(json::to_compact(record),
              R"({"success":true,"flushedAt":"unix-ms:1","apiBaseUrl":"","clientType":"","surface":"","version":"",)"
              R"("deviceId":"","eventsSent":18446744073709551615,"remoteState":"unknown","remoteStatus":null,"remoteError":null})");
}

// An empty batch ends with "events": [] as its last key. The filled batch's expected text is built
// by calling serialize_telemetry_event on each event and joining the results with commas, so the
// batch writer must embed exactly each event's own compact form.
TEST(TelemetryBatch, EventsAreTheEventsOwnCompactForm) {
    TelemetryBatch batch;
    batch.client_type = "zorla";
    batch.surface = "zorla-daemon";
    batch.version = ZORLA_VERSION;
    batch.device_id = "d";
    EXPECT_EQ(json::to_compact(batch),
              R"({"clientType":"zorla","surface":"zorla-daemon","version":")" ZORLA_VERSION
              R"(","deviceId":"d","events":[]})");
    EXPECT_NE(json::to_pretty(batch).find("\n  \"events\": []\n}"), std::string::npos);

    TelemetryEvent first;
    first.event = "run.started";
    first.timestamp = "unix-ms:3";
    // The object is built with z before a, but the checked fragment lists a first, so metadata
    // keys come out sorted.
    first.metadata = json::Value{{"z", 1}, {"a", {true, nullptr}}};
    TelemetryEvent second;
    second.event = "daemon.stopped";
    batch.events = {first, second};

    std::string expected = R"({"clientType":"zorla","surface":"zorla-daemon","version":")" ZORLA_VERSION
                           R"(","deviceId":"d","events":[)";
    serialize_telemetry_event(first, expected);
    expected += ',';
    serialize_telemetry_event(second, expected);
    expected += "]}";
    EXPECT_EQ(json::to_compact(batch), expected);
    // Every unset optional in an event, clientType through deviceId, is written as null rather
    // than left out.
    EXPECT_NE(expected.find(R"({"event":"run.started","timestamp":"unix-ms:3","clientType":null,"surface":null,)"
                            R"("version":null,"deviceId":null,"metadata":{"a":[true,null],"z":1}})"),
              std::string::npos)
        << expected;
}

// For each record type, removing the spaces and newlines between tokens in the pretty text must
// give the compact text exactly, so both writers agree on keys, order and escaping. The values
// with doubled spaces, a newline, quotes and a backslash check that squeezed leaves string
// contents untouched. Neither form may end in a newline, and compact text must contain none.
TEST(RemoteRecords, PrettyAndCompactDifferOnlyInWhitespace) {
    auto device = registration();
    device.remote_error = "line\nbreak and  spaces";
    PingRecord ping;
    ping.remote_error = "a \"quoted\" \\ text";
    FeatureFlagsRecord flags;
    flags.flags = {FeatureFlag{"k", true, "v w"}};
    TelemetryBatch batch;
    batch.events.push_back(TelemetryEvent{"e", std::nullopt, "c", std::nullopt, std::nullopt, std::nullopt,
                                          json::Value{{"k", json::Value::array()}}});
    TelemetryFlushRecord flush;
    DeviceRegistrationRequest request;
    PingRequest ping_request;

    const std::pair<std::string, std::string> forms[] = {
        {json::to_compact(device), json::to_pretty(device)},
        {json::to_compact(ping), json::to_pretty(ping)},
        {json::to_compact(flags), json::to_pretty(flags)},
        {json::to_compact(flush), json::to_pretty(flush)},
        {json::to_compact(batch), json::to_pretty(batch)},
        {json::to_compact(request), json::to_pretty(request)},
        {json::to_compact(ping_request), json::to_pretty(ping_request)},
    };
    for (const auto& [compact_text, pretty_text] : forms) {
        EXPECT_EQ(squeezed(pretty_text), compact_text);
        EXPECT_NE(pretty_text.back(), '\n');
        EXPECT_EQ(compact_text.find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace zorla::records
