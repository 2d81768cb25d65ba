#pragma once

// One request and one answer over an accepted connection, for the local
// services that serve one request per connection.

#include <cstdint>
#include <string_view>

#include <asio.hpp>

#include "http/request_reader.hpp"
#include "util/error.hpp"

namespace zorla::http {

/// Reads in chunks of `k_read_chunk` bytes until the request is complete or
/// the peer closes its sending side. Errors: the system error of a read,
/// "request too large", "invalid HTTP request". No time-out: a silent peer
/// keeps the caller waiting.
asio::awaitable<Result<RequestBytes>> read_request(asio::ip::tcp::socket& stream);
/// The same, carrying on from the bytes of the request already received.
asio::awaitable<Result<RequestBytes>> read_request(asio::ip::tcp::socket& stream, RequestBytes received);

/// Writes the whole response (`format_json_response`) and then shuts down
/// the sending side. An error of either step is returned; nothing is
/// retried.
asio::awaitable<Result<void>> write_response(asio::ip::tcp::socket& stream, std::uint16_t status,
                                             std::string_view body);

/// Writes `bytes` whole (the rest of a response) and then shuts down the
/// sending side, as `write_response` does.
asio::awaitable<Result<void>> write_then_shut_down(asio::ip::tcp::socket& stream, std::string_view bytes);

}  // namespace zorla::http
