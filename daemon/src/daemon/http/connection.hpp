#pragma once

// One connection of the local API: read one request, refuse cross-origin
// callers, route it on the blocking pool, write the one JSON answer.

#include <memory>
#include <string_view>
#include <system_error>

#include <asio.hpp>

#include "daemon/http/reply.hpp"
#include "daemon/service.hpp"
#include "daemon/service_context.hpp"
#include "platform/error_code.hpp"
#include "platform/listener.hpp"
#include "util/error.hpp"

namespace zorla::daemon::http {

/// The prefix of the line that reports a failed connection.
inline constexpr std::string_view k_request_failed = "local Zorla API request failed: ";
/// The refusal of a request whose `Origin` is not a loopback origin, or
/// whose `Host` does not name this machine's daemon (403).
inline constexpr std::string_view k_cross_origin_refused = "cross-origin requests to the local daemon are not allowed";

/// Serves one connection just taken off the listener, on the thread of
/// `loop` (the only thread that ever touches it). One request is read in
/// chunks of 4096 bytes; a request with an `Origin` that is not loopback,
/// or with a `Host` that `is_allowed_host` refuses for the configured
/// host, is answered 403 and not routed; a route that needs only memory is
/// answered at once; any other is handed to `route_local_request` on the
/// blocking pool and its reply written. A request that cannot be read, a
/// router error or a failed write gets no (further) answer and exactly one
/// line "local Zorla API request failed: <error chain>" on standard error.
/// What has arrived is read without waiting, and a whole request that
/// needs only memory is answered with one send; the connection joins the
/// loop's event set, as a task of that loop, only for what remains (more
/// of the request, the blocking pool, a long answer). There is no read
/// time-out: a silent peer keeps its task waiting. Errors: only that the
/// connection could not join the loop (every other failure is reported as
/// a failed request).
Result<void> serve_local_connection(platform::AcceptedConnection accepted, const asio::any_io_executor& loop,
                                    std::shared_ptr<ServiceContext> context, BlockingExecutor blocking);

/// Reports a failed connection on standard error, in one write.
void report_request_failure(const Error& error);

}  // namespace zorla::daemon::http
