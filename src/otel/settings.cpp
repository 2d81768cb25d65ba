/*
 * Reads the OpenTelemetry environment variables that shape the log export and turns each into a
 * usable value, falling back to a default where it cannot. environment_value is the one reader,
 * and a variable that is unset or not UTF-8 counts as absent. read_otlp_exporter_config gathers
 * the endpoint, headers and time-out. log_level_threshold maps a level word to a severity number,
 * and otel_resource_attributes with otel_host_name describe the process. parse_otlp_key_value_list
 * serves both header variables and OTEL_RESOURCE_ATTRIBUTES.
 */
#include "otel/settings.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include "records/events.hpp"
#include "util/decimal.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorla::otel {

namespace {

/// The value of an environment variable that is set and valid UTF-8.
std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !util::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> configured_endpoint() {
    // The logs endpoint wins and is taken whole; a blank one falls through. For the general one, "
    // host:4318// " trims to "host:4318", loses both slashes and becomes "host:4318/v1/logs".
    if (const auto logs = environment_value("OTEL_EXPORTER_OTLP_LOGS_ENDPOINT")) {
        const std::string_view trimmed = util::trim(*logs);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    if (const auto base = environment_value("OTEL_EXPORTER_OTLP_ENDPOINT")) {
        std::string_view trimmed = util::trim(*base);
        if (!trimmed.empty()) {
            while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
            std::string endpoint(trimmed);
            endpoint += "/v1/logs";
            return endpoint;
        }
    }
    return std::nullopt;
}

struct LevelWord {
    std::string_view word;
    int threshold;
};

// Words are compared after upper-casing, so "warning" and "Warn" both give 13.
constexpr std::array<LevelWord, 8> k_level_words = {{
    {"TRACE", 1},
    {"DEBUG", 5},
    {"INFO", 9},
    {"WARN", 13},
    {"WARNING", 13},
    {"ERROR", 17},
    {"ERR", 17},
    {"FATAL", 21},
}};

constexpr int k_default_threshold = 9;

}  // namespace

OtlpHeaders parse_otlp_key_value_list(std::string_view text) {
    OtlpHeaders pairs;
    for (;;) {
        // For " a = 1 ,b,=x,c=" the pieces give ("a","1"), nothing for "b" (no '='), nothing for
        // "=x" (empty key) and ("c",""). "k=a=b" splits at its first '=', giving ("k","a=b").
        const std::size_t comma = text.find(',');
        const std::string_view piece = text.substr(0, comma);
        if (const std::size_t equals = piece.find('='); equals != std::string_view::npos) {
            const std::string_view key = util::trim(piece.substr(0, equals));
            if (!key.empty()) pairs.emplace_back(std::string(key), std::string(util::trim(piece.substr(equals + 1))));
        }
        // With no comma left, substr took the rest of the text as the last piece.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return pairs;
}

std::optional<OtlpExporterConfig> read_otlp_exporter_config() {
    auto endpoint = configured_endpoint();
    if (!endpoint) return std::nullopt;
    OtlpExporterConfig config;
    config.endpoint = std::move(*endpoint);
    // Both lists are appended, general first, so a name set in both is sent twice, the logs value
    // last.
    for (const char* variable : {"OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_LOGS_HEADERS"}) {
        if (const auto text = environment_value(variable)) {
            for (auto& header : parse_otlp_key_value_list(*text)) config.headers.push_back(std::move(header));
        }
    }
    if (const auto text = environment_value("OTEL_EXPORTER_OTLP_TIMEOUT")) {
        // Text that does not parse, or 0, leaves the 10-second default.
        if (const auto milliseconds = util::parse_unsigned_decimal(*text); milliseconds && *milliseconds != 0) {
            config.timeout = OtlpTimeout(*milliseconds);
        }
    }
    return config;
}

std::string otel_host_name() {
    auto value = environment_value("HOSTNAME");
    if (!value) value = environment_value("COMPUTERNAME");
    // COMPUTERNAME is tried only when HOSTNAME is unset or not UTF-8; a blank HOSTNAME gives
    // "localhost" without consulting it.
    if (value && !util::is_blank(*value)) return std::move(*value);
    return "localhost";
}

int log_level_threshold() {
    const auto value = environment_value("OTEL_LOG_LEVEL");
    if (!value) return k_default_threshold;
    std::string word(util::trim(*value));
    for (char& c : word) {
        // ASCII letters only; other bytes are left as they are.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (const auto& level : k_level_words) {
        if (level.word == word) return level.threshold;
    }
    return k_default_threshold;
}

std::vector<LogAttribute> otel_resource_attributes(std::string_view default_service_name) {
    std::string service_name(default_service_name);
    if (auto configured = environment_value("OTEL_SERVICE_NAME"); configured && !util::is_blank(*configured)) {
        service_name = std::move(*configured);
    }
    const std::string host = otel_host_name();
    // Stored as an unsigned number, so json_to_otlp_value writes it as intValue text.
    const auto pid = static_cast<std::uint64_t>(::getpid());

    std::vector<LogAttribute> attributes;
    attributes.push_back({"service.name", service_name});
    attributes.push_back({"service.version", std::string(records::k_version)});
    // For example, host "build1" and pid 4242 give "build1-4242".
    attributes.push_back({"service.instance.id", host + "-" + std::to_string(pid)});
    attributes.push_back({"host.name", host});
    attributes.push_back({"os.type", "linux"});
    attributes.push_back({"process.pid", pid});
    if (const auto text = environment_value("OTEL_RESOURCE_ATTRIBUTES")) {
        // These values stay text, so "n=5" becomes stringValue "5", not a number.
        for (auto& [key, value] : parse_otlp_key_value_list(*text)) attributes.push_back({key, value});
    }
    return attributes;
}

}  // namespace zorla::otel
