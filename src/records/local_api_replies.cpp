/*
 * Writes the status answer as compact JSON from its field table.
 */
#include "records/local_api_replies.hpp"

namespace zorla::records {

void serialize_status_response(const StatusResponse& response, std::string& out) {
    json::write_document(out, response, json::Style::compact);
}

}  // namespace zorla::records
