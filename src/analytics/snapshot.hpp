#pragma once

// The analytics snapshot: the read-only metrics record of one state
// directory that `GET /metrics` answers and that the command-line tool and
// the desktop shell compute themselves when the service does not answer.
// Every field is listed in the order it is written.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
    bool running = false;
    std::string started_at;
};

struct ServiceMetrics {
    std::uint64_t active_daemons = 0;
    std::optional<ServiceRecord> main_daemon;
    std::optional<ServiceRecord> analytics_daemon;
    std::optional<records::WebServerRecord> web_server;
};

struct VersionMetrics {
    std::string runtime_version;
    std::optional<std::string> installed_version;
    std::optional<std::string> installed_channel;
    std::optional<std::string> installed_at;
    std::optional<std::string> update_channel;
    std::optional<std::string> latest_allowed_version;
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
    double failure_rate = 0.0;
};

/// A count per text; `std::map` orders the keys byte by byte.
using CountMap = std::map<std::string, std::uint64_t>;

struct TelemetryMetrics {
    std::uint64_t total_events = 0;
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
    std::uint64_t average_duration_ms = 0;
    std::optional<std::string> last_usage_at;
    std::vector<UsageBreakdown> top_harnesses;
    std::vector<UsageBreakdown> top_providers;
    std::vector<UsageBreakdown> top_models;
    std::vector<UsageRecord> recent;
};

struct RuntimeTimestamps {
    std::optional<std::string> last_device_registration_at;
    std::optional<std::string> last_ping_at;
    std::optional<std::string> last_feature_flag_check_at;
    std::optional<std::string> last_telemetry_flush_at;
    std::optional<std::string> last_sync_at;
    std::optional<std::string> last_update_check_at;
    std::optional<std::string> last_snapshot_at;
};

struct RecentError {
    std::optional<std::string> at;
    std::string source;
    std::string message;
    std::optional<std::string> run_id;
};

struct AnalyticsSnapshot {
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

// ---- writers ---------------------------------------------------------------------
// Each appends the compact JSON of its record to `out`: fields in the order
// above, absent optional values as null (except `ownership`, left out),
// count maps in ascending byte order of their keys, rates in the shortest
// round-trip form ("1.0", "0.25"; null when not finite). They never fail.

void write_analytics_snapshot_json(std::string& out, const AnalyticsSnapshot& snapshot);
void write_status_ownership_json(std::string& out, const records::StatusOwnership& ownership);
void write_service_metrics_json(std::string& out, const ServiceMetrics& services);
void write_service_record_json(std::string& out, const ServiceRecord& record);
void write_web_server_record_json(std::string& out, const records::WebServerRecord& record);
void write_version_metrics_json(std::string& out, const VersionMetrics& versions);
void write_work_metrics_json(std::string& out, const WorkMetrics& work);
void write_telemetry_metrics_json(std::string& out, const TelemetryMetrics& telemetry);
void write_usage_metrics_json(std::string& out, const UsageMetrics& usage);
void write_usage_breakdown_json(std::string& out, const UsageBreakdown& breakdown);
void write_usage_record_json(std::string& out, const UsageRecord& record);
void write_runtime_timestamps_json(std::string& out, const RuntimeTimestamps& timestamps);
void write_recent_error_json(std::string& out, const RecentError& error);
/// The service's short answer `{"success":…,"message":…}`.
void write_lifecycle_response_json(std::string& out, bool success, std::string_view message);

}  // namespace zorla::analytics
