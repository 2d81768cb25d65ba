#pragma once

// What the daemon sends to the remote API and what it keeps of each remote
// step. These records are only written: nothing reads them back whole, but
// the status answer and the analytics snapshot take single keys from the
// result files, so the key names and their order are a contract.
//
// Request bodies go out compact; result records go to their files pretty
// (the file writer adds the final line feed) and, for the local routes that
// answer with one, compact. Every key is always written; an absent optional
// value is written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "records/telemetry_event.hpp"

namespace zorla::records {

/// The outcome class of one remote call.
enum class RemoteState : std::uint8_t {
    unknown,
    available,
    unsupported,
    disabled,
    idle,
    failed,
};

/// The JSON text of a state: its name ("unknown", "available", …).
std::string_view to_json_text(RemoteState state);

/// The work counters reported with a ping.
struct PingMetrics {
    std::uint64_t queue_depth = 0;
    std::uint64_t queued_jobs = 0;
    std::uint64_t scheduled_jobs = 0;
    std::uint64_t active_work = 0;
    std::uint64_t online_members = 0;
    std::uint64_t working_agents = 0;
    std::uint64_t run_count = 0;
};

/// One flag of the remote feature-flag answer.
struct FeatureFlag {
    std::string key;
    bool enabled = false;
    std::optional<std::string> variant;
};

/// Body of `POST /v1/zorla/devices/register`.
struct DeviceRegistrationRequest {
    std::string client_type;
    std::string surface;
    std::string version;
    std::string device_id;
    std::string os;
    std::string arch;
    std::string host;
    std::uint16_t port = 0;
    std::string open_url;
    std::optional<std::string> account_email;
    std::string plan_state;
    std::string update_channel;
    std::string launch_at_login_policy;
    std::string telemetry_policy;
};

/// Body of `POST /v1/zorla/pings`.
struct PingRequest {
    std::string client_type;
    std::string surface;
    std::string version;
    std::string device_id;
    PingMetrics metrics;
    std::string plan_state;
};

/// Body of `POST /v1/zorla/telemetry`.
struct TelemetryBatch {
    std::string client_type;
    std::string surface;
    std::string version;
    std::string device_id;
    std::vector<TelemetryEvent> events;
};

// The result records share a head (`success`, the step's time key as a
// "unix-ms:" text, `apiBaseUrl`, `clientType`, `surface`, `version`,
// `deviceId`) and a tail (`remoteState`, `remoteStatus` — the HTTP status
// when an answer came — and `remoteError` — the text of a failed call).

/// `device-registration.json`; also the answer of POST /devices/register.
struct DeviceRegistrationRecord {
    bool success = false;
    std::string registered_at;
    std::string api_base_url;
    std::string client_type;
    std::string surface;
    std::string version;
    std::string device_id;
    std::string os;
    std::string arch;
    std::string host;
    std::uint16_t port = 0;
    std::string open_url;
    std::optional<std::string> account_email;
    std::string plan_state;
    std::string update_channel;
    std::string launch_at_login_policy;
    std::string telemetry_policy;
    RemoteState remote_state = RemoteState::unknown;
    std::optional<std::uint16_t> remote_status;
    std::optional<std::string> remote_error;
};

/// `ping.json` (file only; no route answers with it).
struct PingRecord {
    bool success = false;
    std::string pinged_at;
    std::string api_base_url;
    std::string client_type;
    std::string surface;
    std::string version;
    std::string device_id;
    PingMetrics metrics;
    std::string plan_state;
    RemoteState remote_state = RemoteState::unknown;
    std::optional<std::uint16_t> remote_status;
    std::optional<std::string> remote_error;
};

/// `feature-flags.json`; also the answer of POST /feature-flags/check.
struct FeatureFlagsRecord {
    bool success = false;
    std::string checked_at;
    std::string api_base_url;
    std::string client_type;
    std::string surface;
    std::string version;
    std::string device_id;
    std::vector<FeatureFlag> flags;
    RemoteState remote_state = RemoteState::unknown;
    std::optional<std::uint16_t> remote_status;
    std::optional<std::string> remote_error;
};

/// `telemetry-flush.json`; also the answer of POST /telemetry/flush.
struct TelemetryFlushRecord {
    bool success = false;
    std::string flushed_at;
    std::string api_base_url;
    std::string client_type;
    std::string surface;
    std::string version;
    std::string device_id;
    std::uint64_t events_sent = 0;
    RemoteState remote_state = RemoteState::unknown;
    std::optional<std::uint16_t> remote_status;
    std::optional<std::string> remote_error;
};

/// `sync.json` of the owner's dataset; also the answer of POST /sync. It
/// has no `remoteState` and no `workingAgents`; `remoteStatus` and
/// `remoteError` are the ping's.
struct SyncRecord {
    bool success = false;
    std::string synced_at;
    std::string api_base_url;
    std::string client_type;
    std::string surface;
    std::string version;
    std::string device_id;
    std::uint64_t queue_depth = 0;
    std::uint64_t queued_jobs = 0;
    std::uint64_t scheduled_jobs = 0;
    std::uint64_t active_work = 0;
    std::uint64_t online_members = 0;
    std::string plan_state;
    std::uint64_t run_count = 0;
    std::optional<std::uint16_t> remote_status;
    std::optional<std::string> remote_error;
};

}  // namespace zorla::records

