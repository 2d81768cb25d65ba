#include "daemon/connection.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "daemon/http/request.hpp"
#include "daemon/router.hpp"
#include "http/caller_checks.hpp"
#include "http/exchange.hpp"

namespace zorla::daemon {

namespace {

using asio::ip::tcp;
using zorla::http::ConnectionSlot;
using zorla::http::HeadOnly;
using zorla::http::RequestBytes;

Result<http::LocalRequest> parse_local_request(const RequestBytes& bytes) {
    return http::parse_request(bytes.bytes(), bytes.head_end(), bytes.declared_length());
}

/// `route_local_request`, with anything it throws turned into its error so
/// that the blocking pool never sees an exception.
Result<http::Reply> route_without_throwing(const http::LocalRequest& request, ServiceContext& context) {
    try {
        return route_local_request(request, context);
    } catch (const std::exception& error) {
        return Error::message(error.what());
    }
}

/// The answer of a request that needs nothing but memory: the refusal of a
/// caller from elsewhere, or a route without state; nothing for the rest.
std::optional<http::Reply> answer_from_memory(const http::LocalRequest& request, const ServiceContext& context) {
    // A page elsewhere must not read or drive the daemon: neither through
    // a cross-origin request nor through a name of its own that resolves to
    // this machine.
    if (zorla::http::is_foreign_caller(request.origin, request.host, context.config.host)) {
        return http::lifecycle_reply(403, false, std::string(zorla::http::k_cross_origin_refused));
    }
    return route_without_state(request);
}

asio::awaitable<Result<void>> write_json_response(tcp::socket& stream, const http::Reply& reply, HeadOnly head_only) {
    co_return co_await zorla::http::write_response(stream, reply.status, reply.body, head_only);
}

/// Routes a request that needs more than memory and writes the reply.
asio::awaitable<Result<void>> answer_from_router(tcp::socket& stream, http::LocalRequest request,
                                                 std::shared_ptr<ServiceContext> context, BlockingExecutor blocking) {
    const HeadOnly head_only = zorla::http::head_only_for(request.method);
    // The router reads and writes state files and may wait on other
    // services: it runs on the blocking pool, never on a loop's thread.
    // The job is a named local: GCC 12 miscompiles a closure temporary
    // passed by value inside a co_await expression.
    auto route = [request = std::move(request), context]() { return route_without_throwing(request, *context); };
    auto reply = co_await run_blocking(blocking, std::move(route));
    if (!reply.ok()) {
        if (is_unreadable_body(reply.error())) co_await zorla::http::refuse_unreadable(stream, 400, reply.error());
        co_return std::move(reply).error();
    }
    // The reply holds the request's active-work slot: it stays alive until
    // the answer is out, so a stop or a drain waits for the write.
    co_return co_await write_json_response(stream, *reply, head_only);
}

asio::awaitable<Result<void>> answer_request(tcp::socket& stream, http::LocalRequest request,
                                             std::shared_ptr<ServiceContext> context, BlockingExecutor blocking) {
    if (const std::optional<http::Reply> answer = answer_from_memory(request, *context)) {
        co_return co_await write_json_response(stream, *answer, zorla::http::head_only_for(request.method));
    }
    co_return co_await answer_from_router(stream, std::move(request), std::move(context), blocking);
}

asio::awaitable<Result<void>> serve_one_request(tcp::socket& stream, ConnectionSlot& slot, RequestBytes received,
                                                std::shared_ptr<ServiceContext> context, BlockingExecutor blocking) {
    auto bytes = co_await zorla::http::read_request(stream, std::move(received), slot);
    if (!bytes.ok()) co_return std::move(bytes).error();
    // Closed by the connection limits, without an answer.
    if (!bytes->has_value()) co_return Result<void>{};
    auto request = parse_local_request(**bytes);
    if (!request.ok()) {
        co_await zorla::http::refuse_unreadable(stream, 400, request.error());
        co_return std::move(request).error();
    }
    co_return co_await answer_request(stream, std::move(request).value(), std::move(context), blocking);
}

void report_uncaught(std::exception_ptr failure) {
    if (failure) report_request_failure(Error::message(describe_exception(failure)));
}

/// The task of a connection on its loop: it owns the socket and the
/// connection's slot, runs `step` on them and reports the step's failure.
template <class Step>
asio::awaitable<void> own_and_serve(ConnectionSlot slot, tcp::socket stream, Step step) {
    Result<void> served = co_await step(stream, slot);
    if (!served.ok()) report_request_failure(served.error());
}

/// Goes on with the connection as a task of `loop` running `step`, once the
/// connection has joined that loop's event set.
template <class Step>
Result<void> continue_on_loop(platform::AcceptedConnection accepted, ConnectionSlot slot,
                              const asio::any_io_executor& loop, Step step) {
    auto stream = platform::adopt_connection(std::move(accepted), loop);
    if (!stream.ok()) return std::move(stream).error();
    asio::co_spawn(loop, own_and_serve(std::move(slot), std::move(*stream), std::move(step)), report_uncaught);
    return {};
}

/// Answers a request that cannot be read with `status` on the loop; the
/// task then reports why.
Result<void> refuse_on_loop(platform::AcceptedConnection accepted, ConnectionSlot slot,
                            const asio::any_io_executor& loop, std::uint16_t status, Error error) {
    return continue_on_loop(
        std::move(accepted), std::move(slot), loop,
        [status, error = std::move(error)](tcp::socket& stream, ConnectionSlot& held) -> asio::awaitable<Result<void>> {
            // While it lingers it counts as unfinished: the first to go at the cap.
            const zorla::http::UnfinishedRequest watched(held, stream);
            co_await zorla::http::refuse_unreadable(stream, status, error);
            co_return error;
        });
}

const std::string& other_user_refusal() {
    static const std::string text = zorla::http::format_json_response(
        403, zorla::http::refusal_body(zorla::http::k_cross_origin_refused));
    return text;
}

}  // namespace

bool is_unreadable_body(const Error& error) { return error.kind() == ErrorKind::json; }

void report_request_failure(const Error& error) {
    write_error_line(std::string(k_request_failed) + error.to_string());
}

Result<void> serve_local_connection(platform::AcceptedConnection accepted, zorla::http::PeerUser peer,
                                    ConnectionSlot slot, const asio::any_io_executor& loop,
                                    std::shared_ptr<ServiceContext> context, BlockingExecutor blocking) {
    // Another user of this machine may not use the daemon at all, nor may a
    // peer the kernel cannot name: refused before a byte of its request is
    // read.
    if (peer == zorla::http::PeerUser::other) {
        return continue_on_loop(std::move(accepted), std::move(slot), loop,
                                [](tcp::socket& stream, ConnectionSlot& held) -> asio::awaitable<Result<void>> {
                                    const zorla::http::UnfinishedRequest watched(held, stream);
                                    co_await zorla::http::answer_and_linger(stream, other_user_refusal());
                                    co_return Result<void>{};
                                });
    }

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
    if (first->has_value() && **first == 0) {
        // Closed before sending a byte: nobody to answer.
        report_request_failure(received.end_of_stream().error());
        return {};
    }
    bool complete = false;
    if (first->has_value()) {
        auto state = received.add(std::string_view(chunk.data(), **first));
        if (!state.ok()) {
            return refuse_on_loop(std::move(accepted), std::move(slot), loop, received.failure_status(),
                                  std::move(state).error());
        }
        complete = *state == RequestBytes::State::complete;
    }
    if (!complete) {
        // More of the request is to come.
        return continue_on_loop(std::move(accepted), std::move(slot), loop,
                                [received = std::move(received), context = std::move(context),
                                 blocking](tcp::socket& stream, ConnectionSlot& held) mutable {
                                    return serve_one_request(stream, held, std::move(received), std::move(context),
                                                             blocking);
                                });
    }

    auto request = parse_local_request(received);
    if (!request.ok()) {
        return refuse_on_loop(std::move(accepted), std::move(slot), loop, 400, std::move(request).error());
    }
    const std::optional<http::Reply> answer = answer_from_memory(*request, *context);
    if (!answer) {
        // A route for the blocking pool.
        return continue_on_loop(std::move(accepted), std::move(slot), loop,
                                [request = std::move(request).value(), context = std::move(context),
                                 blocking](tcp::socket& stream, ConnectionSlot&) mutable {
                                    return answer_from_router(stream, std::move(request), std::move(context),
                                                              blocking);
                                });
    }
    std::string text =
        zorla::http::format_json_response(answer->status, answer->body, zorla::http::head_only_for(request->method));
    const auto sent = platform::send_without_waiting(accepted, text);
    if (!sent.ok()) {
        report_request_failure(sent.error());
        return {};
    }
    if (*sent < text.size()) {
        // The rest of an answer the socket did not take at once.
        return continue_on_loop(std::move(accepted), std::move(slot), loop,
                                [text = std::move(text), sent = *sent](tcp::socket& stream, ConnectionSlot&) {
                                    return zorla::http::write_then_shut_down(stream,
                                                                             std::string_view(text).substr(sent));
                                });
    }
    if (auto shut = platform::shut_down_sending(accepted); !shut.ok()) report_request_failure(shut.error());
    return {};
}

}  // namespace zorla::daemon
