#pragma once

// One request and one answer over an accepted connection, for the local
// services that serve one request per connection.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <asio.hpp>

#include "http/connection_limits.hpp"
#include "http/request_reader.hpp"
#include "util/error.hpp"

namespace zorla::http {

/// How long a connection that was answered before its request was read in
/// full goes on reading (and dropping) what the peer still sends, so that
/// the peer reads the answer rather than a reset.
inline constexpr std::chrono::milliseconds k_linger{2000};

/// Reads the rest of one request, carrying on from the bytes already
/// received, in chunks of `k_read_chunk` bytes, until it is complete or the
/// peer closes its sending side. When the head asks for it
/// (`RequestBytes::continue_due`), "HTTP/1.1 100 Continue" is sent before
/// the body is read. The request is watched by the limits of `slot` (the
/// connection's) while it is unfinished: when they close it, the result is
/// nothing (no answer, and nothing for the caller to report). A request that cannot be read is
/// answered (`refuse_unreadable`: 400 for a head that never ended or an
/// invalid `Host`, 411 for a transfer coding, 413 past the size limit) and
/// its error returned; a connection that closed before sending a byte, and
/// a failed read or write, get no answer and return their error. The
/// caller reports every error.
asio::awaitable<Result<std::optional<RequestBytes>>> read_request(asio::ip::tcp::socket& stream,
                                                                  RequestBytes received, ConnectionSlot& slot);

/// Answers a request that cannot be read, or served, with `status` and the
/// body {"success":false,"message":<error chain>} (`refusal_body`), and
/// closes as `answer_and_linger` does. The caller reports the error. A
/// connection answered before its request has fully arrived should still be
/// watched as unfinished (`UnfinishedRequest`) meanwhile, so that its
/// lingering gives way at the connection cap.
asio::awaitable<void> refuse_unreadable(asio::ip::tcp::socket& stream, std::uint16_t status, const Error& error);

/// Writes `text` whole, shuts down the sending side, then reads and drops
/// whatever the peer still sends until it closes its side or `k_linger`
/// has passed: an answer given before the request was read in full would
/// otherwise meet the rest of it, and the peer would see a reset instead
/// of the answer. Failures are not reported: the answer is all there is.
asio::awaitable<void> answer_and_linger(asio::ip::tcp::socket& stream, std::string_view text);

/// Writes the whole response (`format_json_response`) and then shuts down
/// the sending side. An error of either step is returned; nothing is
/// retried.
asio::awaitable<Result<void>> write_response(asio::ip::tcp::socket& stream, std::uint16_t status,
                                             std::string_view body, HeadOnly head_only = HeadOnly::no);

/// Writes `bytes` whole (the rest of a response) and then shuts down the
/// sending side, as `write_response` does.
asio::awaitable<Result<void>> write_then_shut_down(asio::ip::tcp::socket& stream, std::string_view bytes);

}  // namespace zorla::http
