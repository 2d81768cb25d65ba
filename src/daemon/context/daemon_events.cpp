/*
 * Builds the daemon's telemetry events and appends them to `telemetry.jsonl` of a state layout,
 * gated by the service configuration's telemetry policy. A failed append goes to the daemon log
 * through `log_daemon_failure` and never to the caller. The telemetry route applies the same gate
 * to events sent by clients and fills only the fields they left out.
 */
#include "daemon/context/daemon_events.hpp"

#include <utility>

#include "records/events.hpp"
#include "state/config.hpp"
#include "state/daemon_log.hpp"
#include "state/records.hpp"

namespace zorla::daemon {

namespace {

// Names the failed action in the daemon log line.
constexpr std::string_view k_event_write = "telemetry event write";

}  // namespace

records::TelemetryEvent new_daemon_telemetry_event(std::string_view name, std::string device_id,
                                                   json::Value metadata) {
    return records::make_event(records::k_daemon_recorder, std::string(name), std::move(metadata),
                              std::move(device_id));
}

void record_daemon_event_in(const ServiceContext& context, const state::StateLayout& layout, std::string_view name,
                            json::Value metadata) {
    // The policy comes from the service configuration, not from the dataset the event is written
    // to.
    if (!state::telemetry_enabled(context.config)) return;
    // Events never fail their caller: a failed append is logged.
    state::log_daemon_failure(layout, k_event_write,
                       state::append_telemetry_event(
                           layout, new_daemon_telemetry_event(name, context.device_id, std::move(metadata))));
}

void record_context_event(const ServiceContext& context, const state::OwnershipContext& ownership,
                          std::string_view name, json::Value metadata) {
    // Uses the ownership's layout, so the event lands in the request's dataset rather than the
    // service's own state root.
    record_daemon_event_in(context, ownership.layout, name, std::move(metadata));
}

records::LifecycleResponse handle_telemetry_route(const ServiceContext& context, records::TelemetryEvent event,
                                         const state::OwnershipContext& ownership) {
    if (state::telemetry_enabled(context.config)) {
        const records::Recorder& daemon = records::k_daemon_recorder;
        // Only fields the client left unset are filled; a value it sent, even an empty string, is
        // kept.
        if (!event.client_type) event.client_type = std::string(daemon.client_type);
        if (!event.surface) event.surface = std::string(daemon.surface);
        if (!event.device_id) event.device_id = context.device_id;
        state::log_daemon_failure(ownership.layout, k_event_write,
                           state::append_telemetry_event(ownership.layout, std::move(event)));
    }
    // The same answer whether telemetry is off, the append worked or it failed.
    return records::LifecycleResponse{true, std::string(k_telemetry_queued)};
}

}  // namespace zorla::daemon
