#pragma once

// A blocking HTTP client for one request at a time, over the loaded HTTP
// client library: a GET with a few headers of the caller's, a total time-out
// for the whole exchange, and an answer body held in memory up to a limit.
// Redirects are not followed and only http and https are spoken.
//
// The call blocks its thread for up to the time-out: call it from a
// background thread or the pool for blocking work, never from a scheduler
// thread or the main thread of a windowed program. Calls share nothing, so
// any threads may call at once.
//
// Errors (plain messages, no context):
//   "HTTP client library unavailable"           the library cannot be loaded
//   "no HTTP client handle"                     the library gives no handle
//   "invalid HTTP header name" / "invalid HTTP header value"
//                                               a header that cannot be sent as it is
//   <the library's description>                 bad address, no connection, time-out
//   "HTTP response body exceeds {limit} bytes"  a longer body (the rest is not read)

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace zorla::platform {

/// One GET as its caller prepares it.
struct HttpGetRequest {
    /// The whole address, already in request form.
    std::string url;
    /// Extra headers, sent in this order: name and value each as given.
    std::vector<std::pair<std::string, std::string>> headers;
    /// The limit of the whole exchange, connection and body included.
    std::chrono::milliseconds total_timeout{10000};
    /// The most body bytes held; a longer body fails the request.
    std::size_t body_limit = 1024 * 1024;
    /// Whether the proxies named by the environment (`http_proxy`, ...)
    /// apply; off, the request always goes straight to its host.
    bool use_environment_proxies = false;
};

/// An answer of any status: the caller judges the status.
struct HttpAnswer {
    std::uint16_t status = 0;
    std::string body;
};

/// Sends the request and waits for the whole answer.
Result<HttpAnswer> http_get(const HttpGetRequest& request);

/// Whether `value` can be sent as a header value as it is: no control
/// character other than a horizontal tab (and so no line break), no DEL.
bool is_valid_header_value(std::string_view value);

/// Whether `name` is a header name (one or more token characters).
bool is_valid_header_name(std::string_view name);

/// "{url} request failed with HTTP {status}": the error of an answer whose
/// status the caller does not accept.
Error http_status_error(std::string_view url, std::uint16_t status);

}  // namespace zorla::platform
