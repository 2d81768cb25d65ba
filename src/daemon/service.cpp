#include "daemon/service.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/connection.hpp"
#include "daemon/remote_step.hpp"
#include "daemon/web_server_supervisor.hpp"
#include "native_work_intents/journal.hpp"
#include "http/accept_batch.hpp"
#include "http/connection_limits.hpp"
#include "platform/listener.hpp"
#include "platform/open_file_limit.hpp"
#include "platform/state_files.hpp"
#include "platform/unique_fd.hpp"
#include "records/events.hpp"
#include "records/service_records.hpp"
#include "state/config.hpp"
#include "state/daemon_log.hpp"
#include "state/drain.hpp"
#include "state/layout.hpp"
#include "state/records.hpp"

namespace zorla::daemon {

namespace {

using asio::ip::tcp;
namespace fs = std::filesystem;

constexpr std::string_view k_invalid_lock = "Invalid native service lock";
constexpr std::string_view k_lock_owned = "Another native Zorla service already owns this directory";
constexpr std::string_view k_lock_would_block = "lock acquisition failed because the operation would block";
constexpr std::string_view k_lock_io_error = "lock acquisition failed due to I/O error";
constexpr std::string_view k_invalid_address = "invalid socket address syntax";
constexpr std::string_view k_accept_failed = "accept local Zorla API connection";

/// The exclusive lock on `daemon-writer.lock` that makes this process the
/// only daemon of its state directory. The lock lives as long as the
/// descriptor: the kernel drops it when the descriptor is closed, however
/// the process ends.
class WriterLock {
public:
    static Result<WriterLock> acquire(const fs::path& path) {
        // The file stays empty, only its lock matters; it is still nobody
        // else's to open.
        Result<platform::UniqueFd> locked =
            platform::lock_file_exclusively(path, platform::LockWait::fail_if_held, 0600);
        if (locked) return WriterLock(std::move(locked).value());
        const Error& error = locked.error();
        // Something other than our lock file sits at the path.
        if (platform::is_refused_file(error)) return Error::message(std::string(k_invalid_lock));
        if (error.os_code() == EWOULDBLOCK) {
            return Error::message(std::string(k_lock_would_block)).context(std::string(k_lock_owned));
        }
        if (error.os_code() == EIO || error.os_code() == ENOLCK) {
            return Error::message(std::string(k_lock_io_error)).context(std::string(k_lock_owned));
        }
        return std::move(locked).error();
    }

private:
    explicit WriterLock(platform::UniqueFd fd) : m_fd(std::move(fd)) {}
    platform::UniqueFd m_fd;
};

Result<tcp::endpoint> parse_daemon_address(const std::string& host, std::uint16_t port) {
    const std::string text = host + ":" + std::to_string(port);
    auto endpoint = platform::parse_socket_address(text);
    if (!endpoint) return Error::message(std::string(k_invalid_address)).context("parse daemon address " + text);
    return *endpoint;
}

/// Binds `endpoint` for `listener`. SO_REUSEADDR lets a restarted daemon
/// bind its port at once although the connections of the one before still
/// sit in TIME_WAIT on it; on Linux it never lets a second listener share
/// the port (binding a port another socket listens on still fails). The
/// daemon's writer lock, not the port, keeps a second daemon of the
/// directory out.
Result<void> bind_listener(tcp::acceptor& listener, const tcp::endpoint& endpoint) {
    auto bound = platform::bind_listener(listener, endpoint, platform::AddressReuse::yes);
    if (!bound.ok()) return std::move(bound).error().context("bind " + platform::socket_address_text(endpoint));
    return {};
}

// ---- seams of later subsystems ------------------------------------------------------

/// Starts the remote-API loop (device registration, feature flags, pings,
/// telemetry flush, update checks) as a detached task with its own context
/// reference. The loop never ends on its own; the runtime drops it when the
/// service stops.
void spawn_remote_loop(const std::shared_ptr<ServiceContext>& context) {
    if (!context || !context->executors) return;
    asio::co_spawn(context->executors->io, run_remote_loop(context), asio::detached);
}

/// Starts the web-server supervisor as a detached task with its own context
/// reference. Nobody waits for it: at stop the runtime drops it at its
/// pause (a job already running on the blocking pool finishes first).
void spawn_web_server_supervisor(const std::shared_ptr<ServiceContext>& context) {
    if (!context || !context->executors) return;
    std::shared_ptr<const void> keep_alive = context;
    asio::co_spawn(context->executors->io, supervise_web_server(std::move(keep_alive), *context), asio::detached);
}

/// SIGTERM and SIGINT are how a console, a logout or a service manager asks
/// a program to stop: they stop the service exactly as POST /stop does. The
/// first one counts; later ones find the stop under way.
void stop_on_termination_signals(asio::signal_set& signals, const std::shared_ptr<ServiceContext>& context) {
    signals.async_wait([weak = std::weak_ptr<ServiceContext>(context)](const std::error_code& error, int) {
        if (error) return;
        auto alive = weak.lock();
        if (!alive || !alive->executors) return;
        // It appends an event: file work, done on the pool for blocking work.
        asio::post(alive->executors->blocking, [alive] {
            close_for_stop(*alive);
            alive->stop.fire();
        });
    });
}

}  // namespace

// ---- runtime ----------------------------------------------------------------------

namespace {

/// One loop per thread: the concurrency hint of one lets a loop run its own
/// handlers without taking its queue's lock, while other threads (the
/// accept loop, the blocking pool) may still post to it.
std::vector<std::unique_ptr<asio::io_context>> make_loops(std::size_t count) {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    loops.reserve(count);
    for (std::size_t i = 0; i < count; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
    return loops;
}

}  // namespace

ServiceRuntime::ServiceRuntime() : ServiceRuntime(platform::scheduler_threads()) {}

ServiceRuntime::ServiceRuntime(std::size_t connection_loops)
    : m_loops(make_loops(std::max<std::size_t>(connection_loops, 1) + 1)), m_blocking(k_blocking_threads) {
    m_keep_running.reserve(m_loops.size());
    for (auto& loop : m_loops) m_keep_running.push_back(asio::make_work_guard(*loop));
    m_threads.reserve(m_loops.size());
    try {
        for (auto& loop : m_loops) m_threads.emplace_back([context = loop.get()] { context->run(); });
    } catch (...) {
        shutdown();
        throw;
    }
}

ServiceRuntime::~ServiceRuntime() { shutdown(); }

asio::io_context::executor_type ServiceRuntime::connection_loop() {
    const std::size_t connection_loops = m_loops.size() - 1;
    const std::size_t index = m_next_loop.fetch_add(1, std::memory_order_relaxed) % connection_loops;
    return m_loops[index + 1]->get_executor();
}

void ServiceRuntime::shutdown() {
    if (m_stopped) return;
    m_stopped = true;
    m_keep_running.clear();
    for (auto& loop : m_loops) loop->stop();
    for (auto& thread : m_threads) thread.join();
    // Blocking work that already runs is let finish (it cannot be
    // interrupted); work not yet started is dropped with the pool.
    m_blocking.stop();
    m_blocking.join();
}

// ---- service ----------------------------------------------------------------------

namespace {

/// The accept loop's listener and the stop listener's view of it. Touched
/// only on the service's strand.
struct AcceptControl {
    explicit AcceptControl(asio::io_context::executor_type io) : listener(io), pause(io) {}

