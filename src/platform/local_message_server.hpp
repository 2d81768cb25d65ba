#pragma once

// A local socket that takes one short message per connection from peers of
// this user, on a thread of its own: every connection is read on its own,
// so a slow or silent peer holds up neither the program's other work nor
// any other peer. Each connection may send at most a set number of bytes
// within a set time, and at most a set number of connections are held at
// once (a new one closes the oldest still unread).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace zorla::platform {

struct LocalMessageLimits {
    /// Bytes one connection may send.
    std::size_t message_bytes = 64 * 1024;
    /// Time one connection has, from its accept, to send its message and
    /// end its side.
    std::chrono::milliseconds per_connection{5000};
    /// Connections being read at once; at least one.
    std::size_t held_connections = 16;
};

class LocalMessageServer {
public:
    /// Takes one whole message; the text it gives (if any) is written back
    /// before the connection is closed. Called on the server's thread.
    using OnMessage = std::function<std::optional<std::string>(std::string message)>;
    /// A connection was closed without a message: "the peer is not this
    /// user", "timed out", "message too long", "closed for a newer
    /// connection", or the system's error. Called on the server's thread.
    using OnDropped = std::function<void(const Error& why)>;

    /// Serves `listener` (a non-blocking listening socket, as
    /// `listen_local_socket` makes it) until the server is destroyed. Error:
    /// the server's thread or its wake-up pipe cannot be made.
    static Result<std::unique_ptr<LocalMessageServer>> start(UniqueFd listener, LocalMessageLimits limits,
                                                             OnMessage on_message, OnDropped on_dropped);

    /// Stops the thread and waits for it (an answer being handed over is
    /// finished first); connections still held are closed unanswered.
    ~LocalMessageServer();
    LocalMessageServer(const LocalMessageServer&) = delete;
    LocalMessageServer& operator=(const LocalMessageServer&) = delete;

private:
    struct State;
    explicit LocalMessageServer(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}  // namespace zorla::platform
