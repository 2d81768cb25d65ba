/*
 * Fills a reused batch with the connections waiting on a listener. Each connection is counted by
 * the limits as it is accepted, and all peer users are looked up once at the end.
 */
#include "http/accept_batch.hpp"

#include <utility>

namespace zorla::http {

void take_waiting_connections(asio::ip::tcp::acceptor& listener, const asio::ip::tcp::endpoint& bound,
                              ConnectionLimits& limits, const std::function<void()>& wake, AcceptBatch& batch) {
    batch.connections.clear();
    batch.slots.clear();
    batch.peers.clear();
    batch.more = true;
    batch.failure.reset();
    // A full batch or an empty backlog ends the batch with `more` still true. A refusal by the
    // limits or an accept error clears it.
    while (batch.connections.size() < platform::k_accept_batch) {
        if (!limits.make_room(wake)) {
            batch.more = false;
            break;
        }
        auto accepted = platform::accept_waiting(listener, bound);
        if (!accepted.ok()) {
            batch.failure = std::move(accepted).error();
            batch.more = false;
            break;
        }
        if (!*accepted) break;
        batch.connections.push_back(std::move(**accepted));
        batch.slots.push_back(limits.taken());
    }
    batch.peers = peer_users(batch.connections);
}

}  // namespace zorla::http
