#pragma once

// The texts that the local API's router and read routes show to users and
// clients, kept together so they can be reviewed as one catalogue. Clients
// compare several of them byte for byte: never reword one.

#include <string_view>

#include "version.hpp"

namespace zorla::daemon::messages {

/// The service's name and version as the status and health answers give them.
inline constexpr std::string_view k_service_name = "varnholt-zorla-daemon";
inline constexpr std::string_view k_service_version = k_product_version;
/// `health_message`: the service name, one space, the version.
inline constexpr std::string_view k_health = "varnholt-zorla-daemon " ZORLA_VERSION;

/// The plan state of every status answer; the configured one is not shown.
inline constexpr std::string_view k_status_plan_state = "unknown";

/// Context added over the JSON reader's message when a request body does
/// not parse as the route's record.
inline constexpr std::string_view k_parse_request_body = "parse JSON request body";

/// Method and path match no route (also a known path with another method).
inline constexpr std::string_view k_not_found = "not found";

/// A private request whose context is not current (409), or is current but
/// may not write and asks for more than a read (403).
inline constexpr std::string_view k_context_changed =
    "The selected Zorla changed or cannot perform this operation. Reconnect with its current context.";
/// A private request that cannot take an active-work slot (409).
inline constexpr std::string_view k_draining = "The selected Zorla is draining. Try again after it finishes.";

/// The answer of POST /stop, the first and every later one.
inline constexpr std::string_view k_daemon_stopping = "daemon stopping";

/// POST /heartbeat without an admitted ownership, and after a heartbeat
/// (whatever its ping came to).
inline constexpr std::string_view k_no_verified_owner = "No verified owner is ready.";
inline constexpr std::string_view k_heartbeat_recorded = "heartbeat recorded";

/// Log lines of the remote step, each followed by the failure's text.
inline constexpr std::string_view k_device_registration_failed = "device registration failed: ";
inline constexpr std::string_view k_feature_flag_check_failed = "feature flag check failed: ";
inline constexpr std::string_view k_ping_failed = "ping failed: ";
inline constexpr std::string_view k_version_check_failed = "version check failed: ";
inline constexpr std::string_view k_telemetry_flush_failed = "telemetry flush failed: ";
inline constexpr std::string_view k_heartbeat_ping_failed = "heartbeat remote ping failed: ";

/// `remoteError` of a feature-flag reply that cannot be read or parsed:
/// the prefix, then the HTTP client's description; for a body that is not
/// JSON the description is the decoding text, then the address in
/// parentheses.
inline constexpr std::string_view k_parse_feature_flags = "parse feature flags: ";
inline constexpr std::string_view k_error_decoding_body = "error decoding response body for url (";

/// Causes of a failed channel sync through the web bridge. The client never
/// sees them (it gets 503); they name the failure in diagnostics and tests.
inline constexpr std::string_view k_bridge_unavailable = "Zorla bridge is unavailable";
inline constexpr std::string_view k_invalid_bridge_origin = "invalid local bridge origin";
inline constexpr std::string_view k_context_changed_short = "Zorla context changed";

}  // namespace zorla::daemon::messages