namespace zorla::json {

template <>
struct RecordInfo<records::PingMetrics> {
    using R = records::PingMetrics;
    static constexpr std::string_view name = "PingMetrics";
    static constexpr auto fields = std::tuple{
        required("queueDepth", &R::queue_depth),
        required("queuedJobs", &R::queued_jobs),
        required("scheduledJobs", &R::scheduled_jobs),
        required("activeWork", &R::active_work),
        required("onlineMembers", &R::online_members),
        required("workingAgents", &R::working_agents),
        required("runCount", &R::run_count),
    };
};

template <>
struct RecordInfo<records::FeatureFlag> {
    using R = records::FeatureFlag;
    static constexpr std::string_view name = "FeatureFlag";
    static constexpr auto fields = std::tuple{
        required("key", &R::key),
        required("enabled", &R::enabled),
        optional("variant", &R::variant),
    };
};

template <>
struct RecordInfo<records::DeviceRegistrationRequest> {
    using R = records::DeviceRegistrationRequest;
    static constexpr std::string_view name = "DeviceRegistrationRequest";
    static constexpr auto fields = std::tuple{
        required("clientType", &R::client_type),
        required("surface", &R::surface),
        required("version", &R::version),
        required("deviceId", &R::device_id),
        required("os", &R::os),
        required("arch", &R::arch),
        required("host", &R::host),
        required("port", &R::port),
        required("openUrl", &R::open_url),
        optional("accountEmail", &R::account_email),
        required("planState", &R::plan_state),
        required("updateChannel", &R::update_channel),
        required("launchAtLoginPolicy", &R::launch_at_login_policy),
        required("telemetryPolicy", &R::telemetry_policy),
    };
};

template <>
struct RecordInfo<records::PingRequest> {
    using R = records::PingRequest;
    static constexpr std::string_view name = "PingRequest";
    static constexpr auto fields = std::tuple{
        required("clientType", &R::client_type),
        required("surface", &R::surface),
        required("version", &R::version),
        required("deviceId", &R::device_id),
        required("metrics", &R::metrics),
        required("planState", &R::plan_state),
    };
};

template <>
struct RecordInfo<records::TelemetryBatch> {
    using R = records::TelemetryBatch;
    static constexpr std::string_view name = "TelemetryBatch";
    static constexpr auto fields = std::tuple{
        required("clientType", &R::client_type),
        required("surface", &R::surface),
        required("version", &R::version),
        required("deviceId", &R::device_id),
        required("events", &R::events),
    };
};

template <>
struct RecordInfo<records::DeviceRegistrationRecord> {
    using R = records::DeviceRegistrationRecord;
    static constexpr std::string_view name = "DeviceRegistrationRecord";
    static constexpr auto fields = std::tuple{
        required("success", &R::success),
        required("registeredAt", &R::registered_at),
        required("apiBaseUrl", &R::api_base_url),
        required("clientType", &R::client_type),
        required("surface", &R::surface),
        required("version", &R::version),
        required("deviceId", &R::device_id),
        required("os", &R::os),
        required("arch", &R::arch),
        required("host", &R::host),
        required("port", &R::port),
        required("openUrl", &R::open_url),
        optional("accountEmail", &R::account_email),
        required("planState", &R::plan_state),
        required("updateChannel", &R::update_channel),
        required("launchAtLoginPolicy", &R::launch_at_login_policy),
        required("telemetryPolicy", &R::telemetry_policy),
        required("remoteState", &R::remote_state),
        optional("remoteStatus", &R::remote_status),
        optional("remoteError", &R::remote_error),
    };
};

template <>
struct RecordInfo<records::PingRecord> {
    using R = records::PingRecord;
    static constexpr std::string_view name = "PingRecord";
    static constexpr auto fields = std::tuple{
        required("success", &R::success),
        required("pingedAt", &R::pinged_at),
        required("apiBaseUrl", &R::api_base_url),
        required("clientType", &R::client_type),
        required("surface", &R::surface),
        required("version", &R::version),
        required("deviceId", &R::device_id),
        required("metrics", &R::metrics),
        required("planState", &R::plan_state),
        required("remoteState", &R::remote_state),
        optional("remoteStatus", &R::remote_status),
        optional("remoteError", &R::remote_error),
    };
};

template <>
struct RecordInfo<records::FeatureFlagsRecord> {
    using R = records::FeatureFlagsRecord;
    static constexpr std::string_view name = "FeatureFlagsRecord";
    static constexpr auto fields = std::tuple{
        required("success", &R::success),
        required("checkedAt", &R::checked_at),
        required("apiBaseUrl", &R::api_base_url),
        required("clientType", &R::client_type),
        required("surface", &R::surface),
        required("version", &R::version),
        required("deviceId", &R::device_id),
        required("flags", &R::flags),
        required("remoteState", &R::remote_state),
        optional("remoteStatus", &R::remote_status),
        optional("remoteError", &R::remote_error),
    };
};

template <>
struct RecordInfo<records::TelemetryFlushRecord> {
    using R = records::TelemetryFlushRecord;
    static constexpr std::string_view name = "TelemetryFlushRecord";
    static constexpr auto fields = std::tuple{
        required("success", &R::success),
        required("flushedAt", &R::flushed_at),
        required("apiBaseUrl", &R::api_base_url),
        required("clientType", &R::client_type),
        required("surface", &R::surface),
        required("version", &R::version),
        required("deviceId", &R::device_id),
        required("eventsSent", &R::events_sent),
        required("remoteState", &R::remote_state),
        optional("remoteStatus", &R::remote_status),
        optional("remoteError", &R::remote_error),
    };
};

template <>
struct RecordInfo<records::SyncRecord> {
    using R = records::SyncRecord;
    static constexpr std::string_view name = "SyncRecord";
    static constexpr auto fields = std::tuple{
        required("success", &R::success),
        required("syncedAt", &R::synced_at),
        required("apiBaseUrl", &R::api_base_url),
        required("clientType", &R::client_type),
        required("surface", &R::surface),
        required("version", &R::version),
        required("deviceId", &R::device_id),
        required("queueDepth", &R::queue_depth),
        required("queuedJobs", &R::queued_jobs),
        required("scheduledJobs", &R::scheduled_jobs),
        required("activeWork", &R::active_work),
        required("onlineMembers", &R::online_members),
        required("planState", &R::plan_state),
        required("runCount", &R::run_count),
        optional("remoteStatus", &R::remote_status),
        optional("remoteError", &R::remote_error),
    };
};

}  // namespace zorla::json
