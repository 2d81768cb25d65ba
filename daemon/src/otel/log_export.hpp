#pragma once

// The one door through which a log message of the daemon becomes an
// OpenTelemetry log record: appended as one OTLP/JSON line to a local file
// and, when a collector is configured, posted in batches.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"

namespace zorla::otel {

enum class LogSeverity { trace, debug, info, warn, error, fatal };

/// One attribute of a record; a null or empty-text value is left out.
struct LogAttribute {
    std::string key;
    json::Value value;
};

/// Filters by the configured level, appends the record to `file` and queues
/// it for export. Never fails and never waits for the network; any thread.
void emit_log_record(const std::filesystem::path& file, std::string_view default_service_name,
                     std::string_view scope_name, LogSeverity severity, std::string_view body,
                     std::vector<LogAttribute> attributes);

}  // namespace zorla::otel
