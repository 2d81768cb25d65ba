/*
 * Builds abstract-namespace addresses and wraps the socket calls made on them. listen_abstract and
 * connect_abstract both start from abstract_address and new_stream_socket, and
 * adopt_abstract_listener checks a handed-down descriptor against the same address. accept_client,
 * send_all and receive_exact retry on EINTR, so callers see only real failures. Names are checked
 * in abstract_address before any socket is made, so a bad name fails with EINVAL and nothing is
 * left open.
 */
#include "platform/job_socket.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace zorla::platform {

namespace {

/// The address of an abstract name and its exact length: the name is not
/// NUL-terminated, so the length says where it ends.
bool abstract_address(std::string_view name, sockaddr_un& address, socklen_t& length) {
    // sun_path has room for k_abstract_name_limit bytes after the leading NUL, so a name of
    // exactly that length fills it and a longer one is refused.
    if (name.empty() || name.size() > k_abstract_name_limit || name.find('\0') != std::string_view::npos) {
        return false;
    }
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The leading NUL puts the name in the abstract namespace rather than the file system.
    address.sun_path[0] = '\0';
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // The length counts the family field, the leading NUL and the name, with no terminator. For
    // "job" it is offsetof(sun_path) + 1 + 3. The kernel takes the name as exactly these bytes.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return true;
}

Result<UniqueFd> new_stream_socket() {
    // SOCK_CLOEXEC is set at creation, so a child that execs right after never inherits the
    // descriptor.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return Error::os(errno);
    return fd;
}

}  // namespace

Result<UniqueFd> listen_abstract(std::string_view name, int backlog) {
    sockaddr_un address;
    socklen_t length = 0;
    if (!abstract_address(name, address, length)) return Error::os(EINVAL);
    Result<UniqueFd> socket = new_stream_socket();
    // A failed socket result is passed on as it is; on the bind and listen failures below, the
    // UniqueFd closes the socket when it leaves scope.
    if (!socket) return socket;
    if (::bind(socket->get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return Error::os(errno);
    if (::listen(socket->get(), backlog) != 0) return Error::os(errno);
    return socket;
}

Result<UniqueFd> adopt_abstract_listener(int fd, std::string_view name) {
    sockaddr_un expected;
    socklen_t expected_length = 0;
    if (!abstract_address(name, expected, expected_length)) return Error::os(EINVAL);
    // F_GETFD fails only for a descriptor that is not open, so this gives EBADF before any socket
    // query is made.
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) return Error::os(EBADF);

    const auto option = [fd](int which) {
        int value = 0;
        socklen_t length = sizeof value;
        // A failed query gives -1, which matches none of the expected values, so it can never pass
        // the checks below.
        return ::getsockopt(fd, SOL_SOCKET, which, &value, &length) == 0 ? value : -1;
    };
    // SO_ACCEPTCONN is 1 only for a socket on which listen was called.
    if (option(SO_DOMAIN) != AF_UNIX || option(SO_TYPE) != SOCK_STREAM || option(SO_ACCEPTCONN) != 1) {
        return Error::os(EINVAL);
    }
    sockaddr_un bound{};
    socklen_t bound_length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) return Error::os(errno);
    // Comparing the length first and then every address byte rules out a file path and any longer
    // name that shares this prefix.
    if (bound_length != expected_length || std::memcmp(&bound, &expected, expected_length) != 0) {
        return Error::os(EINVAL);
    }
    // The descriptor's flags change only after every check passed, so a refused descriptor is
    // untouched; from here the returned UniqueFd owns it.
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return Error::os(errno);
    return UniqueFd(fd);
}

Result<UniqueFd> connect_abstract(std::string_view name) {
    sockaddr_un address;
    socklen_t length = 0;
    if (!abstract_address(name, address, length)) return Error::os(EINVAL);
    Result<UniqueFd> socket = new_stream_socket();
    if (!socket) return socket;
    while (::connect(socket->get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        if (errno != EINTR) return Error::os(errno);
    }
    return socket;
}

Result<UniqueFd> accept_client(int listener) {
    for (;;) {
        UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (fd.valid()) return fd;
        // ECONNABORTED means a client gave up before it was taken, so the next waiting client is
        // tried instead of failing.
        if (errno != EINTR && errno != ECONNABORTED) return Error::os(errno);
    }
}

Result<PeerCredentials> peer_credentials(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // SO_PEERCRED gives the credentials recorded when the connection was made, not the peer's
    // current ones.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return Error::os(errno);
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

Result<void> send_all(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
        // A short send only shortens what is left, and the loop sends the rest.
        const ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::os(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> receive_exact(int socket, void* buffer, std::size_t size) {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(socket, bytes + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::os(errno);
        }
        // recv gives 0 at the peer's end of stream; the bytes read so far stay in the buffer, but
        // the caller only sees the failure.
        if (n == 0) return Error::message("failed to fill whole buffer");
        got += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> set_receive_timeout(int socket, std::uint32_t milliseconds) {
    timeval timeout{};
    // Splits the milliseconds into a timeval: 1500 gives 1 s and 500000 µs. A value of 0 turns the
    // time-out off. A read that times out fails with EAGAIN, which receive_exact passes on as an
    // error.
    timeout.tv_sec = static_cast<time_t>(milliseconds / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return Error::os(errno);
    return {};
}

}  // namespace zorla::platform
