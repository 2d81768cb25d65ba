#pragma once

// The answer records of the local API: its read routes and the lifecycle
// answer. One declaration per record drives the daemon's compact answers
// and the clients' readers alike (the presence rules are the clients': a
// reply from an older or newer daemon still reads).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "records/live_status.hpp"
#include "records/run_record.hpp"
#include "records/service_records.hpp"

namespace zorla::records {

/// The ownership block of the status answer (and of the analytics
/// snapshot): which verified context the answer was composed for.
struct StatusOwnership {
    std::string generation;
    std::string owner_key;
    std::string dataset_id;
};

/// The account as the status answer shows it.
struct AccountState {
    /// The verified context's actor e-mail when not empty, else absent.
    std::optional<std::string> email;
    /// Always "unknown" in the daemon's answers.
    std::string plan_state;
};

/// The answer of GET /status: 32 keys, `ownership` left out when absent,
/// every other absent value written as null.
struct StatusResponse {
    bool success = true;
    std::optional<StatusOwnership> ownership;
    std::string service;
    std::string version;
    std::string url;
    std::string state_dir;
    std::string device_id;
    bool accepting_work = false;
    std::uint64_t queue_depth = 0;
    std::uint64_t active_runs = 0;
    std::uint64_t running_sessions = 0;
    std::uint64_t active_trigger_work = 0;
    AccountState account;
    std::uint64_t online_members = 0;
    std::uint64_t working_agents = 0;
    std::uint64_t queued_jobs = 0;
    std::uint64_t scheduled_jobs = 0;
    std::uint64_t channels = 0;
    std::uint64_t channel_threads = 0;
    std::vector<LiveStatusMember> members;
    std::vector<LiveStatusJob> jobs;
    std::vector<LiveStatusAutomation> automations;
    std::string launch_at_login_policy;
    std::string telemetry_policy;
    std::optional<std::string> last_device_registration_at;
    std::optional<std::string> last_ping_at;
    std::optional<std::string> last_feature_flag_check_at;
    std::optional<std::string> last_telemetry_flush_at;
    std::optional<std::string> last_sync_at;
    std::optional<std::string> last_update_check_at;
    std::uint64_t web_server_restarts = 0;
    std::optional<DaemonRecord> daemon;
};

/// The answer of GET /logs and GET /runs/<id>/logs.
struct RunLogResponse {
    bool success = false;
    /// Display text of the file's path.
    std::string path;
    std::string content;
};

/// The answer of GET /runs, newest run first.
struct RunsResponse {
    bool success = false;
    std::vector<RunRecord> runs;
};

/// The answer of stop, restart, sign-in, sign-out and every refusal.
struct LifecycleResponse {
    bool success = false;
    std::string message;
};

/// Appends the status answer as compact JSON.
void serialize_status_response(const StatusResponse& response, std::string& out);

}  // namespace zorla::records

namespace zorla::json {

template <>
struct RecordInfo<records::StatusOwnership> {
    using R = records::StatusOwnership;
    static constexpr std::string_view name = "StatusOwnership";
    static constexpr auto fields = std::tuple{
        required("generation", &R::generation),
        required("ownerKey", &R::owner_key),
        required("datasetId", &R::dataset_id),
    };
};

template <>
struct RecordInfo<records::AccountState> {
    using R = records::AccountState;
    static constexpr std::string_view name = "AccountState";
    static constexpr auto fields = std::tuple{
        optional("email", &R::email),
        required("planState", &R::plan_state),
    };
};

template <>
struct RecordInfo<records::StatusResponse> {
    using R = records::StatusResponse;
    static constexpr std::string_view name = "StatusResponse";
    static constexpr auto fields = std::tuple{
        required("success", &R::success),
        optional("ownership", &R::ownership).omit_when_absent(),
        required("service", &R::service),
        required("version", &R::version),
        required("url", &R::url),
        required("stateDir", &R::state_dir),
        required("deviceId", &R::device_id),
        required("acceptingWork", &R::accepting_work),
        required("queueDepth", &R::queue_depth).expects("usize"),
        required("activeRuns", &R::active_runs).expects("usize"),
        defaulted("runningSessions", &R::running_sessions).expects("usize"),
        defaulted("activeTriggerWork", &R::active_trigger_work).expects("usize"),
        required("account", &R::account),
        required("onlineMembers", &R::online_members).expects("usize"),
        required("workingAgents", &R::working_agents).expects("usize"),
        required("queuedJobs", &R::queued_jobs).expects("usize"),
        required("scheduledJobs", &R::scheduled_jobs).expects("usize"),
        defaulted("channels", &R::channels).expects("usize"),
        defaulted("channelThreads", &R::channel_threads).expects("usize"),
        defaulted("members", &R::members),
        defaulted("jobs", &R::jobs),
        defaulted("automations", &R::automations),
        required("launchAtLoginPolicy", &R::launch_at_login_policy),
        required("telemetryPolicy", &R::telemetry_policy),
        optional("lastDeviceRegistrationAt", &R::last_device_registration_at),
        optional("lastPingAt", &R::last_ping_at),
        optional("lastFeatureFlagCheckAt", &R::last_feature_flag_check_at),
        optional("lastTelemetryFlushAt", &R::last_telemetry_flush_at),
        optional("lastSyncAt", &R::last_sync_at),
        optional("lastUpdateCheckAt", &R::last_update_check_at),
        defaulted("webServerRestarts", &R::web_server_restarts),
        optional("daemon", &R::daemon),
    };
};

template <>
struct RecordInfo<records::RunLogResponse> {
    using R = records::RunLogResponse;
    static constexpr std::string_view name = "RunLogResponse";
    static constexpr auto fields = std::tuple{
        required("success", &R::success),
        required("path", &R::path),
        required("content", &R::content),
    };
};

template <>
struct RecordInfo<records::RunsResponse> {
    using R = records::RunsResponse;
    static constexpr std::string_view name = "RunsResponse";
    static constexpr auto fields = std::tuple{
        required("success", &R::success),
        required("runs", &R::runs),
    };
};

template <>
struct RecordInfo<records::LifecycleResponse> {
    using R = records::LifecycleResponse;
    static constexpr std::string_view name = "LifecycleResponse";
    static constexpr auto fields = std::tuple{required("success", &R::success), required("message", &R::message)};
};

}  // namespace zorla::json