    /// The stop signal fired: end the pending accept or pause.
    void stop() {
        stopping = true;
        std::error_code ignored;
        listener.cancel(ignored);
        pause.cancel();
    }

    tcp::acceptor listener;
    /// The listener's own address.
    tcp::endpoint bound;
    asio::steady_timer pause;
    bool stopping = false;
    /// The connections of one wake-up, between their accept and their
    /// hand-over.
    zorla::http::AcceptBatch batch;
};

/// A failed accept (out of descriptors, a connection aborted in the
/// backlog) must not end the service: it is reported, and a pause keeps a
/// persistent failure from spinning.
void report_accept_failure(Error error) {
    write_error_line(std::move(error).context(std::string(k_accept_failed)).to_string());
}

/// Serves an accepted connection on `loop`: only that loop's thread ever
/// touches it, and if it needs more than one read and one send it joins
/// that loop's own event set there and its task runs there to its end.
void serve_on_loop(platform::AcceptedConnection accepted, zorla::http::PeerUser peer, zorla::http::ConnectionSlot slot,
                   asio::io_context::executor_type loop, std::shared_ptr<ServiceContext> context,
                   BlockingExecutor blocking) {
    asio::post(loop, [accepted = std::move(accepted), peer, slot = std::move(slot), loop,
                      context = std::move(context), blocking]() mutable {
        auto served = serve_local_connection(std::move(accepted), peer, std::move(slot), loop,
                                                   std::move(context), blocking);
        if (!served.ok()) report_accept_failure(std::move(served).error());
    });
}

/// Takes every connection waiting in the backlog (up to a batch) and hands
/// each to the next connection loop. False after a failed accept, which is
/// reported, and when the connection limits have no room (`wake` is then
/// called once they have).
bool take_waiting_connections(AcceptControl& control, zorla::http::ConnectionLimits& limits,
                              const std::function<void()>& wake, ServiceRuntime& runtime,
                              const std::shared_ptr<ServiceContext>& context) {
    zorla::http::AcceptBatch& batch = control.batch;
    zorla::http::take_waiting_connections(control.listener, control.bound, limits, wake, batch);
    for (std::size_t i = 0; i < batch.connections.size(); ++i) {
        serve_on_loop(std::move(batch.connections[i]), batch.peers[i], std::move(batch.slots[i]),
                      runtime.connection_loop(), context, runtime.blocking());
    }
    if (batch.failure) report_accept_failure(std::move(*batch.failure));
    return batch.more;
}

}  // namespace

struct DaemonService::Parts {
    Parts(ServiceRuntime& service_runtime, WriterLock writer_lock)
        : runtime(service_runtime),
          lock(std::move(writer_lock)),
          strand(asio::make_strand(service_runtime.io())),
          control(std::make_shared<AcceptControl>(service_runtime.io())),
          termination(service_runtime.io(), SIGTERM, SIGINT) {}

