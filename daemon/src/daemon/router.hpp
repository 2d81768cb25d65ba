#pragma once

#include "daemon/http_request.hpp"
#include "daemon/reply.hpp"
#include "daemon/service_context.hpp"
#include "util/error.hpp"

namespace zorla::daemon {

/// Answers one request of the local API that passed the origin rule.
/// Runs on the pool for blocking work (it reads and writes state files).
/// An error means: no response is written, and the connection reports the
/// error on standard error.
Result<Reply> route_local_request(const LocalRequest& request, ServiceContext& context);

}  // namespace zorla::daemon
