#pragma once

// A listening TCP socket on 127.0.0.1 for tests: a port held by another
// program, or the listener of a fake peer.

#include <cstdint>

#include "platform/unique_fd.hpp"

namespace zorla::testing {

class LoopbackListener {
public:
    /// Binds `port` (0: one the system chooses) and listens with `backlog`.
    explicit LoopbackListener(std::uint16_t port = 0, int backlog = 1);

    /// The port it listens on; 0 when it could not bind or listen.
    std::uint16_t port() const { return m_port; }
    /// The listening socket (-1 when there is none), for accepting.
    int fd() const { return m_fd.get(); }
    /// Closes the socket now; the port is free again.
    void close();
    /// Hands the socket over to the caller, who closes it.
    int release();

private:
    platform::UniqueFd m_fd;
    std::uint16_t m_port = 0;
};

}  // namespace zorla::testing
