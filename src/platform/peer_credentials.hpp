#pragma once

// Who is at the other end of a TCP connection on this machine.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/listener.hpp"
#include "util/error.hpp"

namespace zorla::platform {

/// For each of `connections` (accepted TCP connections), the user id that
/// owns the socket at its other end, as the kernel's socket diagnostics
/// tell it (NETLINK_SOCK_DIAG, inet): the peer's socket is looked up by the
/// connection's two ends, so only a peer on this machine (and in this
/// network namespace) is found. The look-ups of the whole batch go to the
/// kernel in one message and come back in one read: two system calls
/// however many connections, and no wait. Any thread (each keeps one
/// diagnostics socket of its own, close-on-exec). Errors, each for its own
/// connection: "peer socket not found" when the kernel knows no open TCP
/// socket at the other end (a remote peer, or one whose process has closed
/// its socket already: what is left of it then belongs to nobody); the
/// system error of a step.
std::vector<Result<std::uint32_t>> tcp_peer_uids(std::span<const AcceptedConnection> connections);

}  // namespace zorla::platform