    ServiceRuntime& runtime;
    // Released last: the lock outlives the listener and the context.
    WriterLock lock;
    /// Shared with every connection while it is held.
    std::shared_ptr<zorla::http::ConnectionLimits> limits;
    asio::strand<asio::io_context::executor_type> strand;
    std::shared_ptr<AcceptControl> control;
    /// Caught from the moment the lock is held until the service is
    /// released; a signal that comes during the start is acted on once the
    /// context exists.
    asio::signal_set termination;
};

DaemonService::DaemonService(std::unique_ptr<Parts> parts) : m_parts(std::move(parts)) {}

DaemonService::~DaemonService() { release(); }

Result<std::unique_ptr<DaemonService>> DaemonService::start(DaemonArgs args, ServiceRuntime& runtime) {
    state::StateLayout layout = state::resolve_state_layout();
    if (auto created = state::ensure_state_dirs(layout); !created.ok()) return std::move(created).error();

    auto lock = WriterLock::acquire(state::writer_lock_file(layout));
    if (!lock.ok()) return std::move(lock).error();
    // A state root made by hand or by an older version may be open to other
    // users; what the daemon keeps there is the user's alone. Only the
    // daemon that owns the directory changes it, and says so once.
    if (auto tightened = platform::make_folder_private(layout.root); !tightened.ok()) {
        return std::move(tightened).error().context("restrict " + layout.root.string());
    } else if (*tightened) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(**tightened));
        state::log_daemon_message(layout, "state directory " + layout.root.string() +
                                              " was open to other users (mode " + mode + "); it is now 0700");
    }
    auto parts = std::make_unique<Parts>(runtime, std::move(lock).value());
    // Idle peers must not use up the descriptors the daemon needs for its
    // own files and runs.
    parts->limits = zorla::http::ConnectionLimits::create(
        runtime.io(), zorla::http::connection_cap(platform::raise_open_file_limit()), zorla::http::request_deadline(),
        std::string(k_connections_label));

    auto loaded = state::load_effective_config(layout, std::move(args));
    if (!loaded.ok()) return std::move(loaded).error();
    state::ZorlaConfig config = std::move(loaded).value();
    auto device_id = state::load_or_create_device_id(layout);
    if (!device_id.ok()) return std::move(device_id).error();

    const std::string configured_open_url = config.open_url;
    const std::uint16_t configured_port = config.port;
    auto endpoint = parse_daemon_address(config.host, config.port);
    if (!endpoint.ok()) return std::move(endpoint).error();
    tcp::acceptor& listener = parts->control->listener;
    if (auto bound = bind_listener(listener, *endpoint); !bound.ok()) return std::move(bound).error();
    std::error_code code;
    const tcp::endpoint local = listener.local_endpoint(code);
    if (code) return platform::error_from_code(code);
    parts->control->bound = local;
    config.port = local.port();
    // Only the address of the configured host and port follows the port
    // actually bound; an address set to anything else is the user's choice.
    if (configured_open_url == "http://" + config.host + ":" + std::to_string(configured_port)) {
        config.open_url = state::config_local_url(config);
    }
    const std::string url = "http://" + platform::socket_address_text(local);

