#include "daemon/web_server_supervisor.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "install/siblings.hpp"
#include "install/web_server.hpp"
#include "platform/process.hpp"
#include "platform/state_files.hpp"
#include "records/events.hpp"
#include "state/daemon_log.hpp"
#include "state/drain.hpp"
#include "state/layout.hpp"
#include "state/records.hpp"
#include "util/wait_until.hpp"

namespace zorla::daemon {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

/// How long a restart waits for a bridge it ended by force to be gone, so
/// that its port is free for the new one.
constexpr milliseconds k_ended_bridge_wait{2000};
constexpr milliseconds k_ended_bridge_poll{10};
/// Before the description of an exception that ended the restart job.
constexpr std::string_view k_restart_task_failed = "restart task failed: ";

std::string missed_probe_line(std::uint32_t probe, std::uint32_t pid) {
    return "web server did not answer probe " + std::to_string(probe) + " of " +
           std::to_string(k_web_server_probe_threshold) + " (pid " + std::to_string(pid) + " alive)";
}

std::string restarting_line(const std::string& reason, std::uint32_t pid) {
    return "web server restart: " + reason + "; restarting pid " + std::to_string(pid);
}

std::string restarted_line(std::uint32_t pid, std::uint64_t restarts) {
    return "web server restarted as pid " + std::to_string(pid) + " (restart " + std::to_string(restarts) +
           " this daemon run)";
}

/// `job` as a job for the pool for blocking work that throws nothing: an
/// exception escaping a thread of the pool would end the daemon. It is
/// logged instead as "<what> failed: <description>", and the job gives an
/// empty result (nothing, or none).
template <class Job>
auto guarded(const state::StateLayout& layout, std::string_view what, Job job) {
    using R = std::invoke_result_t<Job&>;
    return [&layout, what, job = std::move(job)]() mutable -> R {
        try {
            return job();
        } catch (...) {
            const Error escaped = Error::message(describe_exception(std::current_exception()));
            try {
                state::log_daemon_failure(layout, what, Result<void>(escaped));
            } catch (...) {
                // The log itself failed: nothing is left to tell.
            }
            return R();
        }
    };
}

/// Waits (briefly, bounded) until `pid` is gone or a zombie.
void wait_until_gone(std::uint32_t pid) {
    util::wait_until(k_ended_bridge_wait, k_ended_bridge_poll, [pid] { return !platform::process_is_running(pid); });
}

/// The record of this pass; absent when it is missing or cannot be read.
/// The record read itself reports an invalid one; a read that fails is
/// logged as "web server record read failed: <error>", once for as long as
/// it keeps failing with the same error (`last_failure` holds it).
std::optional<records::WebServerRecord> read_record(const state::StateLayout& layout, std::string& last_failure) {
    auto record = state::read_web_server_record(layout);
    if (!record.ok()) {
        std::string failure = record.error().to_string();
        if (failure != last_failure) {
            state::log_daemon_failure(layout, "web server record read", Result<void>(record.error()));
        }
        last_failure = std::move(failure);
        return std::nullopt;
    }
    last_failure.clear();
    return std::move(*record);
}

/// Whether the restart of `record` may go on, as a job on the pool for
/// blocking work. Not while a start, stop or restart of the services holds
/// the state directory's start lock (`zorla` and the desktop shell hold it
/// for their whole sequence), and not when `web-server.json` no longer
/// names the bridge of `record` (its pid and start): such a sequence has
/// stopped or replaced it since the pass read the record. When it may, the
/// start lock comes with it, to be held to the end of the restart: an empty
/// descriptor when the lock file cannot be opened, and the restart goes on
/// without it.
asio::awaitable<std::optional<platform::UniqueFd>> claim_restart(BlockingExecutor blocking,
                                                                 const state::StateLayout& layout,
                                                                 const records::WebServerRecord& record) {
    auto claim = [&layout, &record]() -> std::optional<platform::UniqueFd> {
        auto locked =
            platform::lock_file_exclusively(state::start_lock_file(layout), platform::LockWait::fail_if_held);
        if (!locked.ok() && locked.error().os_code() == EWOULDBLOCK) return std::nullopt;
        const auto current = state::read_web_server_record(layout);
        if (!current.ok() || !current->has_value() || (*current)->pid != record.pid ||
            (*current)->started_at != record.started_at) {
            return std::nullopt;
        }
        return locked.ok() ? std::move(locked).value() : platform::UniqueFd();
    };
    co_return co_await run_blocking(blocking, guarded(layout, "web server restart claim", claim));
}

asio::awaitable<void> log_line(BlockingExecutor blocking, const state::StateLayout& layout, const std::string& text) {
    auto write = [&layout, &text] { state::log_daemon_message(layout, text); };
    co_await run_blocking(blocking, guarded(layout, "web server log line", write));
}

/// After a completed restart: the new pid read back (0 without a record),
/// the log line and the event.
asio::awaitable<void> report_restart(BlockingExecutor blocking, ServiceContext& context, const std::string& reason,
                                     std::uint32_t previous_pid, std::uint64_t restarts) {
    auto report = [&context, &reason, previous_pid, restarts] {
        std::string read_failure;
        const auto record = read_record(context.layout, read_failure);
        const std::uint32_t pid = record ? record->pid : 0;
        state::log_daemon_message(context.layout, restarted_line(pid, restarts));
        record_daemon_event(context, records::k_daemon_web_server_restarted,
                            records::web_server_restarted_metadata(reason, previous_pid, pid, restarts));
    };
    co_await run_blocking(blocking, guarded(context.layout, "web server restart report", report));
}

}  // namespace

