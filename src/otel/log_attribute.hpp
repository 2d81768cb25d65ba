#pragma once

// The vocabulary of the log export: a record's severity and its attributes.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"

namespace zorla::otel {

enum class LogSeverity { trace, debug, info, warn, error, fatal };

/// The OTLP `severityNumber`: 1, 5, 9, 13, 17, 21.
int severity_number(LogSeverity severity);
/// The OTLP `severityText`: "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL".
std::string_view severity_text(LogSeverity severity);

/// One attribute of a record or of a resource; a null or empty-text value is
/// left out when the list is turned into OTLP attributes.
struct LogAttribute {
    std::string key;
    json::Value value;
};

}  // namespace zorla::otel
