/*
 * Reads one HTTP request from an accepted socket by passing each chunk to `RequestBytes` until it
 * reports the request complete or the peer ends its side, then writes one answer whole and shuts
 * down the sending side. Reading and writing share no state; a caller reads first and then writes.
 */
#include "http/exchange.hpp"

#include <array>
#include <string>

#include "platform/error_code.hpp"

namespace zorla::http {

using asio::ip::tcp;

asio::awaitable<Result<RequestBytes>> read_request(tcp::socket& stream) {
    co_return co_await read_request(stream, RequestBytes());
}

asio::awaitable<Result<RequestBytes>> read_request(tcp::socket& stream, RequestBytes request) {
    std::array<char, k_read_chunk> chunk;
    for (;;) {
        std::error_code code;
        const std::size_t count =
            co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, code));
        // At end of stream, a request whose head has ended is returned as received, even when
        // fewer body bytes than declared arrived; one without a complete head fails.
        if (code == asio::error::eof) {
            if (auto ended = request.end_of_stream(); !ended.ok()) co_return std::move(ended).error();
            co_return request;
        }
        if (code) co_return platform::error_from_code(code);
        auto state = request.add(std::string_view(chunk.data(), count));
        if (!state.ok()) co_return std::move(state).error();
        // Completeness is decided by `add` from the head's Content-Length, so bytes after that
        // length are not awaited.
        if (*state == RequestBytes::State::complete) co_return request;
    }
}

asio::awaitable<Result<void>> write_response(tcp::socket& stream, std::uint16_t status, std::string_view body) {
    const std::string text = format_json_response(status, body);
    co_return co_await write_then_shut_down(stream, text);
}

asio::awaitable<Result<void>> write_then_shut_down(tcp::socket& stream, std::string_view bytes) {
    std::error_code code;
    co_await asio::async_write(stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, code));
    if (code) co_return platform::error_from_code(code);
    // Only the sending side is shut down, so the peer sees the end of the answer; the socket
    // itself is left for the caller to close.
    stream.shutdown(tcp::socket::shutdown_send, code);
    if (code) co_return platform::error_from_code(code);
    co_return Result<void>{};
}

}  // namespace zorla::http
