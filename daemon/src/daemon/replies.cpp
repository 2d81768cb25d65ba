/*
 * Writes a `StatusResponse` into `out` as one compact JSON document.
 */
#include "daemon/replies.hpp"

namespace zorla::daemon {

void serialize_status_response(const StatusResponse& response, std::string& out) {
    json::write_document(out, response, json::Style::compact);
}

}  // namespace zorla::daemon
