#pragma once

// The answers of GET /health, GET /status and GET /config.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/context/service_context.hpp"
#include "daemon/http/reply.hpp"
#include "records/local_api_replies.hpp"
#include "state/config.hpp"
#include "state/ownership.hpp"

namespace zorla::daemon {

/// {true, "varnholt-zorla-daemon <product version>"}.
records::LifecycleResponse health_message();

/// The status answer. `ownership` is the request's verified, current
/// context, or null: without one the work counters and channel counts are 0,
/// the lists empty, `ownership` and the account e-mail absent and the three
/// dataset timestamps null. Never fails: every file that is missing or
/// unreadable falls back to null, 0 or empty. Reads every file afresh and
/// takes no lock; any thread.
records::StatusResponse build_status_response(const ServiceContext& context, const state::OwnershipContext* ownership);

/// The configuration view of GET /config: the service's effective settings,
/// both credentials always absent, `accountEmail` the actor e-mail of
/// `ownership` (the request's verified, current context) when that is not
/// empty, else absent.
state::ConfigView build_config_response(const ServiceContext& context, const state::OwnershipContext* ownership);

/// The string member `key` at the top level of the JSON file at `path`;
/// absent when the file cannot be read, is not JSON, has no such member or
/// the member is not a string. Reports nothing.
std::optional<std::string> read_json_string_field(const std::filesystem::path& path, std::string_view key);

}  // namespace zorla::daemon
