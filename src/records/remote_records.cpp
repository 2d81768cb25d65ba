#include "records/remote_records.hpp"

namespace zorla::records {

std::string_view to_json_text(RemoteState state) {
    switch (state) {
    case RemoteState::unknown: return "unknown";
    case RemoteState::available: return "available";
    case RemoteState::unsupported: return "unsupported";
    case RemoteState::disabled: return "disabled";
    case RemoteState::idle: return "idle";
    case RemoteState::failed: return "failed";
    }
    return "unknown";
}

void serialize_ping_metrics(const PingMetrics& metrics, std::string& out, json::Style style) {
    json::write_document(out, metrics, style);
}

void serialize_feature_flag(const FeatureFlag& flag, std::string& out, json::Style style) {
    json::write_document(out, flag, style);
}

void serialize_device_registration_request(const DeviceRegistrationRequest& request, std::string& out,
                                           json::Style style) {
    json::write_document(out, request, style);
}

void serialize_ping_request(const PingRequest& request, std::string& out, json::Style style) {
    json::write_document(out, request, style);
}

void serialize_telemetry_batch(const TelemetryBatch& batch, std::string& out, json::Style style) {
    json::write_document(out, batch, style);
}

void serialize_device_registration_record(const DeviceRegistrationRecord& record, std::string& out,
                                          json::Style style) {
    json::write_document(out, record, style);
}

void serialize_ping_record(const PingRecord& record, std::string& out, json::Style style) {
    json::write_document(out, record, style);
}

void serialize_feature_flags_record(const FeatureFlagsRecord& record, std::string& out, json::Style style) {
    json::write_document(out, record, style);
}

void serialize_telemetry_flush_record(const TelemetryFlushRecord& record, std::string& out, json::Style style) {
    json::write_document(out, record, style);
}

void serialize_sync_record(const SyncRecord& record, std::string& out, json::Style style) {
    json::write_document(out, record, style);
}

}  // namespace zorla::records
