#include "analytics/service.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "analytics/aggregate.hpp"
#include "analytics/service_record.hpp"
#include "http/accept_batch.hpp"
#include "http/caller_checks.hpp"
#include "http/connection_limits.hpp"
#include "http/exchange.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "platform/error_code.hpp"
#include "platform/listener.hpp"
#include "platform/open_file_limit.hpp"
#include "platform/standard_error.hpp"
#include "records/local_api_replies.hpp"
#include "state/layout.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorla::analytics {

namespace {

using asio::ip::tcp;

constexpr std::string_view k_invalid_address = "invalid socket address syntax";
constexpr std::string_view k_accept_failed = "accept analytics API connection";
constexpr std::string_view k_collect_failed = "collect analytics snapshot";
constexpr std::string_view k_started = "analytics daemon started at ";
constexpr std::string_view k_stopped = "analytics daemon stopped";
constexpr std::string_view k_stopping = "analytics daemon stopping";
constexpr std::string_view k_not_found = "not found";
/// How the connection limits name the service in their log lines.
constexpr std::string_view k_connections_label = "analytics API";

/// What every connection task shares with the accept loop.
class ServiceState {
public:
    ServiceState(state::StateLayout layout, records::AnalyticsRecord record, AnalyticsExecutors executors,
                 asio::strand<asio::any_io_executor> accept_strand, tcp::acceptor listener, tcp::endpoint bound)
        : m_layout(std::move(layout)),
          m_record(std::move(record)),
          m_executors(std::move(executors)),
          m_accept_strand(std::move(accept_strand)),
          m_listener(std::move(listener)),
          m_bound(std::move(bound)),
          m_pause(m_accept_strand),
          m_limits(http::ConnectionLimits::create(m_accept_strand,
                                                  http::connection_cap(platform::raise_open_file_limit()),
                                                  http::request_deadline(), std::string(k_connections_label))),
          m_health(health_body()) {}

    const state::StateLayout& layout() const { return m_layout; }
    const records::AnalyticsRecord& record() const { return m_record; }
    const AnalyticsExecutors& executors() const { return m_executors; }
    const std::shared_ptr<http::ConnectionLimits>& limits() const { return m_limits; }
    const std::string& health() const { return m_health; }
    /// Touched only on the accept strand.
    tcp::acceptor& listener() { return m_listener; }
    const tcp::endpoint& bound() const { return m_bound; }
    http::AcceptBatch& batch() { return m_batch; }
    asio::steady_timer& pause() { return m_pause; }
    asio::strand<asio::any_io_executor>& accept_strand() { return m_accept_strand; }
    bool stopping() const { return m_stopping; }

    /// A stop request arrived; whether it is the first. Its answer is then
    /// on its way until `stop_answered`.
    void stop_requested() {
        const std::lock_guard lock(m_stop_mutex);
        m_stop_taken = true;
        ++m_stop_answers;
    }

    /// SIGTERM or SIGINT: a stop request without an answer to write.
    void stop_signalled(const std::shared_ptr<ServiceState>& self) {
        stop_requested();
        stop_answered(self);
    }

    /// A stop request's answer is out (or failed): once every stop answer
    /// is out the accept loop is told to stop.
    void stop_answered(const std::shared_ptr<ServiceState>& self) {
        {
            const std::lock_guard lock(m_stop_mutex);
            --m_stop_answers;
            if (!m_stop_taken || m_stop_answers != 0 || m_stop_sent) return;
            m_stop_sent = true;
        }
        asio::post(m_accept_strand, [self] {
            self->m_stopping = true;
            std::error_code ignored;
            self->m_listener.cancel(ignored);
            self->m_pause.cancel();
        });
    }

private:
    std::string health_body() const {
        std::string body;
        json::Writer writer(body, json::Style::compact);
        writer.begin_object();
        writer.key("message");
        writer.string(std::string(k_service_name) + " " + m_record.url);
        writer.key("pid");
        writer.unsigned_integer(m_record.pid);
        writer.key("service");
        writer.string(k_service_name);
        writer.key("startedAt");
        writer.string(m_record.started_at);
        writer.key("stateDir");
        writer.string(util::utf8_lossy(m_layout.root.native()));
        writer.key("success");
        writer.boolean(true);
        writer.key("version");
        writer.string(k_service_version);
        writer.end_object();
        return body;
    }

    state::StateLayout m_layout;
    records::AnalyticsRecord m_record;
    AnalyticsExecutors m_executors;
    asio::strand<asio::any_io_executor> m_accept_strand;
    tcp::acceptor m_listener;
    tcp::endpoint m_bound;
    http::AcceptBatch m_batch;
    asio::steady_timer m_pause;
    std::shared_ptr<http::ConnectionLimits> m_limits;
    std::string m_health;
    bool m_stopping = false;

