#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/request_reader.hpp"
#include "util/error.hpp"

namespace zorla::daemon::http {

/// One parsed request of the local API. Every field is an owned copy.
struct LocalRequest {
    /// First token of the request line as sent; empty when there is none.
    std::string method;
    /// Second token up to the first '?'; "/" when there is none.
    std::string path;
    /// The body bytes as UTF-8, invalid sequences replaced by U+FFFD.
    std::string body;
    std::optional<std::string> origin;
    /// The `Host` value, trimmed (empty is present).
    std::optional<std::string> host;
    /// The `x-zorla-context` value, trimmed (empty is present).
    std::optional<std::string> context;
    /// The `x-zorla-ownership-control` value, trimmed.
    std::optional<std::string> ownership_control;
};

using zorla::http::find_header_end;
using zorla::http::k_read_chunk;
using zorla::http::k_request_limit;
using zorla::http::parse_header_lines;

/// The trimmed value of the first `Origin` line.
std::optional<std::string> find_origin_header(std::string_view head);
/// Whether an `Origin` value names a loopback host (127.0.0.1, localhost,
/// ::1) over http or https. Port and path are not examined.
bool is_loopback_origin(std::string_view origin);

/// Whether a `Host` value names this machine's daemon: `localhost`, a
/// loopback address (127.0.0.0/8, or ::1 in brackets), or
/// `configured_host` (the daemon's `host` setting), each with or without a
/// port, letter case ignored. A web page whose name was made to resolve to
/// 127.0.0.1 (DNS rebinding) sends its own name here, which this refuses.
/// An empty value counts as none and is allowed.
bool is_allowed_host(std::string_view host, std::string_view configured_host);

/// Collects the bytes of one request as they arrive (`http::RequestBytes`)
/// and parses them as a request of the local API.
class RequestReader {
public:
    using State = zorla::http::RequestBytes::State;

    /// Adds one chunk. Fails with "request too large" when the request is
    /// still incomplete past the limit.
    Result<State> add(std::string_view chunk) { return m_bytes.add(chunk); }
    /// The peer closed its sending side: parse what has arrived, or fail
    /// with "invalid HTTP request" when the head end never came.
    Result<LocalRequest> finish_at_end_of_stream() const;
    /// Parses a complete request (after `add` said complete).
    Result<LocalRequest> parse() const;

    std::size_t buffered() const { return m_bytes.bytes().size(); }

private:
    zorla::http::RequestBytes m_bytes;
};

/// Parses a request whose head ends at `head_end` (the CR LF CR LF) in
/// `bytes`, with the declared body length.
Result<LocalRequest> parse_request(std::string_view bytes, std::size_t head_end, std::uint64_t declared);

using zorla::http::format_json_response;
using zorla::http::reason_phrase;

}  // namespace zorla::daemon::http
