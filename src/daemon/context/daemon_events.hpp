#pragma once

// The daemon's product events: how it builds them, where they are appended,
// and POST /telemetry, through which clients add their own. Recording never
// fails its caller: an event that cannot be appended is lost, and the
// failure logged in the daemon log of the same state directory as
// "telemetry event write failed: " and the error.

#include <string>
#include <string_view>

#include "daemon/context/service_context.hpp"
#include "json/reader.hpp"
#include "records/local_api_replies.hpp"
#include "records/telemetry_event.hpp"
#include "state/layout.hpp"
#include "state/ownership.hpp"

namespace zorla::daemon {

/// The answer of POST /telemetry, whether or not the event was kept.
inline constexpr std::string_view k_telemetry_queued = "telemetry queued";

/// An event of the daemon: `clientType` "zorla", `surface` "zorla-daemon",
/// `version` the product version, the given device id and metadata, no
/// timestamp (the append stamps it).
records::TelemetryEvent new_daemon_telemetry_event(std::string_view name, std::string device_id,
                                                   json::Value metadata);

/// The shared part of the recorders: when the service configuration's
/// telemetry policy allows events, appends the daemon event to
/// `telemetry.jsonl` of `layout`; otherwise the event is dropped, and a
/// failed append is logged. Blocks on the file; any thread.
void record_daemon_event_in(const ServiceContext& context, const state::StateLayout& layout, std::string_view name,
                            json::Value metadata);

/// The same for events of a request's dataset (`queue.created`,
/// `queue.started`, heartbeat, sync): the policy of the service
/// configuration, the state directory of `ownership`.
void record_context_event(const ServiceContext& context, const state::OwnershipContext& ownership,
                          std::string_view name, json::Value metadata);

/// POST /telemetry, after the private-route checks. When the service's
/// policy allows events, fills what the client left out (`clientType`
/// "zorla", `surface` "zorla-daemon", `deviceId` the daemon's; the append
/// adds `timestamp` and `version`), keeps every value it sent, and appends
/// the event to the dataset's `telemetry.jsonl`; an append failure is
/// logged. Answers {true, "telemetry queued"} in every case.
records::LifecycleResponse handle_telemetry_route(const ServiceContext& context, records::TelemetryEvent event,
                                         const state::OwnershipContext& ownership);

}  // namespace zorla::daemon
