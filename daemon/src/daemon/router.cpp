/*
 * Answers only GET /health, with 200 and "ok"; every other method or path gets 404 "not found",
 * whatever the context.
 */
#include "daemon/router.hpp"

namespace zorla::daemon {

Result<Reply> route_local_request(const LocalRequest& request, ServiceContext& context) {
    (void)context;
    if (request.method == "GET" && request.path == "/health") return lifecycle_reply(200, true, "ok");
    return lifecycle_reply(404, false, "not found");
}

}  // namespace zorla::daemon
