/*
 * Sends one HTTP/1.1 request over TCP and returns the body of a 2xx answer. When the request
 * carries a context header, the host must first pass the loopback check and the context the token
 * check. connect_to blocks until one of the resolved addresses accepts; the socket is then made
 * non-blocking, so send_all and receive_all wait in poll with a time-out per wait. The answer is
 * read until the peer closes, capped at k_loopback_answer_limit, and must be UTF-8 with a 2xx
 * status line before the text after its header block is returned.
 */
#include "api/loopback_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/job_socket.hpp"
#include "util/text.hpp"

namespace zorla::api {

namespace {

constexpr std::string_view k_not_loopback = "Private Zorla requests require a loopback address";
constexpr std::string_view k_invalid_context = "Invalid Zorla context generation";
constexpr std::string_view k_no_addresses = "could not resolve to any addresses";
constexpr std::string_view k_not_utf8 = "stream did not contain valid UTF-8";
constexpr std::string_view k_invalid_response = "invalid HTTP response";

std::string too_large_text() {
    return "HTTP response exceeds " + std::to_string(k_loopback_answer_limit) + " bytes";
}

using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

// Lets unique_ptr free the getaddrinfo list on every return path of connect_to.
struct AddressListDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// A blocking connect interrupted by a signal goes on in the background;
// wait for it to finish and take its outcome.
int finish_interrupted_connect(int fd) {
    // poll waits without a time-out, since the socket is still blocking and the connect has no
    // deadline; EINTR only restarts the wait.
    pollfd entry{fd, POLLOUT, 0};
    int rc;
    do {
        rc = ::poll(&entry, 1, -1);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return errno;
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the connect's outcome: 0 on success, otherwise the errno value it failed
    // with.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

Result<UniqueFd> connect_to(const LoopbackRequest& request) {
    const std::string host(request.host);
    const std::string service = std::to_string(request.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The service is the decimal port, so AI_NUMERICSERV skips a service-name lookup; AF_UNSPEC
    // lets a name yield both IPv4 and IPv6 addresses.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
    if (rc != 0) {
        // With EAI_SYSTEM the cause is in errno, not in the return code.
        if (rc == EAI_SYSTEM) return Error::os(errno);
        return Error::message(::gai_strerror(rc));
    }
    const std::unique_ptr<addrinfo, AddressListDeleter> list(raw);

    std::optional<Error> last;
    // Addresses are tried in the resolver's order and the first connection wins; when all fail,
    // the last address's error is returned.
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        // SOCK_CLOEXEC keeps the descriptor out of any program this process later executes.
        UniqueFd fd(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol));
        if (!fd.valid()) {
            last = Error::os(errno);
            continue;
        }
        int error = 0;
        if (::connect(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0) {
            error = errno == EINTR ? finish_interrupted_connect(fd.get()) : errno;
        }
        if (error == 0) return fd;
        last = Error::os(error);
    }
    if (last) return std::move(*last);
    // Reached only when the resolved list has no entries.
    return Error::message(std::string(k_no_addresses));
}

// Waits until `fd` is ready for `events`, for at most the I/O time-out.
Result<void> wait_ready(int fd, short events) {
    const Clock::time_point deadline = Clock::now() + k_loopback_io_timeout;
    for (;;) {
        // Rounding up keeps a remainder such as 0.4 ms from becoming a zero-time poll that reports
        // a time-out early; after EINTR the rest is recomputed from the same deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return Error::os(ETIMEDOUT);
        pollfd entry{fd, events, 0};
        const int rc = ::poll(&entry, 1, static_cast<int>(left.count()));
        // Readiness includes error and hang-up conditions, which the following send or recv then
        // reports.
        if (rc > 0) return {};
        if (rc == 0) return Error::os(ETIMEDOUT);
        if (errno != EINTR) return Error::os(errno);
    }
}

Result<void> send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer fail with EPIPE instead of raising SIGPIPE; a partial
        // send just advances the view.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::os(errno);
        // Each wait has its own time-out, so a peer that keeps taking a little at a time can take
        // longer in total.
        if (Result<void> ready = wait_ready(fd, POLLOUT); !ready) return ready;
    }
    return {};
}

// Everything the peer sends until it closes the connection, at most the
// answer limit.
Result<std::string> receive_all(int fd) {
    std::string answer;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A zero-byte read means the peer closed; that is the only end of the answer, which the
        // request's Connection: close header asks for.
        if (n == 0) return answer;
        if (n > 0) {
            // Checked before appending, so an answer of exactly the limit is accepted, while one
            // byte more fails and drops everything read so far.
            if (answer.size() + static_cast<std::size_t>(n) > k_loopback_answer_limit) {
                return Error::message(too_large_text());
            }
            answer.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::os(errno);
        if (Result<void> ready = wait_ready(fd, POLLIN); !ready) return std::move(ready).error();
    }
}

bool parse_u16(std::string_view text, std::uint16_t& out) {
    // from_chars takes no sign, so one leading '+' is stripped by hand; "+200" gives 200, while
    // "200x", "-1" and "70000" fail.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, out);
    return error == std::errc() && stop == end;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    const std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    }
    return false;
}

bool is_valid_context_generation(std::string_view context) {
    if (context.empty()) return false;
    // The context goes verbatim into a header line, so allowing only ASCII letters, digits and '-'
    // keeps CR, LF and ':' out of it.
    for (const char c : context) {
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!allowed) return false;
    }
    return true;
}

