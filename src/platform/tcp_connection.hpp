#pragma once

// Blocking TCP connections that carry one request and its answer, for the
// clients of this machine's own services: the name lookup, connecting,
// sending the whole request and receiving the answer, each wait limited.
// Every call blocks its thread and keeps no state of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace zorla::platform {

/// How long the waits of one exchange may take.
struct TcpWaits {
    /// How long one read or write may make no progress; it then fails with
    /// the system's ETIMEDOUT. Connecting has no limit of its own but the
    /// system's.
    std::chrono::milliseconds per_wait{};
    /// When set, every wait of the exchange ends there instead, connecting
    /// included, and fails with "operation timed out" (`ErrorKind::timed_out`).
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

/// A connected socket (non-blocking, close-on-exec) to the first address of
/// `host` (a name or an IP literal without brackets) that takes the
/// connection, trying them in the order of the lookup. Errors: the lookup's
/// text, the system error of the last address tried, "could not resolve to
/// any addresses" when the lookup found none, or the deadline's.
Result<UniqueFd> connect_tcp(std::string_view host, std::uint16_t port, const TcpWaits& waits);

/// Sends all of `bytes` on a connected socket; a closed peer is an error,
/// never a signal. Errors: the system's, or a wait's.
Result<void> send_all(int socket, std::string_view bytes, const TcpWaits& waits);

/// Decides from what has arrived so far whether the answer is whole.
using AnswerComplete = bool (*)(std::string_view received);

/// What the peer sends until it closes the connection or `complete` (when
/// given) says the answer is whole. More than `limit` bytes fail with
/// `over_limit`. Errors: the system's, or a wait's.
Result<std::string> receive_all(int socket, const TcpWaits& waits, std::size_t limit, const Error& over_limit,
                                AnswerComplete complete = nullptr);

}  // namespace zorla::platform
