#pragma once

// The OTLP/JSON form of the daemon's log records. Pure builders: they turn
// severities, texts and attribute lists into JSON values; nothing is
// written or sent here. Every object is a sorted map, so the compact text
// of a value lists members in ascending byte order of their names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "otel/log_attribute.hpp"

namespace zorla::otel {

/// An attribute value as an OTLP value object with one member: null as
/// `stringValue` "", booleans as `boolValue`, integers (signed or unsigned
/// 64-bit) as `intValue` decimal text, other numbers as `doubleValue`, text
/// as `stringValue`, arrays as `arrayValue`.`values`, objects as
/// `kvlistValue`.`values` (members in key order, null members converted).
json::Value json_to_otlp_value(const json::Value& value);

/// {"key", "value": converted}, or none when the value is null or the empty
/// text.
std::optional<json::Value> map_log_attributes(const LogAttribute& attribute);
/// The OTLP attribute array of a list, in order, null and empty-text values
/// left out (at this level only).
json::Value collect_log_attributes(const std::vector<LogAttribute>& attributes);

/// {"key": name, "value": converted} for one member of an object.
json::Value map_json_attributes(const std::string& name, const json::Value& value);
/// One key/value object per member of `object`, in key order, none skipped.
/// A value that is not an object gives an empty array.
json::Value collect_otlp_key_values(const json::Value& object);

/// One log-record object stamped with the current time (nanoseconds since
/// 1970 as decimal text, "0" before 1970, the same text in `timeUnixNano`
/// and `observedTimeUnixNano`).
json::Value build_otlp_log_record(LogSeverity severity, std::string_view body,
                                  const std::vector<LogAttribute>& attributes);

/// The records of one scope under one resource.
struct ResourceLogsGroup {
    /// The OTLP attribute array of the resource.
    json::Value resource_attributes;
    std::string scope_name;
    std::vector<json::Value> records;
};

/// One resource-logs object per group, in the given order.
json::Value collect_resource_logs(const std::vector<ResourceLogsGroup>& groups);

/// One resource-logs object: the resource attributes of
/// `default_service_name` (read from the environment now) and one scope
/// with `scope_name` and `records`.
json::Value build_resource_logs(std::string_view default_service_name, std::string_view scope_name,
                                std::vector<json::Value> records);

/// The export document of one record: one resource-logs object holding one
/// scope-logs object holding one record. This is one line of the log file.
json::Value build_otlp_export(std::string_view default_service_name, std::string_view scope_name,
                              LogSeverity severity, std::string_view body,
                              const std::vector<LogAttribute>& attributes);

}  // namespace zorla::otel
