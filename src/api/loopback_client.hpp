#pragma once

// The blocking HTTP/1.1 client every program uses to talk to a local
// service (the daemon's local API, the analytics service, the web bridge):
// one request per TCP connection, the whole answer read until the peer
// closes, and the body of a 2xx answer handed back. No pooling, redirects,
// chunked decoding or TLS. (The web bridge's channel sync has a shape of
// its own: `post_loopback_json` below.)
//
// The request text is fixed, because the local services check it:
//   "{METHOD} {path} HTTP/1.1\r\n"
//   "Host: {host}:{port}\r\n"            (host exactly as given, no brackets)
//   "Accept: application/json\r\n"
//   "X-Zorla-Context: {context}\r\n"     (only when a context is given)
//   "Content-Length: {length}\r\n"       (always, "0" without a body)
//   "Connection: close\r\n"
//   "\r\n"
//   body
//
// A context generation only ever goes to a loopback host, and only when it
// is well formed; both are checked before anything touches the network.
//
// Connecting, sending and receiving go through platform/tcp_connection.
//
// Every call is synchronous and keeps no state, so any number of threads
// may call at once. It blocks its thread: inside the daemon call it only
// from the pool for blocking work, never on a runtime task.
//
// Errors, outermost context first, with their kind (`Error::kind()`):
//   "Private Zorla requests require a loopback address"  context, host not loopback
//   "Invalid Zorla context generation"                   context empty or not [A-Za-z0-9-]+
//   "connect http://{host}:{port}: <cause>"              lookup or every connection failed: `os`
//                                                        for a system error, else `unreachable`
//                                                        ("could not resolve to any addresses"
//                                                        when the lookup found nothing)
//   <system error>                                       write or read failed or timed out: `os`
//                                                        (a time-out is ETIMEDOUT)
//   "stream did not contain valid UTF-8"                 answer is not UTF-8: `protocol`
//   "HTTP response exceeds 4194304 bytes"                answer larger than the cap: `too_large`
//   "invalid HTTP response"                              no "\r\n\r\n" in the answer: `protocol`
//   "{path} request failed with HTTP {status}"           status outside 200..299 (0 if unreadable):
//                                                        `http_status`
//   "parse {path} response: <JSON error>"                2xx body does not read as the value: `json`

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "util/error.hpp"

namespace zorla::api {

/// How long a single read or write may make no progress before the request
/// fails. The connect step has no limit of its own: the system's applies.
inline constexpr std::chrono::milliseconds k_loopback_io_timeout{800};

/// The largest answer (head and body together) the client accepts. Local
/// services answer with small JSON documents; a peer that streams without
/// end must not make the caller's memory grow without end.
inline constexpr std::size_t k_loopback_answer_limit = 4 * 1024 * 1024;

/// One request to a local service.
struct LoopbackRequest {
    /// Host name or IP literal as configured ("127.0.0.1", "localhost",
    /// "::1"); sent unchanged in the `Host` header.
    std::string_view host;
    std::uint16_t port = 0;
    /// Upper case, as sent ("GET", "POST").
    std::string_view method;
    /// Request target starting with "/", query included; also names the
    /// request in error messages.
    std::string_view path;
    /// Absent means an empty body.
    std::optional<std::string_view> body;
    /// The context generation of the current ownership receipt.
    std::optional<std::string_view> context;
};

/// Whether `host` is a loopback address for the context rule: exactly
/// "localhost", an IPv4 literal in 127.0.0.0/8, or an IPv6 literal (no
/// brackets) equal to ::1. Names other than "localhost" are never looked up.
bool is_loopback_host(std::string_view host);

/// Whether `context` is a context generation that may be sent: at least one
/// character, only ASCII letters, digits and '-'.
bool is_valid_context_generation(std::string_view context);

/// The request text, byte for byte as it goes over the wire. Checks nothing.
std::string format_loopback_request(const LoopbackRequest& request);

/// The status code of an answer's head: the second white-space separated
/// token of its first line, a decimal u16 with at most one leading '+';
/// 0 when there is no such token or it does not read.
std::uint16_t parse_loopback_status(std::string_view head);

/// Reads a complete answer (everything received until the peer closed):
/// checks it is UTF-8, splits it at the first "\r\n\r\n" and checks the
/// status. Gives the body of a 2xx answer (a view into `answer`).
Result<std::string_view> loopback_answer_body(std::string_view answer, std::string_view path);

/// Sends the request and gives the body text of a 2xx answer, not yet read
/// as JSON. Returns only after the connection is closed.
Result<std::string> send_loopback_request_for_body(const LoopbackRequest& request);

/// Sends the request and reads the body of a 2xx answer as one JSON
/// document of type T (a record or `json::Value`); a failure to read it is
/// the JSON error under "parse {path} response".
template <class T>
Result<T> send_loopback_request_as(const LoopbackRequest& request) {
    Result<std::string> body = send_loopback_request_for_body(request);
    if (!body) return std::move(body).error();
    return json::read_document<T>(*body).context("parse " + std::string(request.path) + " response");
}

/// The generic form: the body of a 2xx answer as a JSON value.
Result<json::Value> send_loopback_request(std::string_view host, std::uint16_t port, std::string_view method,
                                          std::string_view path, std::optional<std::string_view> body = std::nullopt,
                                          std::optional<std::string_view> context = std::nullopt);

/// One POST of a JSON body to a loopback peer that is asked only for its
/// status (the web bridge's channel sync), on a connection of its own. The
/// request text:
///   "POST {path} HTTP/1.1\r\n"
///   "Host: {host}:{port}\r\n"            (host as given, brackets kept)
///   "Content-Type: application/json\r\n"
///   "Accept: */*\r\n"
///   "{name}: {value}\r\n"                (each of `headers`, in order)
///   "Content-Length: {length}\r\n"
///   "Connection: close\r\n"
///   "\r\n"
///   body
/// Resolves `host` (a bracketed IPv6 literal without its brackets), tries
/// each address in order, and gives the status code of the first final
/// answer (interim 1xx answers but 101 are skipped); the answer's body is
/// not read. `timeout` bounds the whole exchange, connecting included.
/// Blocks the calling thread.
///
/// Errors: "invalid HTTP header {name}" (checked before anything is sent);
/// "connect http://{host}:{port}: <cause>"; a write or read error;
/// "invalid HTTP response" when the answer does not begin with an HTTP/1.x
/// status line of three digits from 100, or the connection ended or more
/// than 65536 bytes arrived before a final answer's head was whole;
/// "operation timed out" when `timeout` passed first.
Result<std::uint16_t> post_loopback_json(std::string_view host, std::uint16_t port, std::string_view path,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         std::string_view body, std::chrono::milliseconds timeout);

}  // namespace zorla::api
