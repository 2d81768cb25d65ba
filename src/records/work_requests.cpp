#include "records/work_requests.hpp"

namespace zorla::records {

// The enum follows the declaration order, with `skipped` at the field count
// (the index that matching gives a key no field has).
static_assert(json::detail::field_count<RunRequest>() == static_cast<std::size_t>(RunRequestField::skipped));

Result<EnqueueRequest> deserialize_enqueue_request(std::string_view document) {
    return json::read_document<EnqueueRequest>(document);
}

Result<RunRequest> deserialize_run_request(std::string_view document) {
    return json::read_document<RunRequest>(document);
}

Result<LoginRequest> deserialize_login_request(std::string_view document) {
    return json::read_document<LoginRequest>(document);
}

RunRequestField match_run_request_field(std::string_view key) {
    return static_cast<RunRequestField>(json::field_index<RunRequest>(key));
}

void serialize_login_request(const LoginRequest& request, std::string& out) {
    json::write_document(out, request, json::Style::compact);
}

void serialize_enqueue_request(const EnqueueRequest& request, std::string& out, json::Style style) {
    json::write_document(out, request, style);
}

void serialize_run_request(const RunRequest& request, std::string& out, json::Style style) {
    json::write_document(out, request, style);
}

}  // namespace zorla::records
