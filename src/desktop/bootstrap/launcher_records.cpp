#include "desktop/bootstrap/launcher_records.hpp"

#include "otel/log_export.hpp"
#include "platform/append_file.hpp"
#include "records/events.hpp"
#include "state/records.hpp"

namespace zorla::desktop::bootstrap {

records::TelemetryEvent new_launcher_event(std::string name, json::Value metadata) {
    return records::make_event(records::k_launcher_recorder, std::move(name), std::move(metadata), std::nullopt);
}

void record_desktop_event(const state::StateLayout& layout, const state::ZorlaConfig& settings, std::string_view name,
                          json::Value metadata) {
    if (!state::telemetry_enabled(settings)) return;
    if (auto appended = state::append_telemetry_event(layout, new_launcher_event(std::string(name), std::move(metadata)));
        !appended) {
        // A lost event changes nothing of the start.
    }
}

std::string launcher_incident_entry(std::string_view stamp, std::string_view title, std::string_view detail) {
    std::string entry = "[";
    entry += stamp;
    entry += "] ";
    entry += title;
    entry += '\n';
    entry += detail;
    entry += "\n\n";
    return entry;
}

void init_launcher_log_export(const state::StateLayout& layout, std::string_view title, std::string_view detail) {
    if (auto created = state::ensure_state_dirs(layout); !created) {
        // Each file below still tries its own folder.
    }
    try {
        otel::emit_log_record(layout.tray_otlp_log, k_launcher_service_name, k_launcher_scope_name,
                              otel::LogSeverity::fatal, title,
                              {otel::LogAttribute{std::string(k_launch_detail_attribute), std::string(detail)}},
                              otel::LostLine::drop);
    } catch (const std::exception&) {
        // An incident that cannot be built is not exported; the entry below
        // still tells it.
    }
    if (auto appended =
            platform::append_to_file(layout.tray_log, launcher_incident_entry(state::now_unix_ms_text(), title, detail));
        !appended) {
        // Nothing else to tell it to.
    }
}

}  // namespace zorla::desktop::bootstrap
