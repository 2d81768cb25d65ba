/*
 * The blocking loopback HTTP client: it builds the request text by hand, sends it over a
 * connection opened per call through the platform TCP helpers, and reads the answer until the peer
 * closes or a limit or completion check stops it. send_loopback_request_for_body checks the
 * context rules before touching the network. It then requires UTF-8, a head ending in a blank line
 * and a 2xx status before copying out the body. post_loopback_json stops reading once a final
 * answer's head has arrived and returns only its status. The functions keep no state between
 * calls.
 */
#include "api/loopback_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/tcp_connection.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorla::api {

namespace {

constexpr std::string_view k_not_loopback = "Private Zorla requests require a loopback address";
constexpr std::string_view k_invalid_context = "Invalid Zorla context generation";
constexpr std::string_view k_not_utf8 = "stream did not contain valid UTF-8";
constexpr std::string_view k_invalid_response = "invalid HTTP response";

/// The bytes of answer heads a status-only exchange buffers while it looks
/// for the end of the final one.
constexpr std::size_t k_status_head_limit = 65536;

using Clock = std::chrono::steady_clock;

// Built per call because the message includes the limit in bytes.
Error over_limit_error(std::size_t limit) {
    return Error::of_kind(ErrorKind::too_large, "HTTP response exceeds " + std::to_string(limit) + " bytes");
}

Error invalid_response() { return Error::of_kind(ErrorKind::protocol, std::string(k_invalid_response)); }

/// One request on a connection of its own: connects, sends `request` and
/// receives the answer. Failures to connect (but the deadline's) carry the
/// context "connect http://{shown_host}:{port}".
Result<std::string> exchange(std::string_view host, std::string_view shown_host, std::uint16_t port,
                             std::string_view request, const platform::TcpWaits& waits, std::size_t limit,
                             const Error& over_limit, platform::AnswerComplete complete = nullptr) {
    // Time-outs are returned unchanged, without the URL context; other connect failures gain it,
    // using shown_host (which may keep brackets) rather than the address dialled.
    Result<platform::UniqueFd> connection = platform::connect_tcp(host, port, waits);
    if (!connection) {
        Error error = std::move(connection).error();
        if (error.kind() == ErrorKind::timed_out) return error;
        return std::move(error).context("connect http://" + std::string(shown_host) + ":" + std::to_string(port));
    }
    // The raw descriptor is borrowed from connection, which stays alive until this function
    // returns.
    const int fd = connection->get();
    if (Result<void> sent = platform::send_all(fd, request, waits); !sent) return std::move(sent).error();
    // complete, when given, lets the read end before the peer closes; over_limit is the error
    // given once more than limit bytes arrive.
    return platform::receive_all(fd, waits, limit, over_limit, complete);
}

/// The status of an HTTP/1.x status line: "HTTP/1." and a version digit,
/// one space, three digits from 100, then the end or a space.
std::optional<std::uint16_t> parse_status_line(std::string_view line) {
    // "HTTP/1.1 204 No Content" gives 204. "HTTP/1.1 2040" is rejected because the fourth
    // character after the space is not a space, and "HTTP/1.1 099" is rejected as below 100.
    if (!line.starts_with("HTTP/1.")) return std::nullopt;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
    if (line.size() > space + 4 && line[space + 4] != ' ') return std::nullopt;
    std::uint16_t value = 0;
    for (const char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return std::nullopt;
        // Three decimal digits are at most 999, so the value always fits the u16.
        value = static_cast<std::uint16_t>(value * 10 + (c - '0'));
    }
    if (value < 100) return std::nullopt;
    return value;
}

/// What the answer heads received so far come to.
struct FinalStatus {
    enum class Reading { incomplete, final, invalid };
    Reading reading = Reading::incomplete;
    std::uint16_t status = 0;
};

/// The status of the first final answer in `received`: incomplete while
/// its head is; invalid when a head does not begin with a status line.
/// Interim answers (1xx but 101) come before the final one.
FinalStatus final_answer_status(std::string_view received) {
    // Walks the answer head by head. Each interim head is dropped from the front and the next one
    // is examined, so a "100 Continue" head followed by a "200 OK" head reads as final 200. Only
    // the first line of each head is parsed.
    for (;;) {
        const std::size_t head_end = received.find("\r\n\r\n");
        // No complete head yet: the default value reads incomplete.
        if (head_end == std::string_view::npos) return {};
        const auto status = parse_status_line(received.substr(0, received.find("\r\n")));
        if (!status) return {FinalStatus::Reading::invalid, 0};
        if (*status >= 200 || *status == 101) return {FinalStatus::Reading::final, *status};
        received.remove_prefix(head_end + 4);
    }
}

bool parse_u16(std::string_view text, std::uint16_t& out) {
    // Allows one leading '+', which from_chars alone would reject. The whole text must be consumed
    // and fit a u16, so "200x" and "70000" fail.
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
        // An IPv6 literal counts only when it equals ::1 byte for byte.
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    }
    return false;
}

