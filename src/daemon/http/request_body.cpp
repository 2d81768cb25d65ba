/*
 * Wraps each record deserializer for the local API's request bodies in one shared error context.
 * Every body that fails to read reports under messages::k_parse_request_body, whichever route it
 * came to.
 */
#include "daemon/http/request_body.hpp"

#include <string>
#include <utility>

#include "daemon/context/messages.hpp"
#include "json/record.hpp"

namespace zorla::daemon::http {

namespace {

// Every reader below goes through this single helper, so the parse message cannot differ between
// routes.
template <class T>
Result<T> with_body_context(Result<T> parsed) {
    return std::move(parsed).context(std::string(messages::k_parse_request_body));
}

}  // namespace

Result<records::RunRequest> parse_run_request_body(std::string_view body) {
    return with_body_context(records::deserialize_run_request(body));
}

Result<records::EnqueueRequest> parse_enqueue_request_body(std::string_view body) {
    return with_body_context(records::deserialize_enqueue_request(body));
}

Result<records::LoginRequest> parse_login_request_body(std::string_view body) {
    return with_body_context(records::deserialize_login_request(body));
}

Result<records::ChannelsState> parse_channels_state_body(std::string_view body) {
    return with_body_context(records::deserialize_channels_state(body));
}

Result<records::TelemetryEvent> parse_telemetry_event_body(std::string_view body) {
    return with_body_context(records::deserialize_telemetry_event(body));
}

Result<json::Value> parse_json_value_body(std::string_view body) {
    // Accepts any JSON value, object or not; judging its shape is left to the route.
    return with_body_context(json::read_document<json::Value>(body));
}

}  // namespace zorla::daemon::http
