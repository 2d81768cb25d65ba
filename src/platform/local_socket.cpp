/*
 * Makes AF_UNIX stream sockets from a file-system path and moves one message over each connection.
 * `socket_address` and `new_socket` are shared by the listener and the client; the listener is
 * non-blocking, while accepted and connected sockets are blocking. `read_local_message` waits with
 * poll against a single deadline and reads until end-of-stream, and `send_local_message` writes
 * and then half-closes so the peer sees that end.
 */
#include "platform/local_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorla::platform {

namespace {

// Keeps the errno code and names the step that failed, such as "bind <path>".
Error os_error(int code, std::string what) { return Error::os(code).context(std::move(what)); }

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The address starts zeroed, so a path shorter than `sun_path` keeps a terminating null byte
    // after the copy; a path that fills it has no room for one and is refused.
    if (text.empty() || text.size() >= sizeof(address.sun_path)) {
        return Error::message("socket path too long").context(path.string());
    }
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

Result<UniqueFd> new_socket(int flags) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
    if (!fd.valid()) return os_error(errno, "socket");
    return fd;
}

}  // namespace

Result<UniqueFd> listen_local_socket(const std::filesystem::path& path) {
    auto address = socket_address(path);
    if (!address.ok()) return std::move(address).error();
    auto fd = new_socket(SOCK_NONBLOCK);
    if (!fd.ok()) return fd;
    // The folder of the socket is the owner's alone (the caller sees to
    // it), so the moment before the chmod exposes nothing.
    if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
        return os_error(errno, "bind " + path.string());
    }
    // The chmod follows the bind because bind is what creates the socket file.
    if (::chmod(path.c_str(), 0600) != 0) return os_error(errno, "chmod " + path.string());
    if (::listen(fd->get(), 16) != 0) return os_error(errno, "listen " + path.string());
    return fd;
}

Result<UniqueFd> connect_local_socket(const std::filesystem::path& path) {
    auto address = socket_address(path);
    if (!address.ok()) return std::move(address).error();
    auto fd = new_socket(0);
    if (!fd.ok()) return fd;
    while (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
        if (errno == EINTR) continue;
        return os_error(errno, "connect " + path.string());
    }
    return fd;
}

Result<UniqueFd> accept_local_connection(int listener) {
    while (true) {
        // No SOCK_NONBLOCK here, so the connection is blocking even though the listener is not;
        // with nothing waiting, EAGAIN falls through to the error below.
        UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (fd.valid()) return fd;
        // ECONNABORTED means a peer left before it was taken, so the loop tries the next one.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return os_error(errno, "accept");
    }
}

Result<uid_t> local_peer_uid(int connection) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return os_error(errno, "peer credentials");
    }
    return credentials.uid;
}

Result<std::string> read_local_message(int connection, std::size_t limit, std::chrono::milliseconds timeout) {
    // One deadline covers the whole read, so each poll waits only for what is left: with a 5000 ms
    // timeout and 3200 ms already gone, it waits at most 1800 ms.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string message;
    char buffer[4096];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Error::message("timed out");
        pollfd ready{connection, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0) {
            if (errno == EINTR) continue;
            return os_error(errno, "poll");
        }
        if (polled == 0) return Error::message("timed out");
        const ssize_t n = ::read(connection, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return os_error(errno, "read");
        }
        // A read of zero bytes means the peer ended its side, so the message is complete.
        if (n == 0) return message;
        // The check comes before the append, so the buffer never grows past `limit`: with 63000
        // bytes held and a limit of 65536, a further 4096 bytes fails.
        if (message.size() + static_cast<std::size_t>(n) > limit) return Error::message("message too long");
        message.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<void> send_local_message(int connection, std::string_view bytes) {
    if (!write_all(connection, bytes)) return os_error(errno, "write");
    if (::shutdown(connection, SHUT_WR) != 0) return os_error(errno, "shutdown");
    return {};
}

}  // namespace zorla::platform
