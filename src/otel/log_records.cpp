/*
 * Builds the OTLP/JSON pieces of a log record from the daemon's severities, texts and attributes;
 * nothing is written or sent. build_otlp_export composes the rest: build_otlp_log_record stamps
 * the time and converts body and attributes, build_resource_logs adds the resource attributes read
 * from the environment and one scope, and collect_resource_logs lays out each group. Attribute
 * values go through json_to_otlp_value, which recurses through arrays and, via
 * collect_otlp_key_values, through objects. Keys, bodies and string values pass through
 * unicode_text, so one bad byte cannot spoil a line.
 */
#include "otel/log_records.hpp"

#include <chrono>
#include <cstdint>

#include "otel/settings.hpp"
#include "records/events.hpp"
#include "util/utf8.hpp"

namespace zorla::otel {

namespace {

// The count is signed. A clock set before 1970 gives a negative count, which is written as "0"
// rather than with a minus sign, so the text is always unsigned decimal.
std::string now_unix_nano_text() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return nanoseconds > 0 ? std::to_string(nanoseconds) : std::string("0");
}

/// The text as it goes out: bytes that are not UTF-8 would make the whole
/// line unreadable, so they become U+FFFD.
std::string unicode_text(std::string_view text) {
    // Valid text is copied as it stands; the lossy conversion runs only when a bad byte is
    // present.
    return util::is_valid_utf8(text) ? std::string(text) : util::utf8_lossy(text);
}

// The shape of every OTLP value wrapper here: single("stringValue", "x") gives
// {"stringValue":"x"}.
json::Value single(const char* member, json::Value value) {
    json::Value object = json::Value::object();
    object[member] = std::move(value);
    return object;
}

}  // namespace

// These are the first numbers of the OTLP severity bands (TRACE 1–4 up to FATAL 21–24). They equal
// the thresholds in settings.cpp, so a record's number and the configured level share one scale.
int severity_number(LogSeverity severity) {
    switch (severity) {
    case LogSeverity::trace: return 1;
    case LogSeverity::debug: return 5;
    case LogSeverity::info: return 9;
    case LogSeverity::warn: return 13;
    case LogSeverity::error: return 17;
    case LogSeverity::fatal: return 21;
    }
    // Reached only for a value outside the enumerators, such as a cast integer; it is treated as
    // INFO.
    return 9;
}

std::string_view severity_text(LogSeverity severity) {
    switch (severity) {
    case LogSeverity::trace: return "TRACE";
    case LogSeverity::debug: return "DEBUG";
    case LogSeverity::info: return "INFO";
    case LogSeverity::warn: return "WARN";
    case LogSeverity::error: return "ERROR";
    case LogSeverity::fatal: return "FATAL";
    }
    return "INFO";
}

json::Value json_to_otlp_value(const json::Value& value) {
    switch (value.type()) {
    case json::Value::value_t::boolean: return single("boolValue", value.get<bool>());
    case json::Value::value_t::number_integer:
        // Integers go out as decimal text, as OTLP/JSON writes 64-bit integers, so -5 gives
        // {"intValue":"-5"}. The unsigned case is read as unsigned so that a value above the
        // signed range keeps its digits.
        return single("intValue", std::to_string(value.get<json::Value::number_integer_t>()));
    case json::Value::value_t::number_unsigned:
        return single("intValue", std::to_string(value.get<json::Value::number_unsigned_t>()));
    case json::Value::value_t::number_float: return single("doubleValue", value.get<double>());
    case json::Value::value_t::string: return single("stringValue", unicode_text(value.get_ref<const std::string&>()));
    case json::Value::value_t::array: {
        json::Value values = json::Value::array();
        // Each element is converted in turn, so [1,"a"] becomes
        // {"arrayValue":{"values":[{"intValue":"1"},{"stringValue":"a"}]}}.
        for (const auto& element : value) values.push_back(json_to_otlp_value(element));
        return single("arrayValue", single("values", std::move(values)));
    }
    case json::Value::value_t::object:
        return single("kvlistValue", single("values", collect_otlp_key_values(value)));
    case json::Value::value_t::null:
    case json::Value::value_t::binary:
    case json::Value::value_t::discarded: break;
    }
    // Nulls nested in arrays or objects end here, because map_log_attributes drops only top-level
    // ones.
    return single("stringValue", std::string());
}

