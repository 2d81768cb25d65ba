#pragma once

// The OpenTelemetry environment of the log export: where to post, which
// extra headers to send, how long a post may take, the least severity to
// keep, and how this process describes itself. Nothing here fails: unset,
// empty, non-UTF-8 or malformed values fall back to their defaults.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "otel/log_attribute.hpp"

namespace zorla::otel {

using OtlpHeaders = std::vector<std::pair<std::string, std::string>>;
using OtlpTimeout = std::chrono::duration<std::uint64_t, std::milli>;

inline constexpr OtlpTimeout k_default_otlp_timeout{10000};

/// The OTLP/HTTP log export; exists only when an endpoint is configured.
struct OtlpExporterConfig {
    /// The full address the batches are posted to (not validated).
    std::string endpoint;
    /// Extra request headers in order, duplicates kept.
    OtlpHeaders headers;
    /// Limit of one export request as configured (the poster clamps it).
    OtlpTimeout timeout = k_default_otlp_timeout;
};

/// The export settings from `OTEL_EXPORTER_OTLP_LOGS_ENDPOINT` (trimmed,
/// used as it stands) or else `OTEL_EXPORTER_OTLP_ENDPOINT` (trimmed,
/// trailing '/' removed, "/v1/logs" appended); none when both are blank.
/// Headers are those of `OTEL_EXPORTER_OTLP_HEADERS` followed by those of
/// `OTEL_EXPORTER_OTLP_LOGS_HEADERS`; the time-out is
/// `OTEL_EXPORTER_OTLP_TIMEOUT` in milliseconds (digits, one optional
/// leading '+', no white space, not 0), else 10 seconds.
std::optional<OtlpExporterConfig> read_otlp_exporter_config();

/// "k1=v1,k2=v2" as ordered pairs: items split at ',', each at its first
/// '=', key and value trimmed; an item without '=' or with an empty key is
/// dropped, an empty value kept. Nothing is decoded or merged.
OtlpHeaders parse_otlp_key_value_list(std::string_view text);

/// `HOSTNAME` when set, else `COMPUTERNAME`; the taken value untrimmed when
/// it is not blank, else "localhost".
std::string otel_host_name();

/// The least severity number to keep, from `OTEL_LOG_LEVEL` (trimmed, any
/// letter case): TRACE 1, DEBUG 5, INFO 9, WARN/WARNING 13, ERROR/ERR 17,
/// FATAL 21; anything else 9. Read anew at every call.
int log_level_threshold();

/// `service.name` (`OTEL_SERVICE_NAME` when not blank, untrimmed, else
/// `default_service_name`), `service.version`, `service.instance.id`
/// ("<host>-<pid>"), `host.name`, `os.type` "linux", `process.pid` (a
/// number), then every pair of `OTEL_RESOURCE_ATTRIBUTES` as text in the
/// order written (a repeated built-in key stays, after the built-in one).
std::vector<LogAttribute> otel_resource_attributes(std::string_view default_service_name);

}  // namespace zorla::otel
