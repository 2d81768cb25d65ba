#pragma once

// Loopback TCP listeners of the local services: the socket address texts,
// binding, and accepting connections that never leak into children.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace zorla::platform {

/// "<IPv4>:<port>" or "[<IPv6>]:<port>".
std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint);

/// A socket address literal: an IPv4 address or a bracketed IPv6 address,
/// then ':' and a decimal port from 0 to 65535. No name is resolved.
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

/// Whether a listener sets SO_REUSEADDR: on Linux it lets a restarted
/// service bind a port whose old connections still wait in TIME_WAIT, and
/// never lets two listeners share a port.
enum class AddressReuse { no, yes };

/// Makes a close-on-exec, non-blocking socket, binds it to `endpoint`,
/// listens, and hands it to `listener`. Errors are the bare system errors
/// (the caller names the address).
Result<void> bind_listener(asio::ip::tcp::acceptor& listener, const asio::ip::tcp::endpoint& endpoint,
                           AddressReuse reuse);

/// A trial listener: resolves `host` by name and, for each address in
/// turn, opens a TCP listener with SO_REUSEADDR on it and `port` (0: the
/// system chooses) until one succeeds; gives that listener's local port and
/// closes it at once. The port may be taken by another program right after.
/// Errors: the lookup's error, or the bare system error of the last address
/// tried.
Result<std::uint16_t> trial_listen(std::string_view host, std::uint16_t port);

/// The most connections an accept loop takes per wake-up before it lets
/// its event loop run other work.
inline constexpr std::size_t k_accept_batch = 64;

/// The pause after a failed accept before the next one: a failure that
/// lasts (out of descriptors) must not keep a service spinning.
inline constexpr std::chrono::milliseconds k_accept_retry_pause{100};

/// A connection taken off a listener, not yet tied to an event loop.
struct AcceptedConnection {
    UniqueFd socket;
    /// This machine's end of the connection and the peer's.
    asio::ip::tcp::endpoint local;
    asio::ip::tcp::endpoint peer;
};

/// Takes one waiting connection off `listener`, which was bound to `bound`,
/// as a close-on-exec, non-blocking descriptor with its two ends (the local
/// one is `bound` itself unless that is the unspecified address): nothing
/// when none is waiting (or the call was interrupted), else the connection
/// or the system error. Any thread.
Result<std::optional<AcceptedConnection>> accept_waiting(asio::ip::tcp::acceptor& listener,
                                                         const asio::ip::tcp::endpoint& bound);

/// What has arrived on the connection, read without waiting: the byte
/// count (0 once the peer has closed its sending side), nothing when no
/// byte is waiting, or the system error.
Result<std::optional<std::size_t>> receive_waiting(const AcceptedConnection& connection, std::span<char> buffer);

/// Sends as much of `bytes` as the connection takes without waiting (a
/// closed peer is an error, never a signal): the count sent, which may be
/// fewer than given, or the system error.
Result<std::size_t> send_without_waiting(const AcceptedConnection& connection, std::string_view bytes);

/// Shuts down the connection's sending side: the peer reads the end.
Result<void> shut_down_sending(const AcceptedConnection& connection);

/// The connection as a socket on `executor` (registered with its loop:
/// call it on that loop's thread to keep the others out of it).
Result<asio::ip::tcp::socket> adopt_connection(AcceptedConnection connection, const asio::any_io_executor& executor);

}  // namespace zorla::platform
