#include "support/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace zorla::testing {

LoopbackListener::LoopbackListener(std::uint16_t port, int backlog)
    : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    const int fd = m_fd.get();
    // When port 0 is asked for, the system picks one, and getsockname reads that chosen port back
    // into the same address.
    if (!m_fd.valid() || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close();
        return;
    }
    m_port = ntohs(address.sin_port);
}

void LoopbackListener::close() {
    m_fd.reset();
    m_port = 0;
}

// Clears the port first, so the holder no longer reports a listener it does not own.
int LoopbackListener::release() {
    m_port = 0;
    return m_fd.release();
}

}  // namespace zorla::testing
