#pragma once

// The HTTP client every remote request goes through (the product API, the
// release feed and the code host, the OTLP log collector, the sign-in
// service), over the client library of platform/curl_library, loaded on
// first use. This machine's own services are reached through the loopback
// client (api/loopback_client.hpp) instead, but for two requests to the web
// server that need what only this client has: the desktop's reads of its
// routes (the web UI address may be https) and the owned shutdown (a
// connect time-out and a whole-request time-out of its own, and its own
// headers).
//
// A client owns one handle of the library and sends one request at a time
// on it, reusing its connections between requests. What each request may
// take, receive and follow is given with it (`HttpOptions`); the client
// keeps nothing of one request for the next but the connections.
//
// Transport, for every request: http and https only (redirects included),
// proxies from the environment (`http_proxy`, `https_proxy`, `no_proxy`,
// ...) unless the request opts out (`environment_proxies`), the system's CA
// store, no signals. An empty `Expect` keeps the library from waiting for a
// 100 answer before it sends a body.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace zorla::platform {

struct CurlLibrary;

/// One header of a request or an answer: name and value, as sent or
/// received (an answer's value without surrounding blanks).
using HttpHeader = std::pair<std::string, std::string>;

/// The value of the last header named `name` (ASCII letters in any case).
std::optional<std::string_view> find_http_header(const std::vector<HttpHeader>& headers, std::string_view name);

/// Whether a header may be sent: a name of token characters (letters,
/// digits and !#$%&'*+-.^_`|~) and a value without control characters other
/// than tab. Anything else could end the header early or start another.
bool is_sendable_http_header(std::string_view name, std::string_view value);

/// What the client does with a redirect answer (301, 302, 303, 307, 308).
enum class HttpRedirects {
    /// It is the answer, with its resolved target in `redirect_url`.
    report,
    /// The client follows it (to http and https only, at most
    /// `max_redirects` hops; one more is a failure); the body of a redirect
    /// is dropped.
    follow,
};

/// Which answer bodies the client receives.
enum class HttpBodies {
    /// Every answer's, up to the limit.
    every_answer,
    /// Only a 2xx answer's: the exchange ends at the first byte of any other
    /// answer's body, which is not a failure; its status is still known.
    success_only,
};

struct HttpOptions {
    /// How long the whole exchange may take (every hop, the answer head and
    /// the body); at least 1 ms is used.
    std::chrono::milliseconds total_timeout{10000};
    /// How long connecting may take; none: the library's own limit.
    std::optional<std::chrono::milliseconds> connect_timeout;
    HttpRedirects redirects = HttpRedirects::report;
    long max_redirects = 10;
    HttpBodies bodies = HttpBodies::every_answer;
    /// The largest body received; a larger one ends the exchange before the
    /// piece that would cross the limit ("HTTP response body exceeds
    /// {body_limit} bytes").
    std::size_t body_limit = 4 * 1024 * 1024;
    /// The most bytes of answer heads received in one exchange, redirects
    /// and interim answers included ("HTTP response head exceeds
    /// {head_limit} bytes").
    std::size_t head_limit = 4 * 1024 * 1024;
    /// Sent as `User-Agent` when given; otherwise none is sent.
    std::optional<std::string> user_agent;
    /// Whether the proxies the environment names apply. Off, the request
    /// goes straight to its host.
    bool environment_proxies = true;
};

struct HttpRequest {
    /// Upper case ("GET", "POST").
    std::string_view method = "GET";
    std::string_view url;
    /// Sent as it is, with its length; absent: no body.
    std::optional<std::string_view> body;
    /// Sent in order after the library's own; an empty value is sent empty.
    std::vector<HttpHeader> headers;
    /// Headers the library would add on its own that must not be sent
    /// (for example "Accept").
    std::vector<std::string_view> omitted_headers;
};

/// What one exchange came to. Whatever arrived before it ended is kept.
struct HttpResponse {
    /// The status of the last answer head; 0 when none arrived.
    std::uint16_t status = 0;
    /// Whether that head arrived whole (an interim 1xx head never counts).
    bool head_complete = false;
    /// The headers of the last answer head, in order received.
    std::vector<HttpHeader> headers;
    std::string body;
    /// The resolved target of a reported redirect.
    std::optional<std::string> redirect_url;
    /// Why the exchange ended before the whole answer arrived, by kind:
    /// `ErrorKind::too_large` for a head over its limit (`head_complete` is
    /// then false) or a body over its limit (`head_complete` is then true),
    /// `unreachable` when no connection was made, `timed_out` when the total
    /// time-out passed, `protocol` for any other failure of the library (its
    /// own description). A body that is not wanted is no failure.
    std::optional<Error> failure;
};

/// A handle of the HTTP client library. Move-only; one request at a time.
class HttpClient {
public:
    /// A new handle. Errors: "HTTP client library unavailable" when the
    /// library cannot be loaded, "no HTTP client handle" when it gives none.
    static Result<HttpClient> create();

    HttpClient(HttpClient&&) noexcept = default;
    HttpClient& operator=(HttpClient&&) noexcept = default;
    ~HttpClient() = default;

    /// Sends `request` and receives the answer, blocking the calling thread
    /// for at most the total time-out. Fails only when the request cannot
    /// be sent at all: "invalid HTTP header <name>" (see
    /// `is_sendable_http_header`), "invalid URL" (a NUL byte), "out of
    /// memory"; everything that happens on the network is in the response.
    Result<HttpResponse> send(const HttpRequest& request, const HttpOptions& options);

private:
    struct HandleDeleter {
        const CurlLibrary* library = nullptr;
        void operator()(void* handle) const;
    };

    explicit HttpClient(const CurlLibrary& library);

    const CurlLibrary* m_library;
    std::unique_ptr<void, HandleDeleter> m_handle;
};

}  // namespace zorla::platform
