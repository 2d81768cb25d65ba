#include "cli/client_json.hpp"

namespace zorla::cli {

Result<json::Value> parse_json_value(std::string_view text) { return read_client_document<json::Value>(text); }

}  // namespace zorla::cli
