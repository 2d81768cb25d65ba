#pragma once

// What one wake-up of a local service's accept loop takes: the connections
// waiting in the backlog, each counted by the service's connection limits,
// with the users of their peers asked of the kernel at once.

#include <functional>
#include <optional>
#include <vector>

#include <asio.hpp>

#include "http/caller_checks.hpp"
#include "http/connection_limits.hpp"
#include "platform/listener.hpp"
#include "util/error.hpp"

namespace zorla::http {

/// The connections of one wake-up, in the order they were taken; the three
/// lists go together.
struct AcceptBatch {
    std::vector<platform::AcceptedConnection> connections;
    std::vector<ConnectionSlot> slots;
    std::vector<PeerUser> peers;
    /// Whether the accept loop may go on at once: false after a failed
    /// accept (`failure`, for the caller to report) and at the cap (the
    /// limits then call `wake` once there is room).
    bool more = true;
    std::optional<Error> failure;
};

/// Takes the connections waiting on `listener` (bound to `bound`), up to
/// `platform::k_accept_batch`, each only while `limits` have room, then
/// asks for their peers' users in one look-up (`peer_users`). `batch` is
/// emptied first: the caller keeps it from one wake-up to the next to
/// spare the allocations. Call it on the accept loop's own thread.
void take_waiting_connections(asio::ip::tcp::acceptor& listener, const asio::ip::tcp::endpoint& bound,
                              ConnectionLimits& limits, const std::function<void()>& wake, AcceptBatch& batch);

}  // namespace zorla::http
