#pragma once

// The analytics snapshot as the command-line tool and the desktop shell read
// it from the analytics service's GET /metrics answer. The records are the
// analytics service's own (analytics/snapshot.hpp, written by its writers);
// the tables below are how the client reads them: every field held exactly
// as read, so that it can be written out again unchanged.

#include <string_view>
#include <tuple>

#include "analytics/snapshot.hpp"
#include "json/record.hpp"
#include "util/error.hpp"

namespace zorla::cli {

/// The body of a 2xx GET /metrics answer. The first fault anywhere in the
/// snapshot fails the whole reading (errors: client_json.hpp).
Result<analytics::AnalyticsSnapshot> parse_analytics_snapshot_json(std::string_view text);

}  // namespace zorla::cli

namespace zorla::json {

template <>
struct RecordInfo<analytics::ServiceRecord> {
    using R = analytics::ServiceRecord;
    static constexpr std::string_view name = "ServiceRecord";
    static constexpr auto fields = std::tuple{
        required("pid", &R::pid),
        required("host", &R::host),
        required("port", &R::port),
        required("url", &R::url),
        required("running", &R::running),
        required("startedAt", &R::started_at),
    };
};

template <>
struct RecordInfo<analytics::ServiceMetrics> {
    using R = analytics::ServiceMetrics;
    static constexpr std::string_view name = "ServiceMetrics";
    static constexpr auto fields = std::tuple{
        required("activeDaemons", &R::active_daemons).expects("usize"),
        optional("mainDaemon", &R::main_daemon),
        optional("analyticsDaemon", &R::analytics_daemon),
        optional("webServer", &R::web_server),
    };
};

template <>
struct RecordInfo<analytics::VersionMetrics> {
    using R = analytics::VersionMetrics;
    static constexpr std::string_view name = "VersionMetrics";
    static constexpr auto fields = std::tuple{
        required("runtimeVersion", &R::runtime_version),
        optional("installedVersion", &R::installed_version),
        optional("installedChannel", &R::installed_channel),
        optional("installedAt", &R::installed_at),
        optional("updateChannel", &R::update_channel),
        optional("latestAllowedVersion", &R::latest_allowed_version),
        optional("updateAvailable", &R::update_available),
    };
};

template <>
struct RecordInfo<analytics::WorkMetrics> {
    using R = analytics::WorkMetrics;
    static constexpr std::string_view name = "WorkMetrics";
    static constexpr auto fields = std::tuple{
        required("queueDepth", &R::queue_depth).expects("usize"),
        required("queuedJobs", &R::queued_jobs).expects("usize"),
        required("scheduledJobs", &R::scheduled_jobs).expects("usize"),
        required("activeWork", &R::active_work).expects("usize"),
        required("onlineMembers", &R::online_members).expects("usize"),
        required("workingAgents", &R::working_agents).expects("usize"),
        required("totalRuns", &R::total_runs).expects("usize"),
        required("runningRuns", &R::running_runs).expects("usize"),
        required("completedRuns", &R::completed_runs).expects("usize"),
        required("failedRuns", &R::failed_runs).expects("usize"),
        required("rejectedRuns", &R::rejected_runs).expects("usize"),
        required("queueVolume", &R::queue_volume).expects("usize"),
        required("failureRate", &R::failure_rate),
    };
};

template <>
struct RecordInfo<analytics::TelemetryMetrics> {
    using R = analytics::TelemetryMetrics;
    static constexpr std::string_view name = "TelemetryMetrics";
    static constexpr auto fields = std::tuple{
        required("totalEvents", &R::total_events).expects("usize"),
        required("eventCounts", &R::event_counts).expects("usize"),
        required("clientTypeCounts", &R::client_type_counts).expects("usize"),
        required("surfaceCounts", &R::surface_counts).expects("usize"),
        required("queueCreated", &R::queue_created).expects("usize"),
        required("queueStarted", &R::queue_started).expects("usize"),
        required("queueCompleted", &R::queue_completed).expects("usize"),
        required("queueFailed", &R::queue_failed).expects("usize"),
        required("errors", &R::errors).expects("usize"),
        optional("lastEventAt", &R::last_event_at),
    };
};

template <>
struct RecordInfo<analytics::UsageBreakdown> {
    using R = analytics::UsageBreakdown;
    static constexpr std::string_view name = "UsageBreakdown";
    static constexpr auto fields = std::tuple{
        required("label", &R::label),
        required("count", &R::count).expects("usize"),
        required("tokens", &R::tokens),
        required("durationMs", &R::duration_ms),
        optional("lastAt", &R::last_at),
    };
};

template <>
struct RecordInfo<analytics::UsageRecord> {
    using R = analytics::UsageRecord;
    static constexpr std::string_view name = "UsageRecord";
    static constexpr auto fields = std::tuple{
        optional("at", &R::at),
        required("source", &R::source),
        required("harness", &R::harness),
        optional("agentId", &R::agent_id),
        optional("provider", &R::provider),
        optional("model", &R::model),
        required("tokens", &R::tokens),
        required("inputTokens", &R::input_tokens),
        required("outputTokens", &R::output_tokens),
        required("durationMs", &R::duration_ms),
        optional("status", &R::status),
    };
};

template <>
struct RecordInfo<analytics::UsageMetrics> {
    using R = analytics::UsageMetrics;
    static constexpr std::string_view name = "UsageMetrics";
    static constexpr auto fields = std::tuple{
        required("totalRecords", &R::total_records).expects("usize"),
        required("activeSessions", &R::active_sessions).expects("usize"),
        required("totalTokens", &R::total_tokens),
        required("inputTokens", &R::input_tokens),
        required("outputTokens", &R::output_tokens),
        required("totalDurationMs", &R::total_duration_ms),
        required("averageDurationMs", &R::average_duration_ms),
        optional("lastUsageAt", &R::last_usage_at),
        required("topHarnesses", &R::top_harnesses),
        required("topProviders", &R::top_providers),
        required("topModels", &R::top_models),
        required("recent", &R::recent),
    };
};

template <>
struct RecordInfo<analytics::RuntimeTimestamps> {
    using R = analytics::RuntimeTimestamps;
    static constexpr std::string_view name = "RuntimeTimestamps";
    static constexpr auto fields = std::tuple{
        optional("lastDeviceRegistrationAt", &R::last_device_registration_at),
        optional("lastPingAt", &R::last_ping_at),
        optional("lastFeatureFlagCheckAt", &R::last_feature_flag_check_at),
        optional("lastTelemetryFlushAt", &R::last_telemetry_flush_at),
        optional("lastSyncAt", &R::last_sync_at),
        optional("lastUpdateCheckAt", &R::last_update_check_at),
        optional("lastSnapshotAt", &R::last_snapshot_at),
    };
};

template <>
struct RecordInfo<analytics::RecentError> {
    using R = analytics::RecentError;
    static constexpr std::string_view name = "RecentError";
    static constexpr auto fields = std::tuple{
        optional("at", &R::at),
        required("source", &R::source),
        required("message", &R::message),
        optional("runId", &R::run_id),
    };
};

template <>
struct RecordInfo<analytics::AnalyticsSnapshot> {
    using R = analytics::AnalyticsSnapshot;
    static constexpr std::string_view name = "AnalyticsSnapshot";
    // `ownership` may also be left off a short array form (it then is
    // absent and the next field is the one missing), hence "defaulted".
    static constexpr auto fields = std::tuple{
        required("success", &R::success),
        defaulted("ownership", &R::ownership).omit_when_absent(),
        required("generatedAt", &R::generated_at),
        required("source", &R::source),
        required("stateDir", &R::state_dir),
        required("services", &R::services),
        required("versions", &R::versions),
        required("work", &R::work),
        required("telemetry", &R::telemetry),
        required("usage", &R::usage),
        required("timestamps", &R::timestamps),
        required("recentErrors", &R::recent_errors),
    };
};

}  // namespace zorla::json
