#pragma once

// One connection of the local API: refuse other users, read one request,
// refuse cross-origin callers, route it on the blocking pool, write the one
// JSON answer.

#include <memory>
#include <string_view>
#include <system_error>

#include <asio.hpp>

#include "daemon/context/service_context.hpp"
#include "daemon/http/reply.hpp"
#include "daemon/service.hpp"
#include "http/caller_checks.hpp"
#include "http/connection_limits.hpp"
#include "platform/error_code.hpp"
#include "platform/listener.hpp"
#include "util/error.hpp"

namespace zorla::daemon {

/// The prefix of the line that reports a failed connection.
inline constexpr std::string_view k_request_failed = "local Zorla API request failed: ";
/// How the connection limits name the daemon in their log lines.
inline constexpr std::string_view k_connections_label = "local Zorla API";

/// Serves one connection just taken off the listener, on the thread of
/// `loop` (the only thread that ever touches it); `slot` counts it among
/// the connections the daemon holds until it is closed.
///
/// A peer that is not this process's user or root (or that the kernel
/// could not name: `peer` as `http::peer_users` gave it) is answered 403
/// with `http::k_cross_origin_refused` before anything is read. Then one
/// request is read in chunks of 4096 bytes (`http::read_request`: its head
/// may ask for `100 Continue`; the connection limits close it without an
/// answer when it is still unfinished at its deadline or when it is the
/// oldest unfinished one at the cap). A request that cannot be read is
/// answered 400, 411 or 413 with {"success":false,"message":<why>}, and a
/// body that does not parse as the route's record 400 the same way. A
/// request with an `Origin` that is not loopback, or with a `Host` that
/// `is_allowed_host` refuses for the configured host, is answered 403 and
/// not routed; a route that needs only memory is answered at once; any
/// other is handed to `route_local_request` on the blocking pool and its
/// reply written. An answer to HEAD carries no body. A request that cannot
/// be read, a router error or a failed write gets exactly one line "local
/// Zorla API request failed: <error chain>" on standard error.
///
/// What has arrived is read without waiting, and a whole request that
/// needs only memory is answered with one send; the connection joins the
/// loop's event set, as a task of that loop, only for what remains (more
/// of the request, the blocking pool, a long answer, a refusal). Errors:
/// only that the connection could not join the loop (every other failure
/// is reported as a failed request).
Result<void> serve_local_connection(platform::AcceptedConnection accepted, zorla::http::PeerUser peer,
                                    zorla::http::ConnectionSlot slot, const asio::any_io_executor& loop,
                                    std::shared_ptr<ServiceContext> context, BlockingExecutor blocking);

/// Whether an error of `route_local_request` is a request body that does
/// not parse (a JSON reading error: the only kind the router's other
/// failures never have). Such a request is answered 400.
bool is_unreadable_body(const Error& error);

/// Reports a failed connection on standard error, in one write.
void report_request_failure(const Error& error);

}  // namespace zorla::daemon
