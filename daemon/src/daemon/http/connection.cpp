#include "daemon/http/connection.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "daemon/http/request.hpp"
#include "daemon/http/router.hpp"
#include "http/exchange.hpp"

namespace zorla::daemon::http {

namespace {

using asio::ip::tcp;
using zorla::http::RequestBytes;

Result<LocalRequest> parse_local_request(const RequestBytes& bytes) {
    return parse_request(bytes.bytes(), bytes.head_end(), bytes.declared_length());
}

/// `route_local_request`, with anything it throws turned into its error so
/// that the blocking pool never sees an exception.
Result<Reply> route_without_throwing(const LocalRequest& request, ServiceContext& context) {
    try {
        return route_local_request(request, context);
    } catch (const std::exception& error) {
        return Error::message(error.what());
    }
}

/// The answer of a request that needs nothing but memory: the refusal of a
/// caller from elsewhere, or a route without state; nothing for the rest.
std::optional<Reply> answer_from_memory(const LocalRequest& request, const ServiceContext& context) {
    // A page elsewhere must not read or drive the daemon: neither through
    // a cross-origin request nor through a name of its own that resolves to
    // this machine (browsers send no Origin on a same-origin GET).
    const bool foreign_origin = request.origin && !is_loopback_origin(*request.origin);
    const bool foreign_host = request.host && !is_allowed_host(*request.host, context.config.host);
    if (foreign_origin || foreign_host) return lifecycle_reply(403, false, std::string(k_cross_origin_refused));
    return route_without_state(request);
}

asio::awaitable<Result<void>> answer_request(tcp::socket& stream, LocalRequest request,
                                             std::shared_ptr<ServiceContext> context, BlockingExecutor blocking) {
    if (const std::optional<Reply> answer = answer_from_memory(request, *context)) {
        co_return co_await write_json_response(stream, *answer);
    }

    // The router reads and writes state files and may wait on other
    // services: it runs on the blocking pool, never on a loop's thread.
    // The job is a named local: GCC 12 miscompiles a closure temporary
    // passed by value inside a co_await expression.
    auto route = [request = std::move(request), context]() { return route_without_throwing(request, *context); };
    auto reply = co_await run_blocking(blocking, std::move(route));
    if (!reply.ok()) co_return std::move(reply).error();
    // The reply holds the request's active-work slot: it stays alive until
    // the answer is out, so a stop or a drain waits for the write.
    co_return co_await write_json_response(stream, *reply);
}

asio::awaitable<Result<void>> serve_one_request(tcp::socket& stream, RequestBytes received,
                                                std::shared_ptr<ServiceContext> context, BlockingExecutor blocking) {
    auto bytes = co_await zorla::http::read_request(stream, std::move(received));
    if (!bytes.ok()) co_return std::move(bytes).error();
    auto request = parse_local_request(*bytes);
    if (!request.ok()) co_return std::move(request).error();
    co_return co_await answer_request(stream, std::move(request).value(), std::move(context), blocking);
}

/// The rest of a connection whose first read brought a whole request.
asio::awaitable<void> answer_local_request(tcp::socket stream, LocalRequest request,
                                           std::shared_ptr<ServiceContext> context, BlockingExecutor blocking) {
    Result<void> served = co_await answer_request(stream, std::move(request), std::move(context), blocking);
    if (!served.ok()) report_request_failure(served.error());
}

/// The rest of a connection whose answer the socket did not take at once.
asio::awaitable<void> finish_answer(tcp::socket stream, std::string answer, std::size_t sent) {
    const std::string_view rest = std::string_view(answer).substr(sent);
    Result<void> written = co_await zorla::http::write_then_shut_down(stream, rest);
    if (!written.ok()) report_request_failure(written.error());
}

asio::awaitable<void> read_and_answer(tcp::socket stream, RequestBytes received,
                                      std::shared_ptr<ServiceContext> context, BlockingExecutor blocking) {
    Result<void> served = co_await serve_one_request(stream, std::move(received), std::move(context), blocking);
    if (!served.ok()) report_request_failure(served.error());
}

void report_uncaught(std::exception_ptr failure) {
    if (failure) report_request_failure(Error::message(describe_exception(failure)));
}

/// Runs `task` for the connection on `loop`, once the connection has joined
/// that loop's event set.
template <class MakeTask>
Result<void> continue_on_loop(platform::AcceptedConnection accepted, const asio::any_io_executor& loop,
                              MakeTask make_task) {
    auto stream = platform::adopt_connection(std::move(accepted), loop);
    if (!stream.ok()) return std::move(stream).error();
    asio::co_spawn(loop, make_task(std::move(*stream)), report_uncaught);
    return {};
}

}  // namespace

void report_request_failure(const Error& error) {
    write_error_line(std::string(k_request_failed) + error.to_string());
}

asio::awaitable<Result<void>> write_json_response(tcp::socket& stream, const Reply& reply) {
    co_return co_await zorla::http::write_response(stream, reply.status, reply.body);
}

asio::awaitable<void> handle_local_connection(tcp::socket stream, std::shared_ptr<ServiceContext> context,
                                              BlockingExecutor blocking) {
    co_await read_and_answer(std::move(stream), RequestBytes(), std::move(context), blocking);
}

Result<void> serve_local_connection(platform::AcceptedConnection accepted, const asio::any_io_executor& loop,
                                    std::shared_ptr<ServiceContext> context, BlockingExecutor blocking) {
    // A client sends its request as soon as it is connected, so by the time
    // a connection is taken its request has mostly arrived: one read without
    // waiting, and for a request that needs only memory one send, serve it
    // whole without the connection ever joining the loop's event set.
    // Whatever is not done at once goes on as a task of the loop.
    RequestBytes received;
    std::array<char, zorla::http::k_read_chunk> chunk;
    const auto first = platform::receive_waiting(accepted, chunk);
    if (!first.ok()) {
        report_request_failure(first.error());
        return {};
    }
    bool complete = false;
    if (first->has_value() && **first == 0) {
        if (auto ended = received.end_of_stream(); !ended.ok()) {
            report_request_failure(ended.error());
            return {};
        }
        complete = true;
    } else if (first->has_value()) {
        auto state = received.add(std::string_view(chunk.data(), **first));
        if (!state.ok()) {
            report_request_failure(state.error());
            return {};
        }
        complete = *state == RequestBytes::State::complete;
    }
    if (!complete) {
        return continue_on_loop(std::move(accepted), loop, [&](tcp::socket stream) {
            return read_and_answer(std::move(stream), std::move(received), std::move(context), blocking);
        });
    }

    auto request = parse_local_request(received);
    if (!request.ok()) {
        report_request_failure(request.error());
        return {};
    }
    const std::optional<Reply> answer = answer_from_memory(*request, *context);
    if (!answer) {
        return continue_on_loop(std::move(accepted), loop, [&](tcp::socket stream) {
            return answer_local_request(std::move(stream), std::move(request).value(), std::move(context), blocking);
        });
    }
    std::string text = zorla::http::format_json_response(answer->status, answer->body);
    const auto sent = platform::send_without_waiting(accepted, text);
    if (!sent.ok()) {
        report_request_failure(sent.error());
        return {};
    }
    if (*sent < text.size()) {
        return continue_on_loop(std::move(accepted), loop, [&](tcp::socket stream) {
            return finish_answer(std::move(stream), std::move(text), *sent);
        });
    }
    if (auto shut = platform::shut_down_sending(accepted); !shut.ok()) report_request_failure(shut.error());
    return {};
}

}  // namespace zorla::daemon::http
