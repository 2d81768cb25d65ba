/*
 * Blocking socket helpers for tests. connect_to builds an IPv4 or IPv6 address from a literal and
 * connects. send_and_receive writes a request, then reads until close or deadline; http_exchange
 * and SilentConnection::finish both build on it. SilentConnection holds one descriptor open, so a
 * test can feed a request in parts and watch for replies or a close through read_while.
 * http_exchange_as_user runs an exchange in a forked child under another identity and carries the
 * result back through a pipe.
 */
#include "support/http_client.hpp"

#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <grp.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zorla::testing {

namespace {

/// A blocking, close-on-exec socket connected to host:port, or -1.
int connect_to(const std::string& host, std::uint16_t port) {
    sockaddr_storage address{};
    socklen_t length = 0;
    int family = AF_INET;
    // A colon marks an IPv6 literal; inet_pton takes no names, so "localhost" gives -1.
    if (host.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return -1;
        length = sizeof(sockaddr_in6);
        family = AF_INET6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return -1;
        length = sizeof(sockaddr_in);
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

namespace {

/// Sends `request` on `fd`, optionally closes the sending side, and reads
/// until the peer closes, resets the connection or the timeout passes;
/// closes `fd`.
void send_and_receive(int fd, std::string_view request, const ExchangeOptions& options, Exchange& exchange) {
    std::string_view rest = request;
    while (!rest.empty()) {
        const ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            // EINTR retries the same bytes; any other error stops sending, but the read below
            // still runs.
            if (errno == EINTR) continue;
            break;  // the peer closed or reset: read what it said, if anything
        }
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    // SHUT_WR signals the end of the stream to the server while the read side stays open.
    if (options.half_close) ::shutdown(fd, SHUT_WR);

    // One deadline covers the whole read, not each recv: with 15000 ms and 10 s already spent,
    // poll waits at most 5000 ms.
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    char buffer[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Less than 1 ms left truncates to 0 and counts as a timeout.
        if (left.count() <= 0) {
            exchange.timed_out = true;
            break;
        }
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) {
            // timed_out is set only when poll hit its limit; a poll error ends the read without
            // it.
            exchange.timed_out = polled == 0;
            break;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero is an orderly close and negative a reset or error; both end the read without
        // timed_out.
        if (n <= 0) break;  // closed, or reset
        exchange.received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
}

}  // namespace

Exchange http_exchange(std::uint16_t port, std::string_view request, const ExchangeOptions& options) {
    Exchange exchange;
    const int fd = connect_to(options.host, port);
    // connected stays false and received empty when the host is not a literal or the connection
    // fails.
    if (fd < 0) return exchange;
    exchange.connected = true;
    send_and_receive(fd, request, options, exchange);
    return exchange;
}

Exchange SilentConnection::finish(std::string_view request, const ExchangeOptions& options) {
    Exchange exchange;
    if (m_fd < 0) return exchange;
    exchange.connected = true;
    // std::exchange clears m_fd before send_and_receive closes the descriptor, so the destructor
    // does not close it again.
    send_and_receive(std::exchange(m_fd, -1), request, options, exchange);
    return exchange;
}

SilentConnection::SilentConnection(std::uint16_t port, const std::string& host) : m_fd(connect_to(host, port)) {}

// Without a connection m_fd is -1, so ::send fails and this returns false.
bool SilentConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

namespace {

/// Reads from `fd` into `received` until `done` holds, the peer closes or
/// resets, or the deadline passes; whether the peer closed.
template <class Done>
bool read_while(int fd, std::string& received, std::chrono::milliseconds timeout, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    // done is checked before each read: an empty ending holds at once, and nothing is read.
    while (!done()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The deadline returns false, so only a seen close or reset yields true.
        if (left.count() <= 0) return false;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
}

}  // namespace

std::string SilentConnection::read_until(std::string_view ending, std::chrono::milliseconds timeout) {
    std::string received;
    if (m_fd < 0) return received;
    read_while(m_fd, received, timeout, [&] { return received.ends_with(ending); });
    return received;
}

std::optional<std::string> SilentConnection::wait_for_close(std::chrono::milliseconds timeout) {
    std::string received;
    // done never holds, so only a close returns data; a timeout gives nullopt even when bytes
    // arrived.
    if (m_fd < 0 || !read_while(m_fd, received, timeout, [] { return false; })) return std::nullopt;
    return received;
}

std::vector<std::unique_ptr<SilentConnection>> hold_idle_connections(std::uint16_t port, std::size_t count) {
    std::vector<std::unique_ptr<SilentConnection>> held;
    held.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto connection = std::make_unique<SilentConnection>(port);
        // Stops at the first failed connection and returns the ones already held.
        if (!connection->connected()) break;
        // Odd indices send a head without its blank line: count 4 leaves connections 1 and 3
        // mid-head, and 0 and 2 silent.
        if (i % 2 == 1) connection->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        held.push_back(std::move(connection));
    }
    return held;
}

Exchange http_exchange_as_user(std::uint32_t uid, std::uint16_t port, std::string_view request,
                               const ExchangeOptions& options) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        // The group id is taken equal to the uid.
        const gid_t gid = static_cast<gid_t>(uid);
        // Groups and gid are dropped before setuid, which would otherwise remove the privilege to
        // change them. Exit status 3 marks a failed drop.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0) ::_exit(3);
        const Exchange exchange = http_exchange(port, request, options);
        // Two flag characters come before the received bytes: "c-HTTP/1.1 200 ..." means connected
        // and not timed out.
        const std::string report = std::string(exchange.connected ? "c" : "-") + (exchange.timed_out ? "t" : "-") +
                                   exchange.received;
        std::string_view rest = report;
        while (!rest.empty()) {
            const ssize_t n = ::write(ends[1], rest.data(), rest.size());
            if (n <= 0) ::_exit(4);
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    // The parent closed its write end just before, so read returns 0 once the child has exited and
    // the loop ends.
    std::string report;
    char buffer[65536];
    for (;;) {
        // If fork failed, child is -1 and no read is made.
        const ssize_t n = child > 0 ? ::read(ends[0], buffer, sizeof buffer) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    Exchange exchange;
    // No child, an abnormal exit, a nonzero status or a report shorter than the two flags gives a
    // default Exchange.
    if (child <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.size() < 2) return exchange;
    exchange.connected = report[0] == 'c';
    exchange.timed_out = report[1] == 't';
    exchange.received = report.substr(2);
    return exchange;
}

bool allow_open_files(std::uint64_t needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= needed) return true;
    // Only the soft limit moves: soft 1024, hard 4096 and needed 2000 set the soft limit to 2000.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) return false;
    limit.rlim_cur = needed;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

SilentConnection::~SilentConnection() {
    if (m_fd >= 0) ::close(m_fd);
}

std::uint16_t released_loopback_port() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding port 0 without listen lets the kernel assign a port, and getsockname reads it back.
    const bool bound = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (probe >= 0) ::close(probe);
    // 0 when socket, bind or getsockname failed.
    return bound ? ntohs(address.sin_port) : 0;
}

HttpAnswer parse_http_answer(const std::string& received) {
    HttpAnswer answer;
    // 12 bytes is the shortest start "HTTP/1.x NNN" that holds a status code.
    if (received.size() < 12 || !received.starts_with("HTTP/1.")) return answer;
    // The status sits at offsets 9 to 11: "HTTP/1.1 404 Not Found" gives 404.
    answer.status = std::stoi(received.substr(9, 3));
    const auto end = received.find("\r\n\r\n");
    // Without a blank line the head is the whole input and the body stays empty.
    answer.head = received.substr(0, end);
    if (end != std::string::npos) answer.body = received.substr(end + 4);
    return answer;
}

HttpAnswer send_request(std::uint16_t port, const std::string& method, const std::string& path,
                        const std::vector<std::string>& headers, const std::string& body) {
    std::string raw = method + " " + path + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& header : headers) {
        // The first five characters are compared case-insensitively, so "HOST: x" also counts as a
        // Host header.
        if (header.size() >= 5 && ::strncasecmp(header.c_str(), "host:", 5) == 0) has_host = true;
        raw += header + "\r\n";
    }
    if (!has_host) raw += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return parse_http_answer(http_exchange(port, raw).received);
}

}  // namespace zorla::testing