    auto context = std::make_shared<ServiceContext>();
    // Each intent that has to stay is said in the log, with why: it keeps
    // work admission closed until a later start settles it.
    const auto note = [&layout](const fs::path& file, const std::string& why) {
        state::log_daemon_message(layout, "native work intent " + file.string() + " kept: " + why);
    };
    auto unconfirmed = native_work_intents::recover_native_work_intents(layout, note);
    if (!unconfirmed.ok()) return std::move(unconfirmed).error();
    if (*unconfirmed) {
        state::mark_native_cleanup_unconfirmed(context->native_drain);
        context->cleanup_confirmed = false;
    }
    const bool accepting_work = !state::native_drain_blocks_work(context->native_drain);

    records::DaemonRecord record;
    record.pid = static_cast<std::uint32_t>(::getpid());
    record.host = config.host;
    record.port = config.port;
    record.url = url;
    record.accepting_work = accepting_work;
    record.started_at = state::now_unix_ms_text();
    if (auto written = state::write_daemon_record(layout, record); !written.ok()) return std::move(written).error();

    context->instance_id = std::to_string(record.pid) + ":" + record.started_at;
    context->device_id = std::move(device_id).value();
    context->account_email = config.account_email;
    context->accepting_work.store(accepting_work);
    context->layout = std::move(layout);
    context->config = std::move(config);
    context->executors = TaskExecutors{runtime.io(), runtime.blocking()};

    const state::ZorlaConfig& settings = context->config;
    record_daemon_event(*context, records::k_daemon_started,
                        records::daemon_started_metadata(settings.host, settings.port, settings.open_url,
                                                        settings.launch_at_login_policy, settings.telemetry_policy));

    stop_on_termination_signals(parts->termination, context);
    std::unique_ptr<DaemonService> service(new DaemonService(std::move(parts)));
    service->m_context = std::move(context);
    return service;
}

asio::awaitable<Result<void>> DaemonService::serve() {
    // The loop, the stop listener and the stop sequence share the listener:
    // all of them run on the service's strand.
    co_return co_await asio::co_spawn(m_parts->strand, accept_until_stopped(), asio::use_awaitable);
}

asio::awaitable<Result<void>> DaemonService::accept_until_stopped() {
    AcceptControl& control = *m_parts->control;
    ServiceRuntime& runtime = m_parts->runtime;

    m_context->stop.on_fire([weak = std::weak_ptr<AcceptControl>(m_parts->control), strand = m_parts->strand] {
        asio::post(strand, [weak] {
            if (auto alive = weak.lock()) alive->stop();
        });
    });

    // Room under the connection cap ends the pause at once.
    const std::function<void()> wake = [weak = std::weak_ptr<AcceptControl>(m_parts->control),
                                        strand = m_parts->strand] {
        asio::post(strand, [weak] {
            if (auto alive = weak.lock()) alive->pause.cancel();
        });
    };
    auto pause = [&control]() -> asio::awaitable<void> {
        control.pause.expires_after(platform::k_accept_retry_pause);
        std::error_code ignored;
        co_await control.pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    };

    while (!control.stopping) {
        std::error_code code;
        co_await control.listener.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, code));
        if (control.stopping) break;
        if (code) {
            report_accept_failure(platform::error_from_code(code));
            co_await pause();
            continue;
        }
        if (!take_waiting_connections(control, *m_parts->limits, wake, runtime, m_context)) {
            co_await pause();
        }
    }

    // The stop sequence. Whoever fired the signal has already requested the
    // native stop; asking again changes nothing and covers any other firer.
    ServiceContext& context = *m_context;
    state::request_native_stop(context.native_drain);
    asio::steady_timer poll(m_parts->strand);
    while (state::active_work_count(context.native_drain) != 0) {
        poll.expires_after(k_stop_poll);
        std::error_code ignored;
        co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    Result<void> removed = state::remove_daemon_record(context.layout);
    release();
    co_return removed;
}

void DaemonService::release() {
    if (m_context) {
        m_context->stop.on_fire({});
        m_context.reset();
    }
    // The listener goes before the lock (Parts declares them so).
    m_parts.reset();
}

asio::awaitable<Result<void>> run_daemon_service(DaemonArgs args, ServiceRuntime& runtime) {
    auto started = DaemonService::start(std::move(args), runtime);
    if (!started.ok()) co_return std::move(started).error();
    std::unique_ptr<DaemonService> service = std::move(started).value();
    spawn_remote_loop(service->context());
    spawn_web_server_supervisor(service->context());
    co_return co_await service->serve();
}

}  // namespace zorla::daemon
