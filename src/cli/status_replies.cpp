/*
 * Thin readers for the daemon's status and lifecycle answers, going through the client JSON
 * reader, plus the queue listing's pretty JSON writer, which adds the final line feed.
 */
#include "cli/status_replies.hpp"

#include "cli/client_json.hpp"
#include "records/queue_record.hpp"

namespace zorla::cli {

Result<records::StatusResponse> parse_status_response_json(std::string_view text) {
    return read_client_document<records::StatusResponse>(text);
}

Result<records::LifecycleResponse> parse_lifecycle_response_json(std::string_view text) {
    return read_client_document<records::LifecycleResponse>(text);
}

std::string serialize_items_response(const records::ItemsResponse& response) {
    std::string out = json::to_pretty(response);
    out += '\n';
    return out;
}

}  // namespace zorla::cli
