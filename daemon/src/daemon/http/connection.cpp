#include "daemon/http/connection.hpp"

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

/// Reads until the request is complete or the peer closes its sending side.
asio::awaitable<Result<LocalRequest>> read_local_request(tcp::socket& stream) {
    auto bytes = co_await zorla::http::read_request(stream);
    if (!bytes.ok()) co_return std::move(bytes).error();
    co_return parse_request(bytes->bytes(), bytes->head_end(), bytes->declared_length());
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

asio::awaitable<Result<void>> serve_one_request(tcp::socket& stream, std::shared_ptr<ServiceContext> context,
                                                BlockingExecutor blocking) {
    auto request = co_await read_local_request(stream);
    if (!request.ok()) co_return std::move(request).error();

    // A page elsewhere must not read or drive the daemon: neither through
    // a cross-origin request nor through a name of its own that resolves to
    // this machine (browsers send no Origin on a same-origin GET).
    const bool foreign_origin = request->origin && !is_loopback_origin(*request->origin);
    const bool foreign_host = request->host && !is_allowed_host(*request->host, context->config.host);
    if (foreign_origin || foreign_host) {
        // A named local, not a temporary inside the co_await (see below).
        const Reply refusal = lifecycle_reply(403, false, std::string(k_cross_origin_refused));
        co_return co_await write_json_response(stream, refusal);
    }

    if (const std::optional<Reply> answer = route_without_state(*request)) {
        co_return co_await write_json_response(stream, *answer);
    }

    // The router reads and writes state files and may wait on other
    // services: it runs on the blocking pool, never on a scheduler thread.
    // The job is a named local: GCC 12 miscompiles a closure temporary
    // passed by value inside a co_await expression.
    auto route = [request = std::move(request).value(), context]() {
        return route_without_throwing(request, *context);
    };
    auto reply = co_await run_blocking(blocking, std::move(route));
    if (!reply.ok()) co_return std::move(reply).error();
    // The reply holds the request's active-work slot: it stays alive until
    // the answer is out, so a stop or a drain waits for the write.
    co_return co_await write_json_response(stream, *reply);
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
    Result<void> served = co_await serve_one_request(stream, std::move(context), blocking);
    if (!served.ok()) report_request_failure(served.error());
}

}  // namespace zorla::daemon::http