bool is_valid_context_generation(std::string_view context) {
    if (context.empty()) return false;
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
    text.reserve(160 + request.host.size() + request.path.size() + body.size());
    text.append(request.method).append(" ").append(request.path).append(" HTTP/1.1\r\n");
    text.append("Host: ").append(request.host).append(":").append(std::to_string(request.port)).append("\r\n");
    text.append("Accept: application/json\r\n");
    // The context header is written only when a context is present; the sending functions check it
    // beforehand.
    if (request.context) text.append("X-Zorla-Context: ").append(*request.context).append("\r\n");
    // Content-Length is always sent, as 0 for an absent body.
    text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    text.append("Connection: close\r\n\r\n");
    text.append(body);
    return text;
}

std::uint16_t parse_loopback_status(std::string_view head) {
    std::string_view line = head.substr(0, head.find('\n'));
    // A trailing CR is dropped only when a newline ended the line, so "HTTP/1.1 200 OK\r\n" splits
    // into "HTTP/1.1", "200" and "OK".
    if (line.size() < head.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> tokens = util::split_whitespace(line);
    std::uint16_t status = 0;
    if (tokens.size() < 2 || !parse_u16(tokens[1], status)) return 0;
    return status;
}

Result<std::string_view> loopback_answer_body(std::string_view answer, std::string_view path) {
    // UTF-8 is checked over the whole answer, head and body, before it is split.
    if (!util::is_valid_utf8(answer)) return Error::of_kind(ErrorKind::protocol, std::string(k_not_utf8));
    const std::size_t split = answer.find("\r\n\r\n");
    if (split == std::string_view::npos) return invalid_response();
    const std::uint16_t status = parse_loopback_status(answer.substr(0, split));
    // A status line that does not read gives 0, which lands here as "failed with HTTP 0".
    if (status < 200 || status > 299) {
        return Error::of_kind(ErrorKind::http_status,
                              std::string(path) + " request failed with HTTP " + std::to_string(status));
    }
    // The body is a view into answer and lives only as long as answer does.
    return answer.substr(split + 4);
}

Result<std::string> send_loopback_request_for_body(const LoopbackRequest& request) {
    // Both context checks run before the request is formatted or sent, and they apply only when a
    // context is given.
    if (request.context) {
        if (!is_loopback_host(request.host)) return Error::message(std::string(k_not_loopback));
        if (!is_valid_context_generation(*request.context)) return Error::message(std::string(k_invalid_context));
    }
    // Each single read and write has its own time-out; connecting has none
    // but the system's.
    const platform::TcpWaits waits{k_loopback_io_timeout, std::nullopt};
    Result<std::string> answer = exchange(request.host, request.host, request.port, format_loopback_request(request),
                                          waits, k_loopback_answer_limit, over_limit_error(k_loopback_answer_limit));
    if (!answer) return answer;
    Result<std::string_view> body = loopback_answer_body(*answer, request.path);
    if (!body) return std::move(body).error();
    // The body is copied out because answer, which the view points into, is destroyed on return.
    return std::string(*body);
}

Result<json::Value> send_loopback_request(std::string_view host, std::uint16_t port, std::string_view method,
                                          std::string_view path, std::optional<std::string_view> body,
                                          std::optional<std::string_view> context) {
    // Packs the arguments into a LoopbackRequest and reads the 2xx body as a generic JSON value.
    return send_loopback_request_as<json::Value>(LoopbackRequest{host, port, method, path, body, context});
}

Result<std::uint16_t> post_loopback_json(std::string_view host, std::uint16_t port, std::string_view path,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         std::string_view body, std::chrono::milliseconds timeout) {
    std::string request = "POST ";
    request.append(path).append(" HTTP/1.1\r\nHost: ").append(host).append(":").append(std::to_string(port));
    request.append("\r\nContent-Type: application/json\r\nAccept: */*\r\n");
    // Each header is checked as it is appended, and the first bad one ends the call before any
    // connection is made.
    for (const auto& [name, value] : headers) {
        if (!platform::is_sendable_http_header(name, value)) return Error::message("invalid HTTP header " + name);
        request.append(name).append(": ").append(value).append("\r\n");
    }
    request.append("Content-Length: ").append(std::to_string(body.size()));
    request.append("\r\nConnection: close\r\n\r\n").append(body);

    std::string_view address = host;
    // A bracketed IPv6 literal is dialled without its brackets, while the Host header and the
    // connect error keep host as given: "[::1]" connects to "::1".
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    // The same timeout serves as the wait for each operation and as a deadline from now, so it
    // bounds the whole exchange, connecting included.
    const platform::TcpWaits waits{timeout, Clock::now() + timeout};
    // The invalid-response error also serves as the over-limit error, so heads longer than the
    // limit read as an invalid answer.
    const Error invalid = invalid_response();
    Result<std::string> answer = exchange(address, host, port, request, waits, k_status_head_limit, invalid,
                                          [](std::string_view received) {
                                              return final_answer_status(received).reading !=
                                                     FinalStatus::Reading::incomplete;
                                          });
    if (!answer) return std::move(answer).error();
    // The answer is scanned again because the completion check returns only whether to stop; a
    // connection closed before a final head leaves it incomplete, which is reported as invalid.
    const FinalStatus status = final_answer_status(*answer);
    if (status.reading != FinalStatus::Reading::final) return invalid;
    return status.status;
}

}  // namespace zorla::api
