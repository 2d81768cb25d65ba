#pragma once

// Stopping the local services by asking them to stop: nothing is ever
// ended by force. A service that does not stop when asked is left running
// and the output says so; a record is removed only once its service is
// gone. The web bridge of this state directory is stopped through its
// owned shutdown (the broker token of `ownership-control.json`, a proof
// that it drained, and a wait until its listener refuses connections).

#include <cstdint>
#include <string_view>

#include "cli/command_output.hpp"
#include "state/config.hpp"
#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::cli {

/// `zorla stop`: the web bridge (only for a loopback `openUrl`), the
/// analytics service, then the daemon. Exit status 1 when a service was
/// asked but still runs.
Result<CommandOutput> stop_daemon(const state::StateLayout& layout, const state::ZorlaConfig& settings);

/// `zorla analytics-stop`; never fails.
CommandOutput stop_analytics(const state::StateLayout& layout, std::string_view host, std::uint16_t port);

/// `zorla serve-stop`.
Result<CommandOutput> stop_web_server_verified(const state::StateLayout& layout, std::string_view host,
                                               std::uint16_t port);

}  // namespace zorla::cli