std::optional<json::Value> map_log_attributes(const LogAttribute& attribute) {
    if (attribute.value.is_null()) return std::nullopt;
    // A text of one space is not empty and is kept; only zero-length text is left out.
    if (attribute.value.is_string() && attribute.value.get_ref<const std::string&>().empty()) return std::nullopt;
    json::Value entry = json::Value::object();
    entry["key"] = unicode_text(attribute.key);
    entry["value"] = json_to_otlp_value(attribute.value);
    return entry;
}

json::Value collect_log_attributes(const std::vector<LogAttribute>& attributes) {
    json::Value array = json::Value::array();
    for (const auto& attribute : attributes) {
        if (auto entry = map_log_attributes(attribute)) array.push_back(std::move(*entry));
    }
    return array;
}

json::Value map_json_attributes(const std::string& name, const json::Value& value) {
    json::Value entry = json::Value::object();
    entry["key"] = unicode_text(name);
    entry["value"] = json_to_otlp_value(value);
    return entry;
}

json::Value collect_otlp_key_values(const json::Value& object) {
    json::Value array = json::Value::array();
    // Called from json_to_otlp_value for object values, so nested objects recurse through both
    // functions.
    if (!object.is_object()) return array;
    // The members are kept in a sorted map: iteration is key order.
    for (const auto& [name, value] : object.items()) array.push_back(map_json_attributes(name, value));
    return array;
}

json::Value build_otlp_log_record(LogSeverity severity, std::string_view body,
                                  const std::vector<LogAttribute>& attributes) {
    // One clock reading serves both stamps, so the two fields hold identical text.
    const std::string time = now_unix_nano_text();
    json::Value record = json::Value::object();
    record["timeUnixNano"] = time;
    record["observedTimeUnixNano"] = time;
    record["severityNumber"] = severity_number(severity);
    record["severityText"] = std::string(severity_text(severity));
    record["body"] = single("stringValue", unicode_text(body));
    record["attributes"] = collect_log_attributes(attributes);
    // Nothing is truncated here, so the count is always 0.
    record["droppedAttributesCount"] = 0;
    return record;
}

json::Value collect_resource_logs(const std::vector<ResourceLogsGroup>& groups) {
    json::Value array = json::Value::array();
    for (const auto& group : groups) {
        json::Value scope = json::Value::object();
        scope["name"] = group.scope_name;
        scope["version"] = std::string(records::k_version);
        json::Value scope_logs = json::Value::object();
        scope_logs["scope"] = std::move(scope);
        // group.records is copied, since the groups are const; the scope version above is the
        // daemon's own for every group.
        scope_logs["logRecords"] = json::Value(group.records);
        json::Value resource_logs = json::Value::object();
        resource_logs["resource"] = single("attributes", group.resource_attributes);
        resource_logs["scopeLogs"] = json::Value::array({std::move(scope_logs)});
        array.push_back(std::move(resource_logs));
    }
    return array;
}

json::Value build_resource_logs(std::string_view default_service_name, std::string_view scope_name,
                                std::vector<json::Value> records) {
    std::vector<ResourceLogsGroup> groups;
    // The resource attributes are read anew at each call, so a changed OTEL_SERVICE_NAME shows in
    // later records.
    groups.push_back({collect_log_attributes(otel_resource_attributes(default_service_name)), std::string(scope_name),
                      std::move(records)});
    // Exactly one group was given and one object comes back per group, so at(0) exists; it is
    // moved out of the temporary array.
    return std::move(collect_resource_logs(groups).at(0));
}

json::Value build_otlp_export(std::string_view default_service_name, std::string_view scope_name,
                              LogSeverity severity, std::string_view body,
                              const std::vector<LogAttribute>& attributes) {
    std::vector<json::Value> records;
    records.push_back(build_otlp_log_record(severity, body, attributes));
    json::Value resource_logs = json::Value::array();
    resource_logs.push_back(build_resource_logs(default_service_name, scope_name, std::move(records)));
    return single("resourceLogs", std::move(resource_logs));
}

}  // namespace zorla::otel
