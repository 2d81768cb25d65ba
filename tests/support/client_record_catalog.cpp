/*
 * Maps record names to functions that read a text with a record type's client reader and print it
 * again as compact JSON, for a probe and tests. Each catalog entry pairs a name with the
 * read_and_print instance for one type. client_probe_output looks the name up and turns an unknown
 * name or a reading error into printed text. get_local_answer fetches a body from a local service,
 * for tests that read it back.
 */
#include "support/client_record_catalog.hpp"

#include <array>

#include "api/loopback_client.hpp"
#include "cli/analytics_snapshot.hpp"
#include "cli/bridge_control.hpp"
#include "cli/client_json.hpp"
#include "cli/device_auth_replies.hpp"
#include "cli/status_replies.hpp"
#include "cli/tray_record.hpp"
#include "json/record.hpp"
#include "records/live_status.hpp"
#include "records/service_records.hpp"
#include "support/record_catalog.hpp"

namespace zorla::testing {

namespace {

template <class T>
Result<std::string> read_and_print(std::string_view text) {
    auto value = cli::read_client_document<T>(text);
    // A reading error is passed on unchanged, so the caller prints the reader's own message.
    if (!value.ok()) return std::move(value).error();
    std::string out;
    // Fields::every asks the writer for all fields, so the printed form shows the whole record as
    // it was read.
    json::write_document(out, *value, json::Style::compact, json::Fields::every);
    return out;
}

template <class T>
constexpr ClientCatalogEntry entry(std::string_view name) {
    // constexpr lets the whole table be built at compile time; each entry points at one
    // instantiation per type.
    return {name, &read_and_print<T>};
}

// std::array deduces the element type and count from this list, which find_named searches by name;
// "generic" reads any JSON value.
constexpr std::array k_catalog = {
    entry<cli::StatusResponse>("status-response"),
    entry<cli::AccountState>("account-state"),
    entry<cli::StatusOwnership>("status-ownership"),
    entry<records::LiveStatusMember>("live-status-member"),
    entry<records::LiveStatusJob>("live-status-job"),
    entry<records::LiveStatusAutomation>("live-status-automation"),
    entry<records::DaemonRecord>("daemon-record"),
    entry<cli::LifecycleResponse>("lifecycle-response"),
    entry<analytics::AnalyticsSnapshot>("analytics-snapshot"),
    entry<analytics::ServiceMetrics>("service-metrics"),
    entry<analytics::ServiceRecord>("service-record"),
    entry<records::WebServerRecord>("web-server-record"),
    entry<analytics::VersionMetrics>("version-metrics"),
    entry<analytics::WorkMetrics>("work-metrics"),
    entry<analytics::TelemetryMetrics>("telemetry-metrics"),
    entry<analytics::UsageMetrics>("usage-metrics"),
    entry<analytics::UsageBreakdown>("usage-breakdown"),
    entry<analytics::UsageRecord>("usage-record"),
    entry<analytics::RuntimeTimestamps>("runtime-timestamps"),
    entry<analytics::RecentError>("recent-error"),
    entry<cli::BrokerControl>("broker-control"),
    entry<cli::WebShutdownResponse>("web-shutdown-response"),
    entry<cli::WebShutdownData>("web-shutdown-data"),
    entry<cli::TrayRecord>("tray-record"),
    entry<cli::DeviceAuthInitResponse>("device-auth-init-response"),
    entry<cli::DeviceAuthPollResponse>("device-auth-poll-response"),
    entry<cli::AuthUser>("auth-user"),
    entry<json::Value>("generic"),
};

}  // namespace

// The span views static storage, so it stays valid for the whole program.
std::span<const ClientCatalogEntry> client_record_catalog() { return k_catalog; }

const ClientCatalogEntry* find_client_record(std::string_view name) {
    return find_named(client_record_catalog(), name);
}

std::string client_probe_output(std::string_view record, std::string_view text) {
    const ClientCatalogEntry* entry = find_client_record(record);
    // An unknown name comes back as output text rather than as an error result, so the probe
    // prints it like any other outcome.
    if (entry == nullptr) return "unknown record " + std::string(record);
    auto printed = entry->read_and_print(text);
    if (!printed.ok()) return "error: " + printed.error().to_string();
    return std::move(*printed);
}

Result<std::string> get_local_answer(std::uint16_t port, std::string_view path,
                                     std::optional<std::string_view> context) {
    api::LoopbackRequest request;
    // Always IPv4 loopback with GET; `context` is forwarded as given, and nullopt sends no
    // ownership.
    request.host = "127.0.0.1";
    request.port = port;
    request.method = "GET";
    request.path = path;
    request.context = context;
    return api::send_loopback_request_for_body(request);
}

}  // namespace zorla::testing
