#pragma once

// The daemon service from start to stop: it takes the state directory's
// writer lock, merges the configuration, binds the local API listener,
// publishes `daemon.json`, serves one task per connection until the stop
// signal fires, waits for the native work in flight and removes
// `daemon.json` again.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "daemon/args.hpp"
#include "daemon/context/service_context.hpp"
#include "platform/standard_error.hpp"
#include "platform/task_runtime.hpp"
#include "util/error.hpp"

namespace zorla::daemon {

/// The pool for blocking work, its width and the hand-off to it are the
/// program runtime's own.
using BlockingExecutor = platform::BlockingExecutor;
using platform::k_blocking_threads;
using platform::run_blocking;

/// The asynchronous runtime of the service role: event loops, each an
/// `io_context` run by exactly one thread, and a separate pool for blocking
/// work, so that no loop thread ever blocks on a file, a process or a slow
/// route.
///
/// The service loop (`io`) runs the accept loop, the stop sequence, the
/// background tasks and the run tasks. The connection loops, one per
/// logical processor, serve the connections: the accept loop hands each
/// accepted connection to the next connection loop in turn, and it runs
/// there from its first read to its close. Loops share no queue and no
/// lock, so the request path grows with the processors instead of
/// contending on one scheduler (see docs/request-path.md).
///
/// Built on the main thread; `shutdown` (or the destructor) stops every
/// loop, waits for their threads and for blocking work already running,
/// then drops every task still pending at its suspension point.
class ServiceRuntime {
public:
    /// One connection loop per logical processor this process may run on.
    /// Throws std::system_error when a thread or a loop cannot be created
    /// (the one exception that leaves this module: there is no runtime to
    /// report it through yet).
    ServiceRuntime();
    /// `connection_loops` connection loops (at least one).
    explicit ServiceRuntime(std::size_t connection_loops);
    ~ServiceRuntime();
    ServiceRuntime(const ServiceRuntime&) = delete;
    ServiceRuntime& operator=(const ServiceRuntime&) = delete;

    /// The service loop.
    asio::io_context::executor_type io() { return m_loops.front()->get_executor(); }
    /// The connection loop of the next accepted connection: each in turn.
    /// Any thread.
    asio::io_context::executor_type connection_loop();
    BlockingExecutor blocking() { return m_blocking.get_executor(); }

    /// Idempotent. Must not be called from a thread of the runtime.
    void shutdown();

private:
    using KeepRunning = asio::executor_work_guard<asio::io_context::executor_type>;

    /// The service loop first, then the connection loops.
    std::vector<std::unique_ptr<asio::io_context>> m_loops;
    // Declared after m_loops: its pending jobs hold work on the loops and
    // resume tasks there, so it must go first.
    asio::thread_pool m_blocking;
    std::vector<KeepRunning> m_keep_running;
    std::vector<std::thread> m_threads;
    std::atomic<std::size_t> m_next_loop{0};
    bool m_stopped = false;
};

using platform::write_error_line;

/// The polling step of the stop sequence's wait for native work.
inline constexpr std::chrono::milliseconds k_stop_poll{25};

/// One run of the daemon service. `start` does everything up to the accept
/// loop; `serve` is the accept loop and the stop sequence. Owns the writer
/// lock and the listener, which it releases (after its reference to the
/// context) when `serve` ends or when it is destroyed.
class DaemonService {
public:
    /// The start sequence: resolves the state directory (from the
    /// environment) and creates its folders, takes the writer lock, raises
    /// the soft limit of open files to the hard one, loads the effective
    /// configuration with `args` as its command-line layer and the
    /// device id, binds the listener, writes `daemon.json`, builds the
    /// context and records `daemon.started`. Errors, each returned at once
    /// with whatever was taken released:
    /// - "Invalid native service lock" (the lock file is a folder or a link);
    /// - "Another native Zorla service already owns this directory" over
    ///   "lock acquisition failed because the operation would block" or
    ///   "lock acquisition failed due to I/O error";
    /// - "parse daemon address <host>:<port>" over "invalid socket address
    ///   syntax" (only an IPv4 literal or a bracketed IPv6 literal; no name
    ///   is resolved);
    /// - "bind <address>" over the system error;
    /// - the errors of the state directory, the configuration, the device id
    ///   and `daemon.json`.
    /// Runs synchronously on the calling thread.
    static Result<std::unique_ptr<DaemonService>> start(DaemonArgs args, ServiceRuntime& runtime);

    ~DaemonService();
    DaemonService(const DaemonService&) = delete;
    DaemonService& operator=(const DaemonService&) = delete;

    /// The context shared with every task; absent once `serve` has ended.
    const std::shared_ptr<ServiceContext>& context() const { return m_context; }

    /// Accepts connections, one detached connection task each, until the
    /// context's stop signal fires (`POST /stop`, the restart task, or
    /// SIGTERM or SIGINT, which from `start` on stop the service exactly as
    /// `POST /stop` does); then the stop sequence: the native stop
    /// is requested, the active work is polled every 25 ms until none is
    /// left, `daemon.json` is removed, and the context reference, the stop
    /// listener, the listener and the writer lock are released in that
    /// order. A failed accept is reported on standard error ("accept local
    /// Zorla API connection: <error>") and accepting goes on after a short
    /// pause. Connections are held under the service's connection limits
    /// (`http::ConnectionLimits`: a request deadline, and a cap at 80 % of
    /// the open-file limit, which `start` raised to its hard limit). The only
    /// error is the one of removing `daemon.json`. Await it once, from any
    /// executor.
    asio::awaitable<Result<void>> serve();

private:
    struct Parts;
    explicit DaemonService(std::unique_ptr<Parts> parts);
    asio::awaitable<Result<void>> accept_until_stopped();
    void release();

    std::unique_ptr<Parts> m_parts;
    std::shared_ptr<ServiceContext> m_context;
};

/// The service role's main task: `DaemonService::start`, the background
/// tasks, then `serve`. Returns success after a completed stop sequence, or
/// the error chain that ends the process with status 1.
asio::awaitable<Result<void>> run_daemon_service(DaemonArgs args, ServiceRuntime& runtime);

}  // namespace zorla::daemon
