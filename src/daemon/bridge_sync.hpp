#pragma once

// PUT and POST /channels hand the channels state to the web bridge, which
// stores it; the daemon never writes `channels.json` itself.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/context/service_context.hpp"
#include "records/channels.hpp"
#include "state/ownership.hpp"
#include "util/error.hpp"

namespace zorla::daemon {

/// How long the whole bridge request (connect, send, first answer) may take.
inline constexpr std::chrono::seconds k_bridge_sync_timeout{5};

/// The bridge's path for the channels state.
inline constexpr std::string_view k_bridge_channels_sync_path = "/api/channels/sync";

/// Posts `state` to the bridge named by `web-server.json` of the service's
/// state root and gives the HTTP status the bridge answered, whatever it
/// is. Before and after the request `ownership` must still be current
/// (`ownership_context_unchanged`) and, before, allowed to write. Errors:
/// "Zorla bridge is unavailable" (no record), the record reader's error,
/// the URL parser's error, "invalid local bridge origin" (not plain http to
/// 127.0.0.1, localhost or [::1], or with user information), "Zorla context
/// changed", or the error of `api::post_loopback_json`. Blocks the calling
/// thread for up to `timeout` on the network.
Result<std::uint16_t> sync_channels_with_bridge(const ServiceContext& context, const state::OwnershipContext& ownership,
                                                const records::ChannelsState& state,
                                                std::chrono::milliseconds timeout = k_bridge_sync_timeout);

}  // namespace zorla::daemon
