#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "json/reader.hpp"
#include "state/admission.hpp"
#include "state/config.hpp"
#include "state/drain.hpp"
#include "state/layout.hpp"

namespace zorla::daemon {

/// The one-shot stop signal of a running service. Firing it wakes the
/// accept loop, which then runs the stop sequence. Only the first fire
/// counts; later ones change nothing.
class StopSignal {
public:
    /// Installed once by the service before the accept loop starts; called
    /// (from any thread) on the first fire.
    void on_fire(std::function<void()> callback);
    /// Returns true for the call that fired it, false when it already was.
    bool fire();
    bool fired() const;

private:
    mutable std::mutex m_mutex;
    bool m_fired = false;                 // guarded by m_mutex
    std::function<void()> m_callback;     // guarded by m_mutex
};

/// Where the service's own tasks run: the scheduler, and the pool for work
/// that blocks (files, processes, slow routes).
struct TaskExecutors {
    asio::io_context::executor_type io;
    asio::thread_pool::executor_type blocking;
};

/// The running service's shared context: built once when the service
/// starts and shared by reference with every connection task, background
/// task and run task. The plain fields never change after it is built; the
/// mutable ones carry their own synchronisation.
struct ServiceContext : std::enable_shared_from_this<ServiceContext> {
    state::StateLayout layout;
    /// The effective configuration, `port` the bound port and `openUrl`
    /// following it where it was the default address.
    state::ZorlaConfig config;
    /// "<pid>:<startedAt of daemon.json>".
    std::string instance_id;
    std::string device_id;

    /// The signed-in account; guarded by `account_mutex`.
    std::mutex account_mutex;
    std::optional<std::string> account_email;

    /// Whether new work is admitted. Read anywhere without a lock; changed
    /// only while holding `admission_owner`'s lock.
    std::atomic<bool> accepting_work{true};
    /// The update admission lock and its pause owner. Lock order: this
    /// first, then `native_drain`.
    state::AdmissionOwner admission_owner;
    state::NativeDrainState native_drain;
    StopSignal stop;
    std::atomic<std::uint64_t> web_server_restarts{0};
    /// False when the cleanup of an earlier daemon's native work could not
    /// be confirmed at start.
    bool cleanup_confirmed = true;
    /// Set by the service before it accepts connections. Contexts built
    /// without a runtime (in-process tests) have none, and requests that
    /// would start a task (a run, a restart) are then refused as failed.
    std::optional<TaskExecutors> executors;
};

/// A share of the context for a task that may outlive the request that
/// started it: the task holds it until it ends, so the context (and the
/// state inside it that the task borrows) cannot go away under it. Null for
/// a context that no shared pointer owns (in-process tests, whose owner
/// outlives every task).
std::shared_ptr<const void> keep_context_alive(ServiceContext& context);

/// The service configuration without the owner's credentials and account:
/// `apiAuthToken`, `companySecret` and `accountEmail` absent, `planState`
/// "unknown".
state::ZorlaConfig clone_service_config(const ServiceContext& context);

/// What a stop request does before it fires the stop signal, whoever asks
/// (`POST /stop`, or SIGTERM and SIGINT, the console's stop request): under
/// the update admission lock it forgets a pending update-admission pause,
/// requests the native stop (from now on no native work is admitted) and
/// stops accepting work; then it records "daemon.stop_requested" with the
/// active-work count. Firing `stop` is the caller's.
void close_for_stop(ServiceContext& context);

/// Records one of the service's own events ("daemon.started",
/// "daemon.stop_requested", ...) in the service's own `telemetry.jsonl`,
/// with the daemon's identity and device id, when the configuration's
/// telemetry policy allows events. Never fails: an event that cannot be
/// appended is dropped. Any thread; it appends to the file synchronously.
void record_daemon_event(const ServiceContext& context, std::string_view name, json::Value metadata);

}  // namespace zorla::daemon
