#pragma once

// What the desktop shell records about its own start: the product events
// `desktop.ready` and `desktop.blocked` in `telemetry.jsonl`, and launcher
// incidents, each a readable entry in `tray.log`, an OTLP log line in
// `logs/tray.otlp.jsonl` and, when a collector is configured, an exported
// log record. Recording never fails the start: what cannot be written is
// dropped.

#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "records/telemetry_event.hpp"
#include "state/config.hpp"
#include "state/layout.hpp"

namespace zorla::desktop::bootstrap {

inline constexpr std::string_view k_desktop_ready_event = "desktop.ready";
inline constexpr std::string_view k_desktop_blocked_event = "desktop.blocked";

/// The launcher's log identity.
inline constexpr std::string_view k_launcher_service_name = "varnholt-zorla-launcher";
inline constexpr std::string_view k_launcher_scope_name = "varnholt.zorla.launcher";
inline constexpr std::string_view k_launch_detail_attribute = "varnholt.launch.detail";

/// An event of the launcher (`clientType` "cli", `surface`
/// "zorla-launcher", the product version, no time stamp, no device id).
records::TelemetryEvent new_launcher_event(std::string name, json::Value metadata);

/// Appends the launcher event `name` with `metadata` to `telemetry.jsonl`
/// unless the configuration's telemetry policy is off. Failures are dropped.
void record_desktop_event(const state::StateLayout& layout, const state::ZorlaConfig& settings, std::string_view name,
                          json::Value metadata);

/// The readable `tray.log` entry: "[<stamp>] <title>\n<detail>\n\n".
std::string launcher_incident_entry(std::string_view stamp, std::string_view title, std::string_view detail);

/// Records one launcher incident: creates the state folders, appends the
/// OTLP line (severity FATAL, body the title, the detail as the attribute
/// "varnholt.launch.detail") to `logs/tray.otlp.jsonl`, queues the record
/// for the collector when one is configured, and appends the readable
/// entry to `tray.log`. Never fails; each step runs whatever the previous
/// one came to.
void init_launcher_log_export(const state::StateLayout& layout, std::string_view title, std::string_view detail);

}  // namespace zorla::desktop::bootstrap
