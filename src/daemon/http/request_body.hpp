#pragma once

// Readers of the local API's request bodies. Each takes the whole body text
// and reads exactly one JSON document of its record (white space around it
// is allowed, anything else after it is an error). A failure is the JSON
// reader's error under the context "parse JSON request body"; the router
// then writes no response. Values are not checked here: that is the
// handler's business.

#include <string_view>

#include "json/reader.hpp"
#include "records/channels.hpp"
#include "records/telemetry_event.hpp"
#include "records/work_requests.hpp"
#include "util/error.hpp"

namespace zorla::daemon::http {

/// POST /runs.
Result<records::RunRequest> parse_run_request_body(std::string_view body);
/// POST /queue.
Result<records::EnqueueRequest> parse_enqueue_request_body(std::string_view body);
/// POST /auth/login.
Result<records::LoginRequest> parse_login_request_body(std::string_view body);
/// PUT and POST /channels.
Result<records::ChannelsState> parse_channels_state_body(std::string_view body);
/// POST /telemetry.
Result<records::TelemetryEvent> parse_telemetry_event_body(std::string_view body);
/// POST /updates/pause and /updates/resume: any JSON value.
Result<json::Value> parse_json_value_body(std::string_view body);

}  // namespace zorla::daemon::http
