/*
 * Builds telemetry events and the JSON metadata objects attached to them. make_event copies a
 * recorder's client type, surface and version into an event. Each *_metadata function builds an
 * object with a fixed key set, writing null for absent optional values so that every key is always
 * present. The name helpers prefix commands and actions, and choose the queue event name from a
 * run status.
 */
#include "records/events.hpp"

#include <utility>

namespace zorla::records {

namespace {

// The view is copied into an owned string for the value to hold.
json::Value text(std::string_view value) {
    return json::Value(std::string(value));
}

// An absent value becomes JSON null, so the key is still written.
json::Value text_or_null(std::optional<std::string_view> value) {
    if (!value) return json::Value(nullptr);
    return text(*value);
}

json::Value count(std::uint64_t value) {
    return json::Value(value);
}

// The status is widened to the same 64-bit unsigned type that `count` writes.
json::Value status_or_null(std::optional<std::uint16_t> status) {
    if (!status) return json::Value(nullptr);
    return json::Value(static_cast<std::uint64_t>(*status));
}

json::Value exit_code_or_null(std::optional<std::int32_t> exit_code) {
    if (!exit_code) return json::Value(nullptr);
    // Exit codes can be negative, so they go through a signed 64-bit value rather than `count`.
    return json::Value(static_cast<std::int64_t>(*exit_code));
}

std::string prefixed(std::string_view prefix, std::string_view name) {
    std::string out;
    // Reserving the summed size makes the two appends fit in one allocation.
    out.reserve(prefix.size() + name.size());
    out += prefix;
    out += name;
    return out;
}

}  // namespace

records::TelemetryEvent make_event(const Recorder& recorder, std::string name, std::optional<json::Value> metadata,
                                   std::optional<std::string> device_id) {
    records::TelemetryEvent event;
    event.event = std::move(name);
    // The recorder's texts are copied into owned strings, so the event does not depend on the
    // recorder after return.
    event.client_type = std::string(recorder.client_type);
    event.surface = std::string(recorder.surface);
    event.version = std::string(recorder.version);
    event.device_id = std::move(device_id);
    event.metadata = std::move(metadata);
    return event;
}

bool telemetry_policy_allows(std::string_view policy) {
    std::string lowered(policy);
    for (char& c : lowered) {
        // Only ASCII letters are lowered; other bytes are kept as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // A deny list: "OFF" or "Disabled" gives false, but the empty text, " off" (no trimming) or
    // any unknown word gives true.
    return lowered != "off" && lowered != "none" && lowered != "false" && lowered != "disabled";
}

std::string launcher_event_name(std::string_view command) {
    // The command is appended right after the prefix with no separator added.
    return prefixed(k_launcher_prefix, command);
}

std::string tray_event_name(std::string_view action) {
    return prefixed(k_tray_prefix, action);
}

std::string_view run_finished_event_name(std::string_view status) {
    // Any status other than exactly "completed", e.g. "cancelled", gets the failed event name.
    return status == "completed" ? k_queue_completed : k_queue_failed;
}

bool run_status_records_error(std::string_view status) {
    // Only exactly "failed" gives true. A "cancelled" run is named failed above, yet gives false
    // here.
    return status == "failed";
}

json::Value daemon_started_metadata(std::string_view host, std::uint16_t port, std::string_view open_url,
                                    std::string_view launch_at_login_policy, std::string_view telemetry_policy) {
    json::Value metadata = json::Value::object();
    metadata["host"] = text(host);
    // The port goes through `count` and is written as an unsigned number.
    metadata["port"] = count(port);
    metadata["openUrl"] = text(open_url);
    metadata["launchAtLoginPolicy"] = text(launch_at_login_policy);
    metadata["telemetryPolicy"] = text(telemetry_policy);
    return metadata;
}

json::Value stop_requested_metadata(std::uint64_t active_runs) {
    json::Value metadata = json::Value::object();
    metadata["activeRuns"] = count(active_runs);
    return metadata;
}

json::Value restart_requested_metadata(std::uint64_t active_runs) {
    // A restart request uses the same single "activeRuns" key as a stop request.
    return stop_requested_metadata(active_runs);
}

json::Value heartbeat_metadata(std::uint64_t queue_depth, std::uint64_t active_work) {
    json::Value metadata = json::Value::object();
    metadata["queueDepth"] = count(queue_depth);
    metadata["activeWork"] = count(active_work);
    return metadata;
}

std::string bridge_unresponsive_reason(std::uint64_t probes, std::uint64_t interval_seconds) {
    // With probes 3 and interval 10 this gives "the bridge did not answer 3 probes in a row (10s
    // each)".
    std::string reason = "the bridge did not answer ";
    reason += std::to_string(probes);
    reason += " probes in a row (";
    reason += std::to_string(interval_seconds);
    reason += "s each)";
    return reason;
}

json::Value web_server_restarted_metadata(std::string_view reason, std::uint32_t previous_pid, std::uint32_t pid,
                                          std::uint64_t restarts) {
    json::Value metadata = json::Value::object();
    metadata["reason"] = text(reason);
    // Both pids are written as unsigned numbers through `count`.
    metadata["previousPid"] = count(previous_pid);
    metadata["pid"] = count(pid);
    metadata["restarts"] = count(restarts);
    return metadata;
}

json::Value device_registered_metadata(std::string_view remote_state, std::optional<std::uint16_t> remote_status,
                                       std::optional<std::string_view> remote_error, std::string_view api_base_url) {
    json::Value metadata = json::Value::object();
    metadata["remoteState"] = text(remote_state);
    // With no HTTP status (e.g. the request never got an answer), "remoteStatus" is null while
    // "remoteState" still says what happened.
    metadata["remoteStatus"] = status_or_null(remote_status);
    metadata["remoteError"] = text_or_null(remote_error);
    metadata["apiBaseUrl"] = text(api_base_url);
    return metadata;
}

json::Value feature_flags_checked_metadata(std::string_view remote_state, std::optional<std::uint16_t> remote_status,
                                           std::optional<std::string_view> remote_error,
                                           const std::vector<std::string>& flags) {
    json::Value metadata = json::Value::object();
    metadata["remoteState"] = text(remote_state);
    metadata["remoteStatus"] = status_or_null(remote_status);
    metadata["remoteError"] = text_or_null(remote_error);
    json::Value keys = json::Value::array();
    // The flags keep their given order, duplicates included; an empty list gives an empty array,
    // not null.
    for (const auto& flag : flags) keys.push_back(text(flag));
    metadata["flags"] = std::move(keys);
    return metadata;
}

json::Value api_sync_metadata(std::string_view api_base_url, std::uint64_t queue_depth, std::uint64_t active_work,
                              std::optional<std::uint16_t> remote_status, std::optional<std::string_view> remote_error) {
    json::Value metadata = json::Value::object();
    metadata["apiBaseUrl"] = text(api_base_url);
    metadata["queueDepth"] = count(queue_depth);
    metadata["activeWork"] = count(active_work);
    metadata["remoteStatus"] = status_or_null(remote_status);
    metadata["remoteError"] = text_or_null(remote_error);
    return metadata;
}

json::Value update_checked_metadata(std::string_view channel, std::string_view current_version,
                                    std::optional<std::string_view> latest_allowed_version, bool update_available,
                                    std::string_view source, std::optional<std::string_view> error) {
    json::Value metadata = json::Value::object();
    metadata["channel"] = text(channel);
    metadata["currentVersion"] = text(current_version);
    metadata["latestAllowedVersion"] = text_or_null(latest_allowed_version);
    // The flag is written as a JSON boolean.
    metadata["updateAvailable"] = update_available;
    metadata["source"] = text(source);
    metadata["error"] = text_or_null(error);
    return metadata;
}

json::Value account_login_requested_metadata(std::string_view account_email) {
    json::Value metadata = json::Value::object();
    metadata["accountEmail"] = text(account_email);
    return metadata;
}

json::Value account_logout_requested_metadata(std::optional<std::string_view> account_email) {
    json::Value metadata = json::Value::object();
    metadata["accountEmail"] = text_or_null(account_email);
    return metadata;
}

json::Value launch_at_login_toggle_requested_metadata(std::string_view policy) {
    json::Value metadata = json::Value::object();
    metadata["policy"] = text(policy);
    return metadata;
}

json::Value queue_created_metadata(std::string_view id, std::optional<std::string_view> workspace,
                                   std::optional<std::string_view> scheduled_for,
                                   std::optional<std::string_view> channel_id,
                                   std::optional<std::string_view> thread_id, std::uint64_t queue_depth) {
    json::Value metadata = json::Value::object();
    metadata["id"] = text(id);
    metadata["workspace"] = text_or_null(workspace);
    metadata["scheduledFor"] = text_or_null(scheduled_for);
    metadata["channelId"] = text_or_null(channel_id);
    metadata["threadId"] = text_or_null(thread_id);
    metadata["queueDepth"] = count(queue_depth);
    return metadata;
}

json::Value run_started_metadata(std::string_view id, std::optional<std::string_view> agent_id,
                                 std::optional<std::string_view> workspace) {
    json::Value metadata = json::Value::object();
    metadata["id"] = text(id);
    metadata["agentId"] = text_or_null(agent_id);
    metadata["workspace"] = text_or_null(workspace);
    return metadata;
}

json::Value run_finished_metadata(std::string_view id, std::string_view status,
                                  std::optional<std::string_view> agent_id, std::optional<std::int32_t> exit_code) {
    json::Value metadata = json::Value::object();
    metadata["id"] = text(id);
    metadata["status"] = text(status);
    metadata["agentId"] = text_or_null(agent_id);
    metadata["exitCode"] = exit_code_or_null(exit_code);
    return metadata;
}

json::Value error_metadata(std::string_view run_id, std::optional<std::int32_t> exit_code) {
    json::Value metadata = json::Value::object();
    // The source is always the daemon recorder's surface, not a value from the caller.
    metadata["source"] = text(k_daemon_recorder.surface);
    metadata["runId"] = text(run_id);
    metadata["exitCode"] = exit_code_or_null(exit_code);
    return metadata;
}

json::Value launcher_metadata(std::string_view command, std::string_view open_url, std::string_view host,
                              std::uint16_t port) {
    json::Value metadata = json::Value::object();
    metadata["command"] = text(command);
    metadata["openUrl"] = text(open_url);
    metadata["host"] = text(host);
    // The port is written as an unsigned number, as in daemon_started_metadata.
    metadata["port"] = count(port);
    return metadata;
}

json::Value desktop_ready_metadata(std::uint64_t attempt, std::string_view url) {
    json::Value metadata = json::Value::object();
    // The attempt number is written as given; no base is added.
    metadata["attempt"] = count(attempt);
    metadata["url"] = text(url);
    return metadata;
}

json::Value desktop_blocked_metadata(std::uint64_t attempt, std::string_view title) {
    json::Value metadata = json::Value::object();
    // The blocked title is written unchanged as text.
    metadata["attempt"] = count(attempt);
    metadata["title"] = text(title);
    return metadata;
}

}  // namespace zorla::records
