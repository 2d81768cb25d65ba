#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace zorla::records {

/// One product event: a line of `telemetry.jsonl`, the body of
/// POST /telemetry and an element of the remote telemetry batch.
/// Every field but `event` may be absent; absent fields are written as null.
struct TelemetryEvent {
    std::string event;
    std::optional<std::string> timestamp;
    std::optional<std::string> client_type;
    std::optional<std::string> surface;
    std::optional<std::string> version;
    std::optional<std::string> device_id;
    /// Any JSON value; null reads as absent.
    std::optional<json::Value> metadata;
};

/// The fields of a `TelemetryEvent` object, in declaration order, and the
/// case of a key that is skipped.
enum class TelemetryEventField : std::uint8_t {
    event,
    timestamp,
    client_type,
    surface,
    version,
    device_id,
    metadata,
    skipped,
};

/// Reads one whole document (object or seven-element array) as an event.
Result<TelemetryEvent> deserialize_telemetry_event(std::string_view document);

/// Maps a key of an event object to its field: exact, case-sensitive
/// comparison with the seven JSON names; any other key is `skipped`.
TelemetryEventField match_telemetry_event_field(std::string_view key);

/// Appends the event as compact JSON (no line feed): all seven keys in
/// writer order, absent ones as null, `metadata` objects in key order.
void serialize_telemetry_event(const TelemetryEvent& event, std::string& out);

}  // namespace zorla::records

namespace zorla::json {

template <>
struct RecordInfo<records::TelemetryEvent> {
    using R = records::TelemetryEvent;
    static constexpr std::string_view name = "TelemetryEvent";
    static constexpr auto fields = std::tuple{
        required("event", &R::event),
        optional("timestamp", &R::timestamp),
        optional("clientType", &R::client_type),
        optional("surface", &R::surface),
        optional("version", &R::version),
        optional("deviceId", &R::device_id),
        optional("metadata", &R::metadata),
    };
};

}  // namespace zorla::json
