#pragma once

// The web-server supervisor: a task that lives as long as the service and
// keeps the web bridge recorded in `web-server.json` alive. Every pass it
// reads the record, probes the bridge, and restarts it when its process is
// gone or when it has left 12 probes in a row unanswered; after every
// restart attempt it backs off. It stands still while work admission is
// closed, and for a pass in which a start, stop or restart of the services
// by `zorla` or the desktop shell holds the state directory's start lock or
// the record has changed since the pass read it: a bridge such a sequence
// stopped is never brought back behind its back. The lock is held from the
// check to the end of the restart.
//
// The probe, the process check and the restart are jobs on the service's
// pool for blocking work; the task waits for each before it goes on, so at
// most one of its jobs runs at a time. No exception leaves a job (one would
// end the daemon): the probe and the process check then answer false, the
// restart fails with "restart task failed: <description>", and the record
// read, the start lock claim, the log lines and the restart report log
// "<job> failed: <description>" in the daemon log and give nothing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <asio.hpp>

#include "daemon/context/service_context.hpp"
#include "daemon/service.hpp"
#include "records/service_records.hpp"
#include "util/error.hpp"

namespace zorla::daemon {

/// Unanswered probes in a row (with the process alive) that force a restart.
inline constexpr std::uint32_t k_web_server_probe_threshold = 12;
/// The largest backoff after a restart attempt, in backoff units.
inline constexpr std::uint64_t k_web_server_backoff_limit = 60;

/// The log lines of the supervisor.
inline constexpr std::string_view k_web_server_answering_again = "web server is answering again";
inline constexpr std::string_view k_web_server_restart_failed = "web server restart failed: ";

/// Which of its pauses the supervisor is about to take.
enum class SupervisorPause { pass, backoff };

/// The supervisor's timing. The service uses the defaults; tests shorten
/// them and watch the pauses.
struct SupervisorSettings {
    /// The pause that begins every pass.
    std::chrono::milliseconds pass_pause{std::chrono::seconds(5)};
    /// The backoff after a restart attempt is `web_server_backoff` of these.
    std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
    /// Called on the task's executor right before each pause, with its
    /// length. May be empty.
    std::function<void(SupervisorPause, std::chrono::milliseconds)> on_pause;
};

/// The backoff after a restart attempt, in units, for `streak` attempts
/// since the bridge last answered: min(5 × 2^min(streak, 4), 60), so 5, 10,
/// 20, 40, 60, 60, …
std::uint64_t web_server_backoff(std::uint32_t streak);

/// The supervisor task, forever (it ends only when its runtime drops it).
/// Requires `context.executors`. `keep_alive` (from `keep_context_alive`)
/// holds the context for the task's whole life; with a null one the caller
/// must keep `context` alive until the runtime has dropped the task.
/// Start it detached on `context.executors->io`.
asio::awaitable<void> supervise_web_server(std::shared_ptr<const void> keep_alive, ServiceContext& context);
asio::awaitable<void> supervise_web_server(std::shared_ptr<const void> keep_alive, ServiceContext& context,
                                           SupervisorSettings settings);

// The jobs below borrow their reference arguments until they complete:
// pass named objects that outlive the `co_await`.

/// Whether the bridge at host:port answers `GET /api/health` as the bridge,
/// as a job on the pool for blocking work. A job that fails answers false.
asio::awaitable<bool> probe_web_server_blocking(BlockingExecutor blocking, const std::string& host, std::uint16_t port);

/// Whether a process with `pid` lives, as a job on the pool for blocking
/// work. A job that fails answers false (the process counts as gone).
asio::awaitable<bool> web_server_process_alive_blocking(BlockingExecutor blocking, std::uint32_t pid);

/// The restart itself; blocking, for a thread of the pool for blocking
/// work. Under the update admission lock of `context` (held to the end, the
/// `native_drain` lock taken briefly inside it): when work is not accepted
/// or the native drain state blocks work, nothing happens and the restart
/// counts as done. Otherwise the recorded bridge is ended by force, but
/// only when `own_server_script` is known, the record's `serverPath` names
/// that file and the recorded pid is verified to be Node.js running it (an
/// unverified pid is never signalled); then a new bridge is started on the
/// record's `serverPath`, port and `dev` flag with the configured host,
/// which rewrites `web-server.json`. The error is the one of
/// `install::spawn_web_server`.
Result<void> restart_web_server(ServiceContext& context, const records::WebServerRecord& record,
                                const std::optional<std::filesystem::path>& own_server_script);

/// `restart_web_server` as a job on the pool for blocking work, with the
/// daemon's own `server.mjs` found by `install::locate_server_script` (none
/// when it is not found). A job that ends abnormally gives "restart task
/// failed: <description>".
asio::awaitable<Result<void>> restart_web_server_blocking(BlockingExecutor blocking, ServiceContext& context,
                                                          const records::WebServerRecord& record);

}  // namespace zorla::daemon
