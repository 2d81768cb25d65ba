/*
 * Resolves a host with getaddrinfo, tries each address with a non-blocking connect, then sends and
 * receives on the socket in loops that retry on EINTR and wait for readiness on EAGAIN. A set
 * deadline bounds every wait; otherwise each send or receive wait gets its own `per_wait`, and
 * connecting only the system's limit.
 */
#include "platform/tcp_connection.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "platform/descriptor_wait.hpp"

namespace zorla::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view k_no_addresses = "could not resolve to any addresses";
constexpr std::string_view k_timed_out = "operation timed out";

// The kind of timeout error depends only on whether a deadline was set, not on which wait ran out.
Error timed_out(const TcpWaits& waits) {
    return waits.deadline ? Error::of_kind(ErrorKind::timed_out, std::string(k_timed_out)) : Error::os(ETIMEDOUT);
}

struct AddressListDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// Waits for `socket` to be ready, at most until `until` (none: as long as
// it takes).
Result<void> wait_for(int socket, Readiness readiness, std::optional<Clock::time_point> until, const TcpWaits& waits) {
    // A false answer means `until` passed before the socket became ready.
    Result<bool> ready = wait_until_ready(socket, readiness, until);
    if (!ready) return std::move(ready).error();
    if (!*ready) return timed_out(waits);
    return {};
}

/// When one read or write must have made progress: the exchange's deadline,
/// else one `per_wait` from now.
Clock::time_point progress_deadline(const TcpWaits& waits) {
    // Counted afresh at each wait, so without a deadline a slow peer never times out: with
    // `per_wait` 2000 ms, any number of pauses under 2 s each is accepted.
    return waits.deadline.value_or(Clock::now() + waits.per_wait);
}

// Connects a non-blocking socket to one address; only a deadline limits the
// wait, otherwise the system's own connect limit applies.
Result<void> connect_address(int socket, const addrinfo& address, const TcpWaits& waits) {
    if (::connect(socket, address.ai_addr, address.ai_addrlen) == 0) return {};
    // A non-blocking connect normally answers EINPROGRESS; after EINTR the attempt also goes on in
    // the background, so both are waited for.
    if (errno != EINPROGRESS && errno != EINTR) return Error::os(errno);
    // Writability only says the attempt ended; SO_ERROR then tells whether it succeeded.
    if (Result<void> ready = wait_for(socket, Readiness::writable, waits.deadline, waits); !ready) return ready;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return Error::os(errno);
    if (error != 0) return Error::os(error);
    return {};
}

}  // namespace

Result<UniqueFd> connect_tcp(std::string_view host, std::uint16_t port, const TcpWaits& waits) {
    const std::string name(host);
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The port is given as decimal text, so no service lookup is made.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &raw);
    if (rc != 0) {
        // EAI_SYSTEM carries its cause in errno; the other codes are described by gai_strerror.
        if (rc == EAI_SYSTEM) return Error::os(errno);
        return Error::of_kind(ErrorKind::unreachable, ::gai_strerror(rc));
    }
    // The list is freed on every return below, a successful one included.
    const std::unique_ptr<addrinfo, AddressListDeleter> list(raw);

    std::optional<Error> last;
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        UniqueFd fd(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, entry->ai_protocol));
        if (!fd.valid()) {
            last = Error::os(errno);
            continue;
        }
        Result<void> connected = connect_address(fd.get(), *entry, waits);
        if (connected) return fd;
        // Once the deadline has passed, the remaining addresses are not tried.
        if (waits.deadline && Clock::now() >= *waits.deadline) return timed_out(waits);
        last = std::move(connected).error();
    }
    // Only the error of the last address tried is reported.
    if (last) return std::move(*last);
    return Error::of_kind(ErrorKind::unreachable, std::string(k_no_addresses));
}

Result<void> send_all(int socket, std::string_view bytes, const TcpWaits& waits) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE; a partial send
        // drops what went and loops for the rest.
        const ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::os(errno);
        if (Result<void> ready = wait_for(socket, Readiness::writable, progress_deadline(waits), waits); !ready) {
            return ready;
        }
    }
    return {};
}

Result<std::string> receive_all(int socket, const TcpWaits& waits, std::size_t limit, const Error& over_limit,
                                AnswerComplete complete) {
    std::string answer;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        // Zero means the peer closed the connection: what has arrived is the answer.
        if (n == 0) return answer;
        if (n > 0) {
            answer.append(buffer, static_cast<std::size_t>(n));
            // Completion is checked before the limit, so with `limit` 100 an answer found whole at
            // 150 bytes is still returned.
            if (complete != nullptr && complete(answer)) return answer;
            // Whole chunks of up to 64 KiB are appended before this check, so the answer may
            // exceed `limit` by almost a chunk before failing.
            if (answer.size() > limit) return over_limit;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::os(errno);
        if (Result<void> ready = wait_for(socket, Readiness::readable, progress_deadline(waits), waits); !ready) {
            return std::move(ready).error();
        }
    }
}

}  // namespace zorla::platform
