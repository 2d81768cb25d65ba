#pragma once

// The analytics HTTP service: a loopback HTTP/1.1 server, one request per
// connection, answering `GET /health` and `GET /status` (the service's
// description), `GET /metrics` (a snapshot computed afresh on the pool for
// blocking work) and `POST /stop`; anything else is 404 "not found".

#include <string_view>

#include <asio.hpp>

#include "analytics/args.hpp"
#include "util/error.hpp"
#include "version.hpp"

namespace zorla::analytics {

/// The service's own name, and its version.
inline constexpr std::string_view k_service_name = "varnholt-zorla-analytics";
inline constexpr std::string_view k_service_version = k_product_version;

/// The line printed for a request that failed without an answer.
inline constexpr std::string_view k_request_failed = "analytics API request failed: ";

/// Where the service runs: every task on `scheduler`, blocking work (the
/// snapshot) on `blocking`.
struct AnalyticsExecutors {
    asio::any_io_executor scheduler;
    asio::any_io_executor blocking;
};

/// The whole service, from start to orderly stop. Start, in order: the
/// state folders, the address (`--host`, ':' and the port, as a socket
/// address literal: no name lookup), the listener (with SO_REUSEADDR),
/// `analytics.json` and the line "analytics daemon started at <url>" in
/// `analytics.log`; the limit of open files is raised to its hard limit.
/// Then it serves each connection as a task of its own until `POST /stop`
/// or a signal of `termination` (the caller's SIGTERM and SIGINT, caught
/// from before the call: one that came during the start stops the service
/// as soon as it serves): the answers of the stop requests are written
/// first, then the line "analytics daemon stopped" is logged and
/// `analytics.json` removed (only while it is still this process's record),
/// and the call returns success. `termination` must outlive the call; later
/// signals find the stop under way.
///
/// Each connection is served as the daemon serves its own: a peer of
/// another user (or one the kernel cannot name) gets 403 before anything is
/// read; the request is read by `http::read_request` under the service's
/// connection limits (a deadline, and a cap at 80 % of the open-file
/// limit); a request that cannot be read is answered 400, 411 or 413; a
/// foreign `Origin` or `Host` (for `--host`) gets 403 before any route; an
/// answer to HEAD has no body. A failed request is reported on standard
/// error as "analytics API request failed: <error chain>". A failed accept
/// is reported as "accept analytics API connection: <error>" and accepting
/// goes on after a short pause.
///
/// Errors: "create <folder>"; "parse analytics address <host>:<port>" over
/// "invalid socket address syntax"; "bind analytics daemon <address>" over
/// the system error; the error of reading the local address or of writing
/// the record; "remove <path>" at the stop.
asio::awaitable<Result<void>> run_analytics_server(AnalyticsArgs args, AnalyticsExecutors executors,
                                                   asio::signal_set& termination);

}  // namespace zorla::analytics
