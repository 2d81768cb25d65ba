#include "records/telemetry_event.hpp"

namespace zorla::records {

Result<TelemetryEvent> deserialize_telemetry_event(std::string_view document) {
    return json::read_document<TelemetryEvent>(document);
}

// The enum follows the declaration order, with `skipped` at the field count
// (the index that matching gives a key no field has).
static_assert(json::detail::field_count<TelemetryEvent>() == static_cast<std::size_t>(TelemetryEventField::skipped));

TelemetryEventField match_telemetry_event_field(std::string_view key) {
    return static_cast<TelemetryEventField>(json::field_index<TelemetryEvent>(key));
}

void serialize_telemetry_event(const TelemetryEvent& event, std::string& out) {
    json::write_document(out, event, json::Style::compact);
}

}  // namespace zorla::records
