#pragma once

// The web server's routes that the shell reads itself. Every request is a
// blocking GET from a background thread or the pool for blocking work, to
// the web UI address plus the route, carrying the current context
// generation in `x-zorla-context`; every answer the shell uses is a JSON
// object whose `data` carries the payload. Bodies are read up to 1 MiB; a
// longer one fails like a request that got no answer. Requests go straight
// to the web server, never through a proxy, over the HTTP client rather than
// the loopback client: the web UI address may be https.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "platform/http_client.hpp"
#include "util/error.hpp"

namespace zorla::desktop::core {

inline constexpr std::string_view k_context_header = "x-zorla-context";
/// The most body bytes read from the web server.
inline constexpr std::size_t k_bridge_answer_limit = 1024 * 1024;

inline constexpr std::string_view k_harness_usage_route = "/api/harnesses/usage?refresh=1";
inline constexpr std::chrono::milliseconds k_harness_usage_timeout{12000};
inline constexpr std::chrono::milliseconds k_artifact_lookup_timeout{5000};
inline constexpr std::string_view k_update_progress_route = "/api/updates/progress";
inline constexpr std::chrono::milliseconds k_update_progress_timeout{5000};
inline constexpr std::chrono::milliseconds k_tray_request_timeout{3000};

/// The address of a route of the web server: `base` must be an http or
/// https URL without user name or password, `path` begin with "/api/"; the
/// path is resolved against `base` and must stay on its origin, below
/// "/api/", without a fragment (a query is allowed). Errors: the URL
/// parser's text, or "Invalid bridge API URL".
Result<std::string> bridge_api_url(std::string_view base, std::string_view path);

/// The web UI address with every trailing "/" removed, followed by `path`
/// (plain text, no URL resolution).
std::string bridge_route_url(std::string_view bridge_url, std::string_view path);

/// Sets `x-zorla-context` to `generation`. A value that cannot be a header
/// value makes sending the request fail.
void with_context_header(platform::HttpRequest& request, std::string_view generation);

/// One GET of `url` to the web server with the context header, `timeout`
/// for the whole exchange, the shell's body limit and no proxy; an answer
/// of any status. Errors: the client cannot be built or the request not
/// sent (its text), the exchange failed (the client's description) or the
/// body is longer than the limit ("HTTP response body exceeds 1048576
/// bytes").
Result<platform::HttpResponse> get_from_bridge(std::string_view url, std::string_view generation,
                                               std::chrono::milliseconds timeout);

/// The `data` of a successful answer of the web server to `path` (JSON
/// null included), or nothing: an address `bridge_api_url` refuses, a
/// failed request, an answer that is not one JSON value, or an envelope
/// without `success` true and a `data` member. The status is not looked at.
std::optional<json::Value> fetch_bridge_data(std::string_view base, std::string_view generation,
                                             std::string_view path, std::chrono::milliseconds timeout);

/// 1 to 128 bytes, each an ASCII letter or digit, "-", "_" or ".".
bool is_valid_member_id(std::string_view id);

}  // namespace zorla::desktop::core
