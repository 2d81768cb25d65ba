#include "install/update_check.hpp"

#include "state/layout.hpp"

namespace zorla::install {

// Temporary stand-in until the check lands: every check reports the
// release service unavailable.
UpdateCheckOutcome check_for_updates(std::string_view) {
    return DiscoveryError{"zorla-api", "", unavailable_error()};
}

UpdateSnapshot make_update_snapshot(std::string checked_at, const state::ZorlaConfig& config,
                                    std::string_view device_id, const UpdateCheckOutcome&) {
    UpdateSnapshot snapshot;
    snapshot.checked_at = std::move(checked_at);
    snapshot.channel = config.update_channel;
    snapshot.client_type = "zorla";
    snapshot.surface = "zorla-daemon";
    snapshot.device_id = std::string(device_id);
    snapshot.current_version = "0.1.26";
    snapshot.source = "zorla-api";
    snapshot.error = std::string(k_unavailable_message);
    return snapshot;
}

UpdateSnapshot run_update_check(const state::ZorlaConfig& config, std::string_view device_id) {
    std::string checked_at = state::now_unix_ms_text();
    const UpdateCheckOutcome outcome = check_for_updates(config.update_channel);
    return make_update_snapshot(std::move(checked_at), config, device_id, outcome);
}

}  // namespace zorla::install
