/*
 * Reads the sign-in service's initiate and poll answers through the shared client document reader,
 * driven by each answer's record description.
 */
#include "cli/device_auth_replies.hpp"

#include "cli/client_json.hpp"

namespace zorla::cli {

Result<DeviceAuthInitResponse> parse_device_auth_init_response_json(std::string_view text) {
    return read_client_document<DeviceAuthInitResponse>(text);
}

Result<DeviceAuthPollResponse> parse_device_auth_poll_response_json(std::string_view text) {
    return read_client_document<DeviceAuthPollResponse>(text);
}

}  // namespace zorla::cli
