#include <string_view>

#include "analytics/snapshot.hpp"
#include "json/writer.hpp"

namespace zorla::analytics {

namespace {

using json::Writer;

void write(Writer& writer, const records::StatusOwnership& ownership);
void write(Writer& writer, const ServiceRecord& record);
void write(Writer& writer, const records::WebServerRecord& record);
void write(Writer& writer, const UsageBreakdown& breakdown);
void write(Writer& writer, const UsageRecord& record);
void write(Writer& writer, const RecentError& error);

void text_or_null(Writer& writer, std::string_view key, const std::optional<std::string>& text) {
    writer.key(key);
    if (text) {
        writer.string(*text);
    } else {
        writer.null();
    }
}

void count(Writer& writer, std::string_view key, std::uint64_t value) {
    writer.key(key);
    writer.unsigned_integer(value);
}

void text(Writer& writer, std::string_view key, std::string_view value) {
    writer.key(key);
    writer.string(value);
}

void write(Writer& writer, const records::StatusOwnership& ownership) {
    writer.begin_object();
    text(writer, "generation", ownership.generation);
    text(writer, "ownerKey", ownership.owner_key);
    text(writer, "datasetId", ownership.dataset_id);
    writer.end_object();
}

void write(Writer& writer, const ServiceRecord& record) {
    writer.begin_object();
    count(writer, "pid", record.pid);
    text(writer, "host", record.host);
    count(writer, "port", record.port);
    text(writer, "url", record.url);
    writer.key("running");
    writer.boolean(record.running);
    text(writer, "startedAt", record.started_at);
    writer.end_object();
}

void write(Writer& writer, const records::WebServerRecord& record) {
    writer.begin_object();
    count(writer, "pid", record.pid);
    text(writer, "host", record.host);
    count(writer, "port", record.port);
    text(writer, "url", record.url);
    text(writer, "serverPath", record.server_path);
    writer.key("dev");
    writer.boolean(record.dev);
    text(writer, "startedAt", record.started_at);
    writer.end_object();
}

template <class Record>
void record_or_null(Writer& writer, std::string_view key, const std::optional<Record>& record) {
    writer.key(key);
    if (record) {
        write(writer, *record);
    } else {
        writer.null();
    }
}

void write(Writer& writer, const ServiceMetrics& services) {
    writer.begin_object();
    count(writer, "activeDaemons", services.active_daemons);
    record_or_null(writer, "mainDaemon", services.main_daemon);
    record_or_null(writer, "analyticsDaemon", services.analytics_daemon);
    record_or_null(writer, "webServer", services.web_server);
    writer.end_object();
}

void write(Writer& writer, const VersionMetrics& versions) {
    writer.begin_object();
    text(writer, "runtimeVersion", versions.runtime_version);
    text_or_null(writer, "installedVersion", versions.installed_version);
    text_or_null(writer, "installedChannel", versions.installed_channel);
    text_or_null(writer, "installedAt", versions.installed_at);
    text_or_null(writer, "updateChannel", versions.update_channel);
    text_or_null(writer, "latestAllowedVersion", versions.latest_allowed_version);
    writer.key("updateAvailable");
    if (versions.update_available) {
        writer.boolean(*versions.update_available);
    } else {
        writer.null();
    }
    writer.end_object();
}

void write(Writer& writer, const WorkMetrics& work) {
    writer.begin_object();
    count(writer, "queueDepth", work.queue_depth);
    count(writer, "queuedJobs", work.queued_jobs);
    count(writer, "scheduledJobs", work.scheduled_jobs);
    count(writer, "activeWork", work.active_work);
    count(writer, "onlineMembers", work.online_members);
    count(writer, "workingAgents", work.working_agents);
    count(writer, "totalRuns", work.total_runs);
    count(writer, "runningRuns", work.running_runs);
    count(writer, "completedRuns", work.completed_runs);
    count(writer, "failedRuns", work.failed_runs);
    count(writer, "rejectedRuns", work.rejected_runs);
    count(writer, "queueVolume", work.queue_volume);
    writer.key("failureRate");
    writer.floating(work.failure_rate);
    writer.end_object();
}

void count_map(Writer& writer, std::string_view key, const CountMap& counts) {
    writer.key(key);
    writer.begin_object();
    for (const auto& [name, value] : counts) count(writer, name, value);
    writer.end_object();
}

void write(Writer& writer, const TelemetryMetrics& telemetry) {
    writer.begin_object();
    count(writer, "totalEvents", telemetry.total_events);
    count_map(writer, "eventCounts", telemetry.event_counts);
    count_map(writer, "clientTypeCounts", telemetry.client_type_counts);
    count_map(writer, "surfaceCounts", telemetry.surface_counts);
    count(writer, "queueCreated", telemetry.queue_created);
    count(writer, "queueStarted", telemetry.queue_started);
    count(writer, "queueCompleted", telemetry.queue_completed);
    count(writer, "queueFailed", telemetry.queue_failed);
    count(writer, "errors", telemetry.errors);
    text_or_null(writer, "lastEventAt", telemetry.last_event_at);
    writer.end_object();
}

void write(Writer& writer, const UsageBreakdown& breakdown) {
    writer.begin_object();
    text(writer, "label", breakdown.label);
    count(writer, "count", breakdown.count);
    count(writer, "tokens", breakdown.tokens);
    count(writer, "durationMs", breakdown.duration_ms);
    text_or_null(writer, "lastAt", breakdown.last_at);
    writer.end_object();
}

void write(Writer& writer, const UsageRecord& record) {
    writer.begin_object();
    text_or_null(writer, "at", record.at);
    text(writer, "source", record.source);
    text(writer, "harness", record.harness);
    text_or_null(writer, "agentId", record.agent_id);
    text_or_null(writer, "provider", record.provider);
    text_or_null(writer, "model", record.model);
    count(writer, "tokens", record.tokens);
    count(writer, "inputTokens", record.input_tokens);
    count(writer, "outputTokens", record.output_tokens);
    count(writer, "durationMs", record.duration_ms);
    text_or_null(writer, "status", record.status);
    writer.end_object();
}

template <class Item>
void list(Writer& writer, std::string_view key, const std::vector<Item>& items) {
    writer.key(key);
    writer.begin_array();
    for (const Item& item : items) {
        writer.element();
        write(writer, item);
    }
    writer.end_array();
}

void write(Writer& writer, const UsageMetrics& usage) {
    writer.begin_object();
    count(writer, "totalRecords", usage.total_records);
    count(writer, "activeSessions", usage.active_sessions);
    count(writer, "totalTokens", usage.total_tokens);
    count(writer, "inputTokens", usage.input_tokens);
    count(writer, "outputTokens", usage.output_tokens);
    count(writer, "totalDurationMs", usage.total_duration_ms);
    count(writer, "averageDurationMs", usage.average_duration_ms);
    text_or_null(writer, "lastUsageAt", usage.last_usage_at);
    list(writer, "topHarnesses", usage.top_harnesses);
    list(writer, "topProviders", usage.top_providers);
    list(writer, "topModels", usage.top_models);
    list(writer, "recent", usage.recent);
    writer.end_object();
}

void write(Writer& writer, const RuntimeTimestamps& timestamps) {
    writer.begin_object();
    text_or_null(writer, "lastDeviceRegistrationAt", timestamps.last_device_registration_at);
    text_or_null(writer, "lastPingAt", timestamps.last_ping_at);
    text_or_null(writer, "lastFeatureFlagCheckAt", timestamps.last_feature_flag_check_at);
    text_or_null(writer, "lastTelemetryFlushAt", timestamps.last_telemetry_flush_at);
    text_or_null(writer, "lastSyncAt", timestamps.last_sync_at);
    text_or_null(writer, "lastUpdateCheckAt", timestamps.last_update_check_at);
    text_or_null(writer, "lastSnapshotAt", timestamps.last_snapshot_at);
    writer.end_object();
}

void write(Writer& writer, const RecentError& error) {
    writer.begin_object();
    text_or_null(writer, "at", error.at);
    text(writer, "source", error.source);
    text(writer, "message", error.message);
    text_or_null(writer, "runId", error.run_id);
    writer.end_object();
}

void write(Writer& writer, const AnalyticsSnapshot& snapshot) {
    writer.begin_object();
    writer.key("success");
    writer.boolean(snapshot.success);
    if (snapshot.ownership) {
        writer.key("ownership");
        write(writer, *snapshot.ownership);
    }
    text(writer, "generatedAt", snapshot.generated_at);
    text(writer, "source", snapshot.source);
    text(writer, "stateDir", snapshot.state_dir);
    writer.key("services");
    write(writer, snapshot.services);
    writer.key("versions");
    write(writer, snapshot.versions);
    writer.key("work");
    write(writer, snapshot.work);
    writer.key("telemetry");
    write(writer, snapshot.telemetry);
    writer.key("usage");
    write(writer, snapshot.usage);
    writer.key("timestamps");
    write(writer, snapshot.timestamps);
    list(writer, "recentErrors", snapshot.recent_errors);
    writer.end_object();
}

template <class Record>
void write_compact(std::string& out, const Record& record) {
    Writer writer(out, json::Style::compact);
    write(writer, record);
}

}  // namespace

void write_analytics_snapshot_json(std::string& out, const AnalyticsSnapshot& snapshot) { write_compact(out, snapshot); }
void write_status_ownership_json(std::string& out, const records::StatusOwnership& ownership) {
    write_compact(out, ownership);
}
void write_service_metrics_json(std::string& out, const ServiceMetrics& services) { write_compact(out, services); }
void write_service_record_json(std::string& out, const ServiceRecord& record) { write_compact(out, record); }
void write_web_server_record_json(std::string& out, const records::WebServerRecord& record) {
    write_compact(out, record);
}
void write_version_metrics_json(std::string& out, const VersionMetrics& versions) { write_compact(out, versions); }
void write_work_metrics_json(std::string& out, const WorkMetrics& work) { write_compact(out, work); }
void write_telemetry_metrics_json(std::string& out, const TelemetryMetrics& telemetry) {
    write_compact(out, telemetry);
}
void write_usage_metrics_json(std::string& out, const UsageMetrics& usage) { write_compact(out, usage); }
void write_usage_breakdown_json(std::string& out, const UsageBreakdown& breakdown) { write_compact(out, breakdown); }
void write_usage_record_json(std::string& out, const UsageRecord& record) { write_compact(out, record); }
void write_runtime_timestamps_json(std::string& out, const RuntimeTimestamps& timestamps) {
    write_compact(out, timestamps);
}
void write_recent_error_json(std::string& out, const RecentError& error) { write_compact(out, error); }

void write_lifecycle_response_json(std::string& out, bool success, std::string_view message) {
    Writer writer(out, json::Style::compact);
    writer.begin_object();
    writer.key("success");
    writer.boolean(success);
    text(writer, "message", message);
    writer.end_object();
}

}  // namespace zorla::analytics
