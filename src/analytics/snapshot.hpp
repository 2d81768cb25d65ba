/*
 * Declares the plain structs that make up one metrics snapshot and, in zorla::json, one RecordInfo
 * table per struct. Each table entry pairs a JSON key with a member pointer and marks the field
 * required, optional or defaulted. AnalyticsSnapshot holds the other structs as its fields:
 * ServiceMetrics carries ServiceRecord values, UsageMetrics carries UsageBreakdown and UsageRecord
 * lists, and errors come as RecentError entries. The generic JSON code works from these tables, so
 * a struct and its table must change in step, and a tuple's order is the order its keys are
 * written. Each camelCase key is spelled out by hand in its entry.
 */
#pragma once

// The analytics snapshot: the read-only metrics record of one state
// directory that `GET /metrics` answers and that the command-line tool and
// the desktop shell compute themselves when the service does not answer.
// Every field is listed in the order it is written; the record tables at
// the end drive both the service's writing and the clients' reading.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "records/local_api_replies.hpp"
#include "records/service_records.hpp"

namespace zorla::analytics {

/// The ownership block: the context the dataset counts were computed for
/// (the same block as in the daemon's status answer).
using StatusOwnership = records::StatusOwnership;

/// A recorded service (`daemon.json`, `analytics.json`) and whether its
/// process lives.
struct ServiceRecord {
    std::uint32_t pid = 0;
    std::string host;
    std::uint16_t port = 0;
    std::string url;
    // Unlike the other members, this is not among the fields service.cpp sets on the
    // analytics.json record it writes.
    bool running = false;
    std::string started_at;
};

// activeDaemons and the three optional records are independent fields: nothing in this type ties
// the count to how many records are present.
struct ServiceMetrics {
    std::uint64_t active_daemons = 0;
    std::optional<ServiceRecord> main_daemon;
    std::optional<ServiceRecord> analytics_daemon;
    std::optional<records::WebServerRecord> web_server;
};

// Only runtimeVersion is required; each of the six other fields can be null on its own.
struct VersionMetrics {
    std::string runtime_version;
    std::optional<std::string> installed_version;
    std::optional<std::string> installed_channel;
    std::optional<std::string> installed_at;
    std::optional<std::string> update_channel;
    std::optional<std::string> latest_allowed_version;
    // Has three states: true, false, or null when unknown, which a reader must not treat as false.
    std::optional<bool> update_available;
};

struct WorkMetrics {
    std::uint64_t queue_depth = 0;
    std::uint64_t queued_jobs = 0;
    std::uint64_t scheduled_jobs = 0;
    std::uint64_t active_work = 0;
    std::uint64_t online_members = 0;
    std::uint64_t working_agents = 0;
    std::uint64_t total_runs = 0;
    std::uint64_t running_runs = 0;
    std::uint64_t completed_runs = 0;
    std::uint64_t failed_runs = 0;
    std::uint64_t rejected_runs = 0;
    std::uint64_t queue_volume = 0;
    // Written in the shortest round-trip form. A NaN, such as 0.0 divided by 0.0 gives, is written
    // as null, so the body stays valid JSON.
    double failure_rate = 0.0;
};

/// A count per text; `std::map` orders the keys byte by byte.
using CountMap = std::map<std::string, std::uint64_t>;

struct TelemetryMetrics {
    std::uint64_t total_events = 0;
    // Keys come out in std::map byte order, so a key "Zeta" is written before "alpha" because
    // uppercase letters have the lower bytes.
    CountMap event_counts;
    CountMap client_type_counts;
    CountMap surface_counts;
    std::uint64_t queue_created = 0;
    std::uint64_t queue_started = 0;
    std::uint64_t queue_completed = 0;
    std::uint64_t queue_failed = 0;
    std::uint64_t errors = 0;
    std::optional<std::string> last_event_at;
};

// One row of the topHarnesses, topProviders or topModels lists, identified by its label.
struct UsageBreakdown {
    std::string label;
    std::uint64_t count = 0;
    std::uint64_t tokens = 0;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> last_at;
};

struct UsageRecord {
    std::optional<std::string> at;
    std::string source;
    std::string harness;
    std::optional<std::string> agent_id;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    // A field of its own: nothing here ties tokens to inputTokens plus outputTokens.
    std::uint64_t tokens = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> status;
};

struct UsageMetrics {
    std::uint64_t total_records = 0;
    std::uint64_t active_sessions = 0;
    std::uint64_t total_tokens = 0;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t total_duration_ms = 0;
    // An integer, so any average stored here is in whole milliseconds: 10 ms over 3 records can
    // only be held as 3 or 4, never 3.33.
    std::uint64_t average_duration_ms = 0;
    std::optional<std::string> last_usage_at;
    // Unlike the count maps, these vectors have no ordering of their own: their written order is
    // whatever order the builder stored them in.
    std::vector<UsageBreakdown> top_harnesses;
    std::vector<UsageBreakdown> top_providers;
    std::vector<UsageBreakdown> top_models;
    std::vector<UsageRecord> recent;
};

// Every timestamp is an optional string, and each is null on its own when not known.
struct RuntimeTimestamps {
    std::optional<std::string> last_device_registration_at;
    std::optional<std::string> last_ping_at;
    std::optional<std::string> last_feature_flag_check_at;
    std::optional<std::string> last_telemetry_flush_at;
    std::optional<std::string> last_sync_at;
    std::optional<std::string> last_update_check_at;
    std::optional<std::string> last_snapshot_at;
};

// source and message are always written; at and runId may be null.
struct RecentError {
    std::optional<std::string> at;
    std::string source;
    std::string message;
    std::optional<std::string> run_id;
};

struct AnalyticsSnapshot {
    // Starts true and is the first key written.
    bool success = true;
    /// Left out of the JSON entirely when absent.
    std::optional<records::StatusOwnership> ownership;
    std::string generated_at;
    std::string source;
    std::string state_dir;
    ServiceMetrics services;
    VersionMetrics versions;
    WorkMetrics work;
    TelemetryMetrics telemetry;
    UsageMetrics usage;
    RuntimeTimestamps timestamps;
    std::vector<RecentError> recent_errors;
};

/// Appends the compact JSON of the snapshot to `out`: fields in the order
/// above, absent optional values as null (except `ownership`, left out),
/// count maps in ascending byte order of their keys, rates in the shortest
/// round-trip form ("1.0", "0.25"; null when not finite). Never fails.
void write_analytics_snapshot_json(std::string& out, const AnalyticsSnapshot& snapshot);

}  // namespace zorla::analytics

namespace zorla::json {

// Each specialization names its record and lists field descriptors, each built by required,
// optional or defaulted from a JSON key and a member pointer. A descriptor is sometimes refined
// further with expects or omit_when_absent.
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

// activeDaemons is the only field here with an expects("usize") mark. The three records are
// optional, so each is written as null when absent.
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
    // Twelve counts carry expects("usize"); failureRate, a double, has no mark.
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
    // Every field but lastEventAt carries expects("usize"), the three count maps included;
    // lastEventAt is optional and unmarked.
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
    // count carries expects("usize") while tokens and durationMs, also 64-bit unsigned, do not, so
    // the mark cannot be inferred from a member's type.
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
    // at comes first but is optional, so a recent entry can open with a null value.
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
    // Of the counts, only totalRecords and activeSessions carry expects("usize"); the token and
    // duration totals do not. The four lists are required, so each key is written even when its
    // list is empty.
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
    // All seven fields are optional, so every key is written and any of them can be null.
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

// This is the top-level table, whose order is the key order of the body that metrics_job returns.
// It is the only table here that uses defaulted and omit_when_absent; every other absent field
// goes through optional.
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