    std::mutex m_stop_mutex;
    bool m_stop_taken = false;    // GUARDED_BY(m_stop_mutex)
    bool m_stop_sent = false;     // GUARDED_BY(m_stop_mutex)
    int m_stop_answers = 0;       // GUARDED_BY(m_stop_mutex)
};

std::string lifecycle_body(bool success, std::string_view message) {
    return json::to_compact(records::LifecycleResponse{success, std::string(message)});
}

/// The job of one `GET /metrics` on the pool for blocking work: the current
/// ownership context (none when it cannot be resolved), kept only when the
/// request names its generation, and the snapshot for it.
asio::awaitable<std::string> metrics_job(state::StateLayout layout, std::optional<std::string> generation) {
    std::optional<state::OwnershipContext> context;
    if (auto resolved = state::resolve_ownership_context(layout); resolved.ok()) context = std::move(*resolved);
    context = context_matching_header(std::move(context), generation);
    const AnalyticsSnapshot snapshot = collect_analytics_snapshot(layout, context, k_service_source);
    std::string body;
    write_analytics_snapshot_json(body, snapshot);
    co_return body;
}

/// The answer to a peer that is not this service's user.
const std::string& other_user_refusal() {
    static const std::string text =
        http::format_json_response(403, http::refusal_body(http::k_cross_origin_refused));
    return text;
}

asio::awaitable<Result<void>> handle_analytics_request(std::shared_ptr<ServiceState> state, tcp::socket& stream,
                                                       http::ConnectionSlot& slot, http::PeerUser peer) {
    // Another user of this machine may not read the metrics or stop the
    // service: refused before a byte of its request is read.
    if (peer == http::PeerUser::other) {
        // While it lingers it counts as unfinished: the first to go at the cap.
        const http::UnfinishedRequest watched(slot, stream);
        co_await http::answer_and_linger(stream, other_user_refusal());
        co_return Result<void>{};
    }
    auto request = co_await http::read_request(stream, http::RequestBytes(), slot);
    if (!request.ok()) co_return std::move(request).error();
    // Closed by the connection limits, without an answer.
    if (!request->has_value()) co_return Result<void>{};
    const std::string head = (*request)->head();
    auto line = http::parse_request_line(head);
    if (!line.ok()) {
        co_await http::refuse_unreadable(stream, 400, line.error());
        co_return std::move(line).error();
    }
    const std::string& method = line->method;
    const std::string& path = line->path;
    const http::HeadOnly head_only = http::head_only_for(method);

    // A page elsewhere must not stop the service or read its metrics, nor
    // a page whose own name resolves to this machine.
    if (http::is_foreign_caller(http::trimmed_header_value(head, "origin"), http::trimmed_header_value(head, "host"),
                                state->record().host)) {
        const std::string body = http::refusal_body(http::k_cross_origin_refused);
        co_return co_await http::write_response(stream, 403, body, head_only);
    }
    if (method == "GET" && (path == "/health" || path == "/status")) {
        co_return co_await http::write_response(stream, 200, state->health());
    }
    if (method == "GET" && path == "/metrics") {
        std::string body;
        try {
            body = co_await asio::co_spawn(state->executors().blocking,
                                           metrics_job(state->layout(), http::exact_header_value(head, "x-zorla-context")),
                                           asio::use_awaitable);
        } catch (...) {
            co_return Error::message(describe_exception(std::current_exception())).context(std::string(k_collect_failed));
        }
        co_return co_await http::write_response(stream, 200, body);
    }
    if (method == "POST" && path == "/stop") {
        state->stop_requested();
        const std::string body = lifecycle_body(true, k_stopping);
        Result<void> written = co_await http::write_response(stream, 200, body);
        state->stop_answered(state);
        co_return written;
    }
    const std::string body = lifecycle_body(false, k_not_found);
    co_return co_await http::write_response(stream, 404, body, head_only);
}

/// The task of one connection; `slot` counts it until the socket is gone.
asio::awaitable<void> serve_analytics_connection(std::shared_ptr<ServiceState> state, http::ConnectionSlot slot,
                                                 tcp::socket stream, http::PeerUser peer) {
    Result<void> served = co_await handle_analytics_request(std::move(state), stream, slot, peer);
    if (!served.ok()) platform::write_error_line(std::string(k_request_failed) + served.error().to_string());
}

void report_uncaught(std::exception_ptr failure) {
    if (failure) platform::write_error_line(std::string(k_request_failed) + describe_exception(failure));
}

/// A failed accept (out of descriptors, a connection aborted in the
/// backlog) must not end the service: it is said on standard error, and a
/// pause keeps a persistent failure from spinning.
void report_accept_failure(Error error) {
    platform::write_error_line(std::move(error).context(std::string(k_accept_failed)).to_string());
}

/// Takes the connections waiting in the backlog (up to a batch) and starts
/// a task for each, on a strand of its own (its socket, and the limits'
/// closing of it, go one at a time). A connection that cannot join the
/// event loop is reported and its slot given back at once. False after a
/// failed accept, which is reported, and when the connection limits have no
/// room (the pause then ends once they have).
bool take_waiting_connections(const std::shared_ptr<ServiceState>& state) {
    const std::function<void()> wake = [weak = std::weak_ptr<ServiceState>(state)] {
        if (auto alive = weak.lock()) asio::post(alive->accept_strand(), [alive] { alive->pause().cancel(); });
    };
    http::AcceptBatch& batch = state->batch();
    http::take_waiting_connections(state->listener(), state->bound(), *state->limits(), wake, batch);
    for (std::size_t i = 0; i < batch.connections.size(); ++i) {
        http::ConnectionSlot slot = std::move(batch.slots[i]);
        auto strand = asio::make_strand(state->executors().scheduler);
        auto stream = platform::adopt_connection(std::move(batch.connections[i]), strand);
        if (!stream.ok()) {
            report_accept_failure(std::move(stream).error());
            continue;
        }
        asio::co_spawn(strand, serve_analytics_connection(state, std::move(slot), std::move(*stream), batch.peers[i]),
                       report_uncaught);
    }
    if (batch.failure) report_accept_failure(std::move(*batch.failure));
    return batch.more;
}

/// Runs on the accept strand until the stop: then the stop line, the
/// record's removal and the result.
asio::awaitable<Result<void>> accept_until_stopped(std::shared_ptr<ServiceState> state) {
    tcp::acceptor& listener = state->listener();
    while (!state->stopping()) {
        std::error_code code;
        co_await listener.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, code));
        if (state->stopping()) break;
        if (code) report_accept_failure(platform::error_from_code(code));
        if (code || !take_waiting_connections(state)) {
            state->pause().expires_after(platform::k_accept_retry_pause);
            co_await state->pause().async_wait(asio::redirect_error(asio::use_awaitable, code));
        }
    }
    std::error_code ignored;
    listener.close(ignored);
    append_analytics_log(state->layout(), k_stopped);
    co_return remove_analytics_record(state->layout(), state->record().pid);
}

}  // namespace

