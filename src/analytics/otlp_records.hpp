#pragma once

// The daemon's log records read back from `logs/daemon.otlp.jsonl` (one
// OTLP/JSON logs export per line), reduced to what the recent-errors list
// needs. Any other shape is skipped or defaulted; nothing here fails.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "json/document.hpp"
#include "json/reader.hpp"

namespace zorla::analytics {

__extension__ typedef unsigned __int128 OtlpTimeMs;

struct OtlpLogRecord {
    /// `timeUnixNano` / 1,000,000; 0 when absent or unreadable.
    OtlpTimeMs time_ms = 0;
    /// `severityNumber`'s lowest 8 bits; 9 (INFO) when absent or unreadable.
    std::uint8_t severity_number = 9;
    /// `body`.`stringValue`; empty when absent or not a string.
    std::string message;
    /// Attribute key to value; a repeated key keeps its last value.
    std::map<std::string, json::Value> attributes;
};

/// The records of one export, in document order.
std::vector<OtlpLogRecord> parse_otlp_log_line(json::View line);

/// The last `limit` records of the file, in file order. A missing or
/// unreadable file gives none; lines that are not JSON or not UTF-8 give
/// none. Only the end of the file is read and parsed: lines are read
/// backwards until `limit` records are found.
std::vector<OtlpLogRecord> read_recent_otlp_records(const std::filesystem::path& path, std::size_t limit);

/// Decimal text of a time.
std::string otlp_time_text(OtlpTimeMs time);

}  // namespace zorla::analytics
