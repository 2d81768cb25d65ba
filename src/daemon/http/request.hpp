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

/// Collects the bytes of one request as they arrive (`http::RequestBytes`)
/// and parses them as a request of the local API.
class RequestReader {
public:
    using State = zorla::http::RequestBytes::State;

    /// Adds one chunk; fails as `http::RequestBytes::add` does (a transfer
    /// coding, an invalid `Host`, an incomplete request past the limit).
    Result<State> add(std::string_view chunk) { return m_bytes.add(chunk); }
    /// The status of the answer to the last failure.
    std::uint16_t failure_status() const { return m_bytes.failure_status(); }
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

}  // namespace zorla::daemon::http