std::string format_loopback_request(const LoopbackRequest& request) {
    const std::string_view body = request.body.value_or(std::string_view{});
    std::string text;
    // 160 bytes cover the fixed header text; the context is not counted, so the string may grow
    // once.
    text.reserve(160 + request.host.size() + request.path.size() + body.size());
    text.append(request.method).append(" ").append(request.path).append(" HTTP/1.1\r\n");
    text.append("Host: ").append(request.host).append(":").append(std::to_string(request.port)).append("\r\n");
    text.append("Accept: application/json\r\n");
    if (request.context) text.append("X-Zorla-Context: ").append(*request.context).append("\r\n");
    // Content-Length is always sent, as 0 when there is no body.
    text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    text.append("Connection: close\r\n\r\n");
    text.append(body);
    return text;
}

std::uint16_t parse_loopback_status(std::string_view head) {
    std::string_view line = head.substr(0, head.find('\n'));
    // A trailing CR is dropped only when a line feed followed it; "HTTP/1.1 204 No Content" gives
    // the tokens "HTTP/1.1", "204", … and the status 204.
    if (line.size() < head.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> tokens = split_whitespace(line);
    std::uint16_t status = 0;
    // A missing, non-numeric or out-of-range second token yields 0.
    if (tokens.size() < 2 || !parse_u16(tokens[1], status)) return 0;
    return status;
}

Result<std::string_view> loopback_answer_body(std::string_view answer, std::string_view path) {
    // The whole answer, header block and body, must be valid UTF-8.
    if (!is_valid_utf8(answer)) return Error::message(std::string(k_not_utf8));
    const std::size_t split = answer.find("\r\n\r\n");
    // The body is every byte after the first CRLF CRLF up to the close.
    if (split == std::string_view::npos) return Error::message(std::string(k_invalid_response));
    const std::uint16_t status = parse_loopback_status(answer.substr(0, split));
    // Any status outside 200–299, including 0 from an unreadable status line, becomes an error
    // naming the path, such as "/jobs request failed with HTTP 404".
    if (status < 200 || status > 299) {
        return Error::message(std::string(path) + " request failed with HTTP " + std::to_string(status));
    }
    // The view points into answer, so the caller must keep that string alive while using it.
    return answer.substr(split + 4);
}

Result<std::string> send_loopback_request_for_body(const LoopbackRequest& request) {
    // Without a context any host is allowed; both checks apply only when the context header will
    // be sent.
    if (request.context) {
        if (!is_loopback_host(request.host)) return Error::message(std::string(k_not_loopback));
        if (!is_valid_context_generation(*request.context)) return Error::message(std::string(k_invalid_context));
    }

    Result<UniqueFd> connection = connect_to(request);
    if (!connection) {
        return std::move(connection)
            .error()
            .context("connect http://" + std::string(request.host) + ":" + std::to_string(request.port));
    }
    const int fd = connection->get();
    // Every read and write waits in poll, so each single wait has its own
    // time-out.
    const int flags = ::fcntl(fd, F_GETFL);
    // O_NONBLOCK is set after connecting, so connect itself blocks, while every later send or recv
    // that would block waits in poll with the I/O time-out.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Error::os(errno);

    if (Result<void> sent = send_all(fd, format_loopback_request(request)); !sent) return std::move(sent).error();
    Result<std::string> answer = receive_all(fd);
    if (!answer) return answer;
    Result<std::string_view> body = loopback_answer_body(*answer, request.path);
    if (!body) return std::move(body).error();
    // The body is copied out because the answer string it views is destroyed on return.
    return std::string(*body);
}

Result<json::Value> send_loopback_request(std::string_view host, std::uint16_t port, std::string_view method,
                                          std::string_view path, std::optional<std::string_view> body,
                                          std::optional<std::string_view> context) {
    // The request holds the given views, so they must stay valid for the whole call.
    return send_loopback_request_as<json::Value>(LoopbackRequest{host, port, method, path, body, context});
}

}  // namespace zorla::api
