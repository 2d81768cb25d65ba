/*
 * Implements the one-shot stop signal and the helpers around the shared service context.
 * StopSignal keeps its fired flag and callback under one mutex but calls the callback only after
 * releasing it. A callback that fires again or asks fired() therefore takes the lock freely.
 * close_for_stop changes admission state under the update admission lock and records the stop
 * event after leaving it.
 */
#include "daemon/context/service_context.hpp"

#include "daemon/context/daemon_events.hpp"
#include "records/events.hpp"

namespace zorla::daemon {

void StopSignal::on_fire(std::function<void()> callback) {
    std::function<void()> now;
    {
        std::lock_guard lock(m_mutex);
        m_callback = std::move(callback);
        // The callback is copied, not moved, so it stays installed for a later fire() to see.
        if (m_fired) now = m_callback;
    }
    // Fired before anyone listened: the listener learns it at once.
    if (now) now();
}

bool StopSignal::fire() {
    std::function<void()> callback;
    {
        std::lock_guard lock(m_mutex);
        // Second and later fires return here without calling the callback again.
        if (m_fired) return false;
        m_fired = true;
        callback = m_callback;
    }
    if (callback) callback();
    return true;
}

bool StopSignal::fired() const {
    std::lock_guard lock(m_mutex);
    return m_fired;
}

state::ZorlaConfig clone_service_config(const ServiceContext& context) {
    return state::config_without_account_settings(context.config);
}

std::shared_ptr<const void> keep_context_alive(ServiceContext& context) { return context.weak_from_this().lock(); }

void close_for_stop(ServiceContext& context) {
    {
        auto admission = context.admission_owner.lock();
        admission.owner().reset();
        state::request_native_stop(context.native_drain);
        context.accepting_work.store(false);
    }
    // Recorded after the lock scope ends, so appending to telemetry.jsonl never holds the
    // admission lock.
    record_daemon_event(context, records::k_daemon_stop_requested,
                        records::stop_requested_metadata(state::active_work_count(context.native_drain)));
}

void record_daemon_event(const ServiceContext& context, std::string_view name, json::Value metadata) {
    record_daemon_event_in(context, context.layout, name, std::move(metadata));
}

}  // namespace zorla::daemon
