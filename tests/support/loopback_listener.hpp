#pragma once

// A listening TCP socket on 127.0.0.1 for tests: a port held by another
// program, or the listener of a fake peer.

#include <cstdint>

namespace zorla::testing {

class LoopbackListener {
public:
    /// Binds `port` (0: one the system chooses) and listens with `backlog`.
    explicit LoopbackListener(std::uint16_t port = 0, int backlog = 1);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    /// The port it listens on; 0 when it could not bind or listen.
    std::uint16_t port() const { return m_port; }
    /// The listening socket (-1 when there is none), for accepting.
    int fd() const { return m_fd; }
    /// Closes the socket now; the port is free again.
    void close();
    /// Hands the socket over to the caller, who closes it.
    int release();

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

}  // namespace zorla::testing