std::uint64_t web_server_backoff(std::uint32_t streak) {
    const std::uint64_t doubled = std::uint64_t{5} << std::min<std::uint32_t>(streak, 4);
    return std::min(doubled, k_web_server_backoff_limit);
}

asio::awaitable<bool> probe_web_server_blocking(BlockingExecutor blocking, const std::string& host,
                                                std::uint16_t port) {
    auto probe = [&host, port] {
        try {
            return install::probe_web_server_health(host, port);
        } catch (...) {
            return false;
        }
    };
    co_return co_await run_blocking(blocking, probe);
}

asio::awaitable<bool> web_server_process_alive_blocking(BlockingExecutor blocking, std::uint32_t pid) {
    auto alive = [pid] {
        try {
            return platform::process_is_running(pid);
        } catch (...) {
            return false;
        }
    };
    co_return co_await run_blocking(blocking, alive);
}

Result<void> restart_web_server(ServiceContext& context, const records::WebServerRecord& record,
                                const std::optional<fs::path>& own_server_script) {
    // Held to the end: no update pause, drain, stop, queue write or run
    // start interleaves with ending and starting the bridge.
    auto admission = context.admission_owner.lock();
    // Admission may have closed since the supervisor looked.
    if (!context.accepting_work.load()) return {};
    if (state::native_drain_blocks_work(context.native_drain)) return {};

    // A recorded pid may have been reused by an unrelated process, and a
    // record may name another program: only a pid verified to be Node.js
    // running our own bridge is ended. Otherwise the start below goes on,
    // and fails on its own when the port is still taken.
    if (own_server_script && install::kill_recorded_web_server(record, *own_server_script)) {
        wait_until_gone(record.pid);
    }

    const install::DevMode dev = record.dev ? install::DevMode::yes : install::DevMode::no;
    auto started = install::spawn_web_server(context.layout, context.config.host, fs::path(record.server_path),
                                             record.port, dev);
    if (!started.ok()) return std::move(started).error();
    return {};
}

asio::awaitable<Result<void>> restart_web_server_blocking(BlockingExecutor blocking, ServiceContext& context,
                                                          const records::WebServerRecord& record) {
    auto restart = [&context, &record]() -> Result<void> {
        // An exception escaping a thread of the pool would end the daemon:
        // it becomes the restart's error, which the supervisor logs.
        try {
            // Without our own bridge's script no recorded process is ended:
            // the start goes on, and fails on its own when the port is still
            // taken.
            std::optional<fs::path> own_server_script;
            auto found = install::locate_server_script(context.layout, std::nullopt);
            if (found.ok()) {
                own_server_script = std::move(found).value();
            } else {
                state::log_daemon_failure(context.layout, "web server script lookup", Result<void>(found.error()));
            }
            return restart_web_server(context, record, own_server_script);
        } catch (...) {
            return Error::message(std::string(k_restart_task_failed) + describe_exception(std::current_exception()));
        }
    };
    co_return co_await run_blocking(blocking, restart);
}

