/*
 * Runs one request and its answer over an accepted TCP socket as Asio coroutines. read_request
 * feeds socket chunks into a RequestBytes until it reports the request complete, sending the 100
 * Continue interim answer when the head asks for it. A request it cannot read goes to
 * refuse_unreadable, which formats a JSON refusal and hands it to answer_and_linger to write,
 * half-close and drain. Normal answers go through write_response and write_then_shut_down, which
 * return their write or shutdown error instead of dropping it.
 */
#include "http/exchange.hpp"

#include <array>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "platform/error_code.hpp"

namespace zorla::http {

using asio::ip::tcp;

asio::awaitable<Result<std::optional<RequestBytes>>> read_request(tcp::socket& stream, RequestBytes request,
                                                                  ConnectionSlot& slot) {
    using Outcome = Result<std::optional<RequestBytes>>;
    // Held for the whole coroutine, so refusals sent from inside the loop are still watched as
    // unfinished while they linger.
    const UnfinishedRequest watched(slot, stream);
    std::array<char, k_read_chunk> chunk;
    while (!request.complete()) {
        std::error_code code;
        if (request.continue_due()) {
            co_await asio::async_write(stream, asio::buffer(k_continue),
                                       asio::redirect_error(asio::use_awaitable, code));
            // The cut-off check comes before the error check: a connection closed by the slot's
            // limits yields nullopt even when the write also failed, so the caller has nothing to
            // report.
            if (watched.cut_off()) co_return Outcome(std::nullopt);
            if (code) co_return platform::error_from_code(code);
            request.continue_sent();
        }
        const std::size_t count =
            co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, code));
        if (watched.cut_off()) co_return Outcome(std::nullopt);
        if (code == asio::error::eof) {
            auto ended = request.end_of_stream();
            if (ended.ok()) break;
            // A peer that sent nothing at all is not answered.
            if (!request.empty()) co_await refuse_unreadable(stream, request.failure_status(), ended.error());
            co_return std::move(ended).error();
        }
        if (code) co_return platform::error_from_code(code);
        // A failed add has already set failure_status, which the refusal below uses as its status
        // code.
        auto state = request.add(std::string_view(chunk.data(), count));
        if (!state.ok()) {
            co_await refuse_unreadable(stream, request.failure_status(), state.error());
            co_return std::move(state).error();
        }
    }
    // Whole chunks are appended, so the bytes handed back may run past the end of the declared
    // body.
    co_return Outcome(std::move(request));
}

asio::awaitable<void> refuse_unreadable(tcp::socket& stream, std::uint16_t status, const Error& error) {
    co_await answer_and_linger(stream, format_json_response(status, refusal_body(error.to_string())));
}

asio::awaitable<void> answer_and_linger(tcp::socket& stream, std::string_view text) {
    using namespace asio::experimental::awaitable_operators;
    // With as_tuple, both racing operations report their error as a value instead of throwing, and
    // the || race yields a variant whose index shows which one finished first.
    constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
    std::error_code code;
    co_await asio::async_write(stream, asio::buffer(text), asio::redirect_error(asio::use_awaitable, code));
    if (code) co_return;
    // Half-closing tells the peer the answer is over while the socket can still read and drop the
    // rest of its request.
    stream.shutdown(tcp::socket::shutdown_send, code);
    if (code) co_return;
    asio::steady_timer linger(stream.get_executor(), k_linger);
    std::array<char, k_read_chunk> dropped;
    for (;;) {
        const auto first =
            co_await (stream.async_read_some(asio::buffer(dropped), as_tuple) || linger.async_wait(as_tuple));
        // The linger ran out, or the peer closed its side or went away.
        if (first.index() != 0 || std::get<0>(std::get<0>(first))) co_return;
    }
}

asio::awaitable<Result<void>> write_response(tcp::socket& stream, std::uint16_t status, std::string_view body,
                                             HeadOnly head_only) {
    const std::string text = format_json_response(status, body, head_only);
    co_return co_await write_then_shut_down(stream, text);
}

asio::awaitable<Result<void>> write_then_shut_down(tcp::socket& stream, std::string_view bytes) {
    std::error_code code;
    co_await asio::async_write(stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, code));
    if (code) co_return platform::error_from_code(code);
    // Only the sending side is closed; the first failing step's error is returned and the second
    // step is not tried after a failed write.
    stream.shutdown(tcp::socket::shutdown_send, code);
    if (code) co_return platform::error_from_code(code);
    co_return Result<void>{};
}

}  // namespace zorla::http