asio::awaitable<Result<void>> run_analytics_server(AnalyticsArgs args, AnalyticsExecutors executors,
                                                   asio::signal_set& termination) {
    state::StateLayout layout = state::resolve_state_layout();
    if (auto created = state::ensure_state_dirs(layout); !created.ok()) co_return std::move(created).error();

    const std::string address = args.host + ":" + std::to_string(args.port);
    const auto endpoint = platform::parse_socket_address(address);
    if (!endpoint) {
        co_return Error::message(std::string(k_invalid_address)).context("parse analytics address " + address);
    }

    // The listener belongs to the accept loop's strand from the start.
    auto accept_strand = asio::make_strand(executors.scheduler);
    tcp::acceptor listener(accept_strand);
    if (auto bound = platform::bind_listener(listener, *endpoint, platform::AddressReuse::yes); !bound.ok()) {
        co_return std::move(bound).error().context("bind analytics daemon " + platform::socket_address_text(*endpoint));
    }
    std::error_code code;
    const tcp::endpoint local = listener.local_endpoint(code);
    if (code) co_return platform::error_from_code(code);

    records::AnalyticsRecord record;
    record.pid = static_cast<std::uint32_t>(::getpid());
    record.host = args.host;
    record.port = local.port();
    record.url = "http://" + platform::socket_address_text(local);
    record.started_at = state::now_unix_ms_text();
    if (auto written = write_analytics_record(layout, record); !written.ok()) co_return std::move(written).error();
    append_analytics_log(layout, std::string(k_started) + record.url);

    auto state = std::make_shared<ServiceState>(std::move(layout), std::move(record), executors, accept_strand,
                                                std::move(listener), local);
    // A signal caught while the service was starting is delivered here at
    // once. Later ones stay caught and find the stop under way.
    termination.async_wait([weak = std::weak_ptr<ServiceState>(state)](const std::error_code& error, int) {
        if (error) return;
        if (auto alive = weak.lock()) alive->stop_signalled(alive);
    });
    co_return co_await asio::co_spawn(accept_strand, accept_until_stopped(std::move(state)), asio::use_awaitable);
}

}  // namespace zorla::analytics