asio::awaitable<void> supervise_web_server(std::shared_ptr<const void> keep_alive, ServiceContext& context) {
    SupervisorSettings defaults;
    co_await supervise_web_server(std::move(keep_alive), context, std::move(defaults));
}

asio::awaitable<void> supervise_web_server([[maybe_unused]] std::shared_ptr<const void> keep_alive,
                                           ServiceContext& context, SupervisorSettings settings) {
    const BlockingExecutor blocking = context.executors->blocking;
    const state::StateLayout& layout = context.layout;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Every pause goes through here; the arguments are named locals of the
    // caller (no temporaries into a coroutine inside co_await).
    auto pause = [&timer, &settings](const SupervisorPause& kind, const milliseconds& length) -> asio::awaitable<void> {
        if (settings.on_pause) settings.on_pause(kind, length);
        timer.expires_after(length);
        std::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    };
    const SupervisorPause pass = SupervisorPause::pass;
    const SupervisorPause backoff = SupervisorPause::backoff;
    const auto pass_seconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(settings.pass_pause).count());

    std::uint32_t missed_probes = 0;
    std::uint32_t restart_streak = 0;
    std::string read_failure;
    for (;;) {
        co_await pause(pass, settings.pass_pause);

        auto read = [&layout, &read_failure] { return read_record(layout, read_failure); };
        const std::optional<records::WebServerRecord> record =
            co_await run_blocking(blocking, guarded(layout, "web server record read", read));
        // The supervisor looks after whichever bridge is recorded for the
        // daemon's own host, whoever started it.
        if (!record || record->host != context.config.host) {
            missed_probes = 0;
            restart_streak = 0;
            continue;
        }

        const bool answered = co_await probe_web_server_blocking(blocking, record->host, record->port);
        bool alive = true;
        if (!answered) alive = co_await web_server_process_alive_blocking(blocking, record->pid);

        // Checked after the probe and the liveness job, so both still run
        // while work is not accepted.
        if (!context.accepting_work.load()) {
            missed_probes = 0;
            continue;
        }
        if (answered) {
            if (restart_streak != 0) {
                const std::string line(k_web_server_answering_again);
                co_await log_line(blocking, layout, line);
            }
            missed_probes = 0;
            restart_streak = 0;
            continue;
        }

        std::string reason;
        if (!alive) {
            reason = std::string(records::k_bridge_gone_reason);
        } else {
            const std::uint32_t probe = missed_probes + 1;
            if (probe < k_web_server_probe_threshold) {
                missed_probes = probe;
                const std::string line = missed_probe_line(probe, record->pid);
                co_await log_line(blocking, layout, line);
                continue;
            }
            reason = records::bridge_unresponsive_reason(probe, pass_seconds);
        }

        missed_probes = 0;
        // A sequence of `zorla` or the desktop shell that is ending or
        // starting the services, or has just stopped this bridge, is not
        // to be raced: the supervisor stands still for this pass.
        std::optional<platform::UniqueFd> start_lock = co_await claim_restart(blocking, layout, *record);
        if (!start_lock) continue;
        const std::string restarting = restarting_line(reason, record->pid);
        co_await log_line(blocking, layout, restarting);
        Result<void> restarted = co_await restart_web_server_blocking(blocking, context, *record);
        if (restarted.ok()) {
            const std::uint64_t restarts = context.web_server_restarts.fetch_add(1) + 1;
            co_await report_restart(blocking, context, reason, record->pid, restarts);
        } else {
            const std::string failed = std::string(k_web_server_restart_failed) + restarted.error().to_string();
            co_await log_line(blocking, layout, failed);
        }
        start_lock.reset();

        const milliseconds backoff_length = settings.backoff_unit * static_cast<long>(web_server_backoff(restart_streak));
        co_await pause(backoff, backoff_length);
        if (restart_streak != std::numeric_limits<std::uint32_t>::max()) ++restart_streak;
    }
}

}  // namespace zorla::daemon
