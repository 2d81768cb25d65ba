/*
 * Asks the daemon for an update check with one POST to the update-check path at the configured
 * host and port, decodes the answer as an update snapshot, and formats a snapshot as one summary
 * line.
 */
#include "desktop/bootstrap/update_check.hpp"

#include "api/loopback_client.hpp"

namespace zorla::desktop::bootstrap {

Result<install::UpdateSnapshot> request_update_check(const state::ZorlaConfig& daemon) {
    api::LoopbackRequest request;
    request.host = daemon.host;
    request.port = daemon.port;
    request.method = "POST";
    request.path = k_update_check_path;
    return api::send_loopback_request_as<install::UpdateSnapshot>(request);
}

std::string update_summary_line(const install::UpdateSnapshot& snapshot) {
    // An absent latest allowed version prints as "unknown".
    return "Update checked: current " + snapshot.current_version + ", latest " +
           snapshot.latest_allowed_version.value_or("unknown") + ", available " +
           (snapshot.update_available ? "true" : "false") + "\n";
}

}  // namespace zorla::desktop::bootstrap
