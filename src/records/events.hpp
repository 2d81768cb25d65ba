#pragma once

// The product events of the daemon, the command-line tool and the desktop
// shell: their names, who records them, and their `metadata` objects.
//
// Every builder returns a JSON object holding exactly the event's keys, a
// missing value as null; the keys come out in ascending byte order because
// generic objects are ordered maps. Recording (the telemetry policy check
// and the append) is the callers' work.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "records/telemetry_event.hpp"
#include "version.hpp"

namespace zorla::records {

// ---- who records ------------------------------------------------------------------

/// The version every recorder writes into its events.
inline constexpr std::string_view k_version = k_product_version;

/// The fixed `clientType`, `surface` and `version` of one recorder.
struct Recorder {
    std::string_view client_type;
    std::string_view surface;
    std::string_view version;
};

/// The daemon, for its own events and for the fields a posted event leaves absent.
inline constexpr Recorder k_daemon_recorder{"zorla", "zorla-daemon", k_version};
/// The command-line tool and the desktop shell, for the events they append
/// to their own `telemetry.jsonl` (no device id).
inline constexpr Recorder k_launcher_recorder{"cli", "zorla-launcher", k_version};
/// The desktop shell, for the tray events it posts to the daemon.
inline constexpr Recorder k_tray_recorder{"zorla", "zorla-tray", k_version};

/// An event with the recorder's identity, the given name, metadata and
/// device id, and no timestamp (the append stamps it).
records::TelemetryEvent make_event(const Recorder& recorder, std::string name, std::optional<json::Value> metadata,
                                   std::optional<std::string> device_id);

/// Whether a configuration's `telemetryPolicy` lets events be recorded:
/// false only for "off", "none", "false" and "disabled" after lower-casing
/// ASCII letters; nothing is trimmed, and any other text (the empty text
/// included) allows.
bool telemetry_policy_allows(std::string_view policy);

// ---- event names --------------------------------------------------------------------
// Service events go to the daemon's own state layout, context events to the
// layout of the request's data-ownership context, run events to the layout
// of the context the run was admitted under.

inline constexpr std::string_view k_daemon_started = "daemon.started";                        // service
inline constexpr std::string_view k_daemon_stop_requested = "daemon.stop_requested";          // service
inline constexpr std::string_view k_daemon_restart_requested = "daemon.restart_requested";    // service
inline constexpr std::string_view k_daemon_heartbeat = "daemon.heartbeat";                    // context
inline constexpr std::string_view k_daemon_web_server_restarted = "daemon.web_server_restarted";  // service
inline constexpr std::string_view k_device_registered = "device.registered";                  // service
inline constexpr std::string_view k_feature_flags_checked = "feature_flags.checked";          // service
inline constexpr std::string_view k_api_sync = "api.sync";                                    // context
inline constexpr std::string_view k_update_checked = "update.checked";                        // service
inline constexpr std::string_view k_account_login_requested = "account.login_requested";      // service
inline constexpr std::string_view k_account_logout_requested = "account.logout_requested";    // service
inline constexpr std::string_view k_launch_at_login_toggle_requested = "launch_at_login.toggle_requested";  // service
inline constexpr std::string_view k_queue_created = "queue.created";                          // context
inline constexpr std::string_view k_queue_started = "queue.started";                          // context
inline constexpr std::string_view k_active_work_started = "active_work.started";              // run
inline constexpr std::string_view k_queue_completed = "queue.completed";                      // run
inline constexpr std::string_view k_queue_failed = "queue.failed";                            // run
inline constexpr std::string_view k_error = "error";                                          // run

inline constexpr std::string_view k_desktop_ready = "desktop.ready";
inline constexpr std::string_view k_desktop_blocked = "desktop.blocked";

/// "launcher." followed by a command of the command-line tool.
inline constexpr std::string_view k_launcher_prefix = "launcher.";
/// "tray." followed by a tray action of the desktop shell.
inline constexpr std::string_view k_tray_prefix = "tray.";

/// The command-line tool's command set, in order.
inline constexpr std::array<std::string_view, 17> k_launcher_commands{
    "start", "login", "logout", "doctor", "status", "restart", "stop", "queue", "open", "config",
    "analytics-start", "analytics-status", "analytics-stop", "serve", "serve-status", "serve-stop", "mcp",
};

/// The command an invocation without a subcommand runs and records.
inline constexpr std::string_view k_default_launcher_command = "open";

/// The desktop shell's tray actions, in order.
inline constexpr std::array<std::string_view, 14> k_tray_actions{
    "open", "update", "login", "logout", "start", "stop", "restart",
    "queue", "launch_at_login", "report_bug", "give_feedback", "settings", "about", "quit",
};

std::string launcher_event_name(std::string_view command);
std::string tray_event_name(std::string_view action);

/// The final event of a run: "queue.completed" for the status "completed",
/// "queue.failed" for any other final status.
std::string_view run_finished_event_name(std::string_view status);
/// Whether "error" follows the final event: only for the status "failed".
bool run_status_records_error(std::string_view status);

// ---- metadata of the daemon's events -------------------------------------------------

json::Value daemon_started_metadata(std::string_view host, std::uint16_t port, std::string_view open_url,
                                    std::string_view launch_at_login_policy, std::string_view telemetry_policy);
/// `activeRuns`: the count of in-flight work when the request was accepted.
json::Value stop_requested_metadata(std::uint64_t active_runs);
json::Value restart_requested_metadata(std::uint64_t active_runs);
json::Value heartbeat_metadata(std::uint64_t queue_depth, std::uint64_t active_work);

/// The `reason` of a web-server restart when the bridge process is gone.
inline constexpr std::string_view k_bridge_gone_reason = "the bridge process is gone";
/// The `reason` of a web-server restart after `probes` unanswered probes in
/// a row, `interval_seconds` apart.
std::string bridge_unresponsive_reason(std::uint64_t probes, std::uint64_t interval_seconds);
/// `restarts` counts this restart too.
json::Value web_server_restarted_metadata(std::string_view reason, std::uint32_t previous_pid, std::uint32_t pid,
                                          std::uint64_t restarts);

/// `remote_state` is a `RemoteState` text; `remote_status` the status code
/// of the remote answer, absent when there was none.
json::Value device_registered_metadata(std::string_view remote_state, std::optional<std::uint16_t> remote_status,
                                       std::optional<std::string_view> remote_error, std::string_view api_base_url);
/// `flags`: the key of every flag received, in the order received.
json::Value feature_flags_checked_metadata(std::string_view remote_state, std::optional<std::uint16_t> remote_status,
                                           std::optional<std::string_view> remote_error,
                                           const std::vector<std::string>& flags);
json::Value api_sync_metadata(std::string_view api_base_url, std::uint64_t queue_depth, std::uint64_t active_work,
                              std::optional<std::uint16_t> remote_status, std::optional<std::string_view> remote_error);
json::Value update_checked_metadata(std::string_view channel, std::string_view current_version,
                                    std::optional<std::string_view> latest_allowed_version, bool update_available,
                                    std::string_view source, std::optional<std::string_view> error);
/// `account_email`: the trimmed address.
json::Value account_login_requested_metadata(std::string_view account_email);
/// `account_email`: the address that was signed in, absent when none was.
json::Value account_logout_requested_metadata(std::optional<std::string_view> account_email);
json::Value launch_at_login_toggle_requested_metadata(std::string_view policy);

/// The optional values as in the request; `queue_depth` the count of queue
/// records after the write (0 when they cannot be read).
json::Value queue_created_metadata(std::string_view id, std::optional<std::string_view> workspace,
                                   std::optional<std::string_view> scheduled_for,
                                   std::optional<std::string_view> channel_id,
                                   std::optional<std::string_view> thread_id, std::uint64_t queue_depth);
/// For "queue.started" and "active_work.started"; `id` is the run id.
json::Value run_started_metadata(std::string_view id, std::optional<std::string_view> agent_id,
                                 std::optional<std::string_view> workspace);
/// For "queue.completed" and "queue.failed".
json::Value run_finished_metadata(std::string_view id, std::string_view status,
                                  std::optional<std::string_view> agent_id, std::optional<std::int32_t> exit_code);
/// For "error" after a failed run; `source` is always "zorla-daemon".
json::Value error_metadata(std::string_view run_id, std::optional<std::int32_t> exit_code);

// ---- metadata of the command-line tool's and the desktop shell's events ---------------
// The tray events carry no metadata.

/// For "launcher." events; the last three from the recorder's configuration.
json::Value launcher_metadata(std::string_view command, std::string_view open_url, std::string_view host,
                              std::uint16_t port);
/// `attempt` is 1 for the first start attempt, one more for each retry.
json::Value desktop_ready_metadata(std::uint64_t attempt, std::string_view url);
json::Value desktop_blocked_metadata(std::uint64_t attempt, std::string_view title);

}  // namespace zorla::records
