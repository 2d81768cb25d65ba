/*
 * Parses the ownership-control file and the unowned shutdown answer, each through the shared
 * client-document reader.
 */
#include "cli/bridge_control.hpp"

#include "cli/client_json.hpp"

namespace zorla::cli {

Result<BrokerControl> parse_broker_control_json(std::string_view text) {
    return read_client_document<BrokerControl>(text);
}

Result<WebShutdownResponse> parse_web_shutdown_response_json(std::string_view text) {
    return read_client_document<WebShutdownResponse>(text);
}

}  // namespace zorla::cli
