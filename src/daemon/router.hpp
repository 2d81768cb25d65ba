#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "daemon/context/service_context.hpp"
#include "daemon/http/reply.hpp"
#include "daemon/http/request.hpp"
#include "state/ownership.hpp"
#include "util/error.hpp"

namespace zorla::daemon {

/// Answers one request of the local API that passed the origin rule.
/// Runs on the pool for blocking work (it reads and writes state files).
/// An error means: the router wrote nothing; the connection reports the
/// error on standard error, and answers it 400 when it is a request body
/// that does not parse (`is_unreadable_body`).
///
/// Paths under "/ownership/" go to the ownership routes untouched. Every
/// other request resolves the ownership context afresh; a private path
/// (`is_private_path`) is answered only for a current context (else 409),
/// with write permission unless the method is GET or HEAD (else 403), and
/// while an active-work slot can be taken (else 409); the slot travels in
/// `Reply::hold` until the answer is written. Unmatched method and path:
/// 404 {false, "not found"}. Errors: a request body that does not parse
/// ("parse JSON request body" over the reader's message) and the ownership
/// routes' own errors; no other handler fails the request.
Result<http::Reply> route_local_request(const http::LocalRequest& request, ServiceContext& context);

/// The answer of a route that reads no state and cannot block (GET
/// /health), or nothing. The connection answers these on its own thread,
/// without the hop to the blocking pool; `route_local_request` gives the
/// same answers.
std::optional<http::Reply> route_without_state(const http::LocalRequest& request);

/// Whether a path belongs to the selected dataset's work, whatever the
/// method: "/runs", "/logs", "/sync", "/queue", "/channels", "/heartbeat",
/// "/telemetry", "/telemetry/flush" and every path under "/runs/".
bool is_private_path(std::string_view path);

/// Whether the request's `x-zorla-context` is current: there is a context,
/// the header equals its generation byte for byte, and `daemon.json` of the
/// service's layout reads, is present and names this process (its
/// "<pid>:<startedAt>" equals `instance_id`). `daemon.json` is read only
/// when the first two hold.
bool request_context_is_current(const state::OwnershipContext* ownership, const std::optional<std::string>& header,
                                const ServiceContext& context);

}  // namespace zorla::daemon
