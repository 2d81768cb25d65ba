/*
 * Converts socket address texts to asio endpoints and back, and does the TCP work with raw system
 * calls so that every descriptor is close-on-exec from its creation. bind_listener creates the
 * listening socket and hands it to an asio acceptor. accept_waiting takes connections off it
 * without blocking, and receive_waiting, send_without_waiting and shut_down_sending act on the raw
 * descriptor. adopt_connection finally moves a connection into an asio socket on an event loop.
 * trial_listen reuses bind_listener to learn which port a bind would get.
 */
#include "platform/listener.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/error_code.hpp"
#include "platform/unique_fd.hpp"

namespace zorla::platform {

namespace {

using asio::ip::tcp;

// The backlog of every listener that bind_listener makes.
constexpr int k_listen_backlog = 128;

}  // namespace

std::string socket_address_text(const tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    const std::string port = std::to_string(endpoint.port());
    // IPv6 addresses are bracketed so the port's colon cannot be read as part of the address: ::1
    // with port 80 gives "[::1]:80".
    return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
    std::string_view address_text;
    std::string_view port_text;
    const bool bracketed = !text.empty() && text.front() == '[';
    if (bracketed) {
        const auto close = text.find(']');
        // A bracketed text needs "]:" right after the address: "[::1]:80" passes, "[::1]" and
        // "[::1]80" do not.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        address_text = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        // Without brackets the first colon splits address from port, so a bare IPv6 text such as
        // "::1:80" leaves an empty address that the IPv4 parse rejects.
        const auto colon = text.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        address_text = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    std::uint16_t port = 0;
    const auto parsed = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || parsed.ec != std::errc() || parsed.ptr != port_text.data() + port_text.size()) {
        return std::nullopt;
    }
    const std::string address(address_text);
    if (bracketed) {
        asio::ip::address_v6::bytes_type bytes{};
        // inet_pton accepts only numeric literals, so no name lookup can happen. A bracketed text
        // must hold IPv6 and an unbracketed one IPv4.
        if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) return std::nullopt;
        return tcp::endpoint(asio::ip::address_v6(bytes), port);
    }
    asio::ip::address_v4::bytes_type bytes{};
    if (::inet_pton(AF_INET, address.c_str(), bytes.data()) != 1) return std::nullopt;
    return tcp::endpoint(asio::ip::address_v4(bytes), port);
}

Result<void> bind_listener(tcp::acceptor& listener, const tcp::endpoint& endpoint, AddressReuse reuse) {
    // Made here rather than by the acceptor, so that the socket is
    // close-on-exec from its first moment.
    UniqueFd fd(::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd.valid()) return Error::os(errno);
    const int on = 1;
    // The option is set before bind, which is where it affects what bind allows.
    if (reuse == AddressReuse::yes && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return Error::os(errno);
    }
    if (::bind(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
        ::listen(fd.get(), k_listen_backlog) != 0) {
        return Error::os(errno);
    }
    std::error_code code;
    // If assign fails, the acceptor has not taken the descriptor and fd still closes it. On
    // success, release hands ownership to the acceptor so the descriptor is not closed twice.
    listener.assign(endpoint.protocol(), fd.get(), code);
    if (code) return error_from_code(code);
    fd.release();
    return {};
}

Result<std::uint16_t> trial_listen(std::string_view host, std::uint16_t port) {
    asio::io_context context;
    tcp::resolver resolver(context);
    std::error_code code;
    // numeric_service makes the port text count as a number, never as a service name; the host may
    // still be a name.
    const auto addresses = resolver.resolve(std::string(host), std::to_string(port), tcp::resolver::numeric_service,
                                            code);
    if (code) return error_from_code(code);
    // This stays the answer when the lookup gives no address at all. Each failed bind replaces it,
    // so the last address's error is what is returned.
    Result<std::uint16_t> outcome = Error::message("could not resolve to any addresses");
    for (const auto& entry : addresses) {
        tcp::acceptor listener(context);
        if (auto bound = bind_listener(listener, entry.endpoint(), AddressReuse::yes); !bound) {
            outcome = std::move(bound).error();
            continue;
        }
        // The port is read from the bound socket because port 0 lets the system choose it; the
        // acceptor closes when it leaves scope.
        const tcp::endpoint local = listener.local_endpoint(code);
        if (code) return error_from_code(code);
        return local.port();
    }
    return outcome;
}

namespace {

tcp::endpoint endpoint_of(const sockaddr_storage& address, socklen_t length) {
    tcp::endpoint endpoint;
    // Copies no more than the endpoint can hold and sizes it to the length the kernel reported, so
    // an IPv4 peer becomes an IPv4 endpoint.
    std::memcpy(endpoint.data(), &address, std::min<std::size_t>(length, endpoint.capacity()));
    endpoint.resize(std::min<std::size_t>(length, endpoint.capacity()));
    return endpoint;
}

}  // namespace

Result<std::optional<AcceptedConnection>> accept_waiting(tcp::acceptor& listener, const tcp::endpoint& bound) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    UniqueFd fd(::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_length,
                          SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) {
        const int error = errno;
        // No connection waiting, or an interrupting signal, gives the empty answer rather than an
        // error.
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return std::optional<AcceptedConnection>();
        return Error::os(error);
    }
    AcceptedConnection connection{std::move(fd), bound, endpoint_of(peer, peer_length)};
    // Only a listener on every address has connections to addresses other
    // than its own.
    if (bound.address().is_unspecified()) {
        sockaddr_storage local{};
        socklen_t local_length = sizeof local;
        // getsockname gives the address that the peer actually reached.
        if (::getsockname(connection.socket.get(), reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
            return Error::os(errno);
        }
        connection.local = endpoint_of(local, local_length);
    }
    return std::optional<AcceptedConnection>(std::move(connection));
}

Result<std::optional<std::size_t>> receive_waiting(const AcceptedConnection& connection, std::span<char> buffer) {
    for (;;) {
        const ssize_t count = ::recv(connection.socket.get(), buffer.data(), buffer.size(), 0);
        // A count of 0 is the peer's end of stream, which is distinct from the empty answer for no
        // data yet.
        if (count >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(count));
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return std::optional<std::size_t>();
        return Error::os(error);
    }
}

Result<std::size_t> send_without_waiting(const AcceptedConnection& connection, std::string_view bytes) {
    for (;;) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error rather than SIGPIPE.
        const ssize_t count = ::send(connection.socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count >= 0) return static_cast<std::size_t>(count);
        const int error = errno;
        if (error == EINTR) continue;
        // A full send buffer counts as 0 bytes sent, so the caller keeps all of `bytes` to try
        // again.
        if (error == EAGAIN || error == EWOULDBLOCK) return std::size_t{0};
        return Error::os(error);
    }
}

Result<void> shut_down_sending(const AcceptedConnection& connection) {
    if (::shutdown(connection.socket.get(), SHUT_WR) != 0) return Error::os(errno);
    return {};
}

Result<tcp::socket> adopt_connection(AcceptedConnection connection, const asio::any_io_executor& executor) {
    tcp::socket stream(executor);
    std::error_code code;
    // The protocol is taken from the local end. Ownership moves to the asio socket only once
    // assign succeeds; before that, UniqueFd still closes the descriptor on failure.
    stream.assign(connection.local.protocol(), connection.socket.get(), code);
    if (code) return error_from_code(code);
    connection.socket.release();
    return stream;
}

}  // namespace zorla::platform
