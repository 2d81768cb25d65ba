/*
 * Thin wrappers: two parse status and lifecycle replies through read_client_document, and the
 * third writes an items response as pretty JSON ending in a newline.
 */
#include "cli/status_replies.hpp"

#include "cli/client_json.hpp"
#include "daemon/runs/work_queue.hpp"

namespace zorla::cli {

Result<StatusResponse> parse_status_response_json(std::string_view text) {
    return read_client_document<StatusResponse>(text);
}

Result<LifecycleResponse> parse_lifecycle_response_json(std::string_view text) {
    return read_client_document<LifecycleResponse>(text);
}

std::string serialize_items_response(const daemon::runs::ItemsResponse& response) {
    std::string out = json::to_pretty(response);
    out += '\n';
    return out;
}

}  // namespace zorla::cli
