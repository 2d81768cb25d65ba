#pragma once

// The daemon service from start to stop: it takes the state directory's
// writer lock, merges the configuration, binds the local API listener,
// publishes `daemon.json`, serves one task per connection until the stop
// signal fires, waits for the native work in flight and removes
// `daemon.json` again.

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

#include "platform/standard_error.hpp"
#include "platform/task_runtime.hpp"
#include "daemon/args.hpp"
#include "daemon/service_context.hpp"
#include "util/error.hpp"

namespace zorla::daemon {

/// The runtime of the service role and its pool for blocking work.
using BlockingExecutor = platform::BlockingExecutor;
using ServiceRuntime = platform::TaskRuntime;
using platform::k_blocking_threads;
using platform::run_blocking;

using platform::write_error_line;

/// The polling step of the stop sequence's wait for native work.
inline constexpr std::chrono::milliseconds k_stop_poll{25};
/// The pause after a failed accept before the next one.
inline constexpr std::chrono::milliseconds k_accept_retry_pause{100};

/// One run of the daemon service. `start` does everything up to the accept
/// loop; `serve` is the accept loop and the stop sequence. Owns the writer
/// lock and the listener, which it releases (after its reference to the
/// context) when `serve` ends or when it is destroyed.
class DaemonService {
public:
    /// The start sequence: resolves the state directory (from the
    /// environment) and creates its folders, takes the writer lock, loads the
    /// effective configuration with `args` as its command-line layer and the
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
    /// pause. The only error is the one of removing `daemon.json`. Await it
    /// once, from any executor.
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
