#pragma once

// The machine's IPv4 TCP sockets as /proc/net/tcp lists them, for tests
// that check what a service left behind on a port.

#include <cstdint>

namespace zorla::testing {

/// Whether a socket listens on 127.0.0.1:`port`.
bool listening_on_loopback(std::uint16_t port);

/// Whether a connection on local port `port` (any address) waits in
/// TIME_WAIT.
bool time_wait_on(std::uint16_t port);

}  // namespace zorla::testing
