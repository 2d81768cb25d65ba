/*
 * Serves the ownership routes for the holder of the machine ownership capability and writes each
 * answer as a compact JSON body. handle_ownership_route checks in a fixed order: the capability
 * token, then that daemon.json still names this instance, then the route. Status needs no body,
 * while drain and resume need a POST body naming a well-formed operation id, the caller's broker
 * id and this instance. Refusals carry an error message and success false; failures to read
 * daemon.json or the body come back as errors, so no reply is written. Drain and resume leave the
 * work to the state layer and map its failures to 409 or 503.
 */
#include "daemon/ownership_routes.hpp"

#include <string_view>
#include <utility>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "records/ownership.hpp"
#include "state/ownership.hpp"
#include "state/records.hpp"

namespace zorla::daemon {

namespace {

constexpr std::string_view k_capability_required = "The machine ownership capability is required.";
constexpr std::string_view k_daemon_record_unavailable = "Daemon record unavailable";
constexpr std::string_view k_listener_replaced = "This listener no longer owns the native service record.";
constexpr std::string_view k_operation_changed = "The native ownership operation or daemon instance changed.";
constexpr std::string_view k_route_not_found = "Ownership route not found";
constexpr std::string_view k_body_parse_context = "parse JSON request body";

constexpr std::string_view k_status_path = "/ownership/status";
constexpr std::string_view k_drain_path = "/ownership/drain";
constexpr std::string_view k_resume_path = "/ownership/resume";

// Checked only as a length; is_operation_id allows the dashes anywhere.
constexpr std::size_t k_operation_id_size = 36;

OwnershipReply reply(std::uint16_t status, const json::Value& body) {
    return OwnershipReply{.status = status, .body = json::to_text(body, json::Style::compact)};
}

// Each refusal carries the same two keys, so a caller can tell it from a success by the success
// member alone.
OwnershipReply refusal(std::uint16_t status, std::string_view message) {
    json::Value body = json::Value::object();
    body["error"] = std::string(message);
    body["success"] = false;
    return reply(status, body);
}

/// The body as one JSON document, with the error the router reports for
/// every body that does not parse.
Result<json::Value> parse_body(std::string_view body) {
    // A parse failure keeps the reader's error and adds the context on top; a success is returned
    // whatever JSON type it holds.
    auto value = json::read_document<json::Value>(body);
    if (!value.ok()) return std::move(value).error().context(std::string(k_body_parse_context));
    return value;
}

/// A member of a JSON object when it is a string.
std::optional<std::string> string_member(const json::Value& body, std::string_view key) {
    // A body that is not an object (an array, a number, null) has no members here, so the later
    // checks refuse it with 409 rather than failing.
    if (!body.is_object()) return std::nullopt;
    const auto member = body.find(key);
    // A member of another type, such as a numeric operationId, counts as absent.
    if (member == body.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

/// 36 characters of hexadecimal digits (either case) and '-', wherever the
/// dashes are.
bool is_operation_id(std::string_view text) {
    if (text.size() != k_operation_id_size) return false;
    for (const char c : text) {
        // Both cases of hexadecimal digit are accepted, and the id is passed on exactly as sent.
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

// Every 200 answer echoes the verified control's broker id and this service's instance id.
json::Value success_body(const records::OwnershipControl& control, const std::string& instance_id) {
    json::Value body = json::Value::object();
    body["brokerId"] = control.broker_id;
    body["instanceId"] = instance_id;
    body["success"] = true;
    return body;
}

OwnershipReply resume(const OwnershipRouteEnvironment& environment, const records::OwnershipControl& control,
                      const std::string& operation_id) {
    auto resumed = state::resume_native_work(environment.native_drain, environment.admission_owner,
                                             environment.accepting_work, operation_id);
    // Any failure the state layer reports for a resume becomes 409 with its message.
    if (!resumed.ok()) return refusal(409, resumed.error().to_string());
    json::Value body = success_body(control, environment.instance_id);
    body["operationId"] = operation_id;
    return reply(200, body);
}

OwnershipReply drain(const OwnershipRouteEnvironment& environment, const records::OwnershipControl& control,
                     const std::string& operation_id) {
    // May block this thread while work in flight finishes, waiting as environment.timing allows.
    auto drained = state::drain_native_work(environment.native_drain, environment.admission_owner,
                                            environment.accepting_work, operation_id, environment.timing);
    if (!drained.ok()) {
        // A claim another operation holds is a conflict; a drain that could
        // not complete leaves the service unavailable to the caller.
        return refusal(drained.error().kind() == ErrorKind::unavailable ? 503 : 409, drained.error().to_string());
    }
    json::Value body = success_body(control, environment.instance_id);
    body["drained"] = true;
    body["operationId"] = operation_id;
    return reply(200, body);
}

}  // namespace

Result<OwnershipReply> handle_ownership_route(const OwnershipRequest& request,
                                              const OwnershipRouteEnvironment& environment) {
    // The capability is checked first, so a caller without it learns nothing of daemon.json or the
    // routes, not even a 404.
    const auto control =
        state::verify_ownership_capability(environment.layout, request.has_origin, request.ownership_control);
    if (!control) return refusal(403, k_capability_required);

    auto daemon_record = state::read_daemon_record(environment.layout);
    if (!daemon_record.ok()) return std::move(daemon_record).error();
    // A record that reads but is absent is an error, not a refusal.
    if (!daemon_record->has_value()) return Error::message(std::string(k_daemon_record_unavailable));
    const records::DaemonRecord& record = **daemon_record;
    // The id is rebuilt from daemon.json: pid 4120 with startedAt S gives "4120:S". If another
    // daemon has rewritten the record since this listener started, the ids differ and this
    // listener refuses with 409.
    if (std::to_string(record.pid) + ":" + record.started_at != environment.instance_id) {
        return refusal(409, k_listener_replaced);
    }

    // Status is matched by method and path together and reads no body.
    if (request.method == "GET" && request.path == k_status_path) {
        return reply(200, success_body(*control, environment.instance_id));
    }

    auto body = parse_body(request.body);
    if (!body.ok()) return std::move(body).error();
    // A missing or non-string operationId becomes the empty string, which fails is_operation_id.
    const std::string operation_id = string_member(*body, "operationId").value_or(std::string());
    // Any non-POST request with a parseable body is refused here with 409, before the path is
    // looked at.
    if (request.method != "POST" || !is_operation_id(operation_id) ||
        string_member(*body, "brokerId") != control->broker_id ||
        string_member(*body, "instanceId") != environment.instance_id) {
        return refusal(409, k_operation_changed);
    }

    if (request.path == k_resume_path) return resume(environment, *control, operation_id);
    if (request.path == k_drain_path) return drain(environment, *control, operation_id);
    // Only a valid POST naming this broker and instance, on an unknown path, reaches 404.
    return refusal(404, k_route_not_found);
}

}  // namespace zorla::daemon
