#include "analytics/entry.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "analytics/args.hpp"
#include "analytics/service.hpp"
#include "platform/memory_advice.hpp"
#include "platform/signal_mask.hpp"
#include "platform/unique_fd.hpp"

namespace zorla::analytics {

namespace {

constexpr std::string_view k_runtime_failed = "Failed building the Runtime";
/// Threads of the pool for blocking work: each concurrent `GET /metrics`
/// holds one while it reads the state directory.
constexpr std::size_t k_blocking_threads = 8;

void write_text(int fd, const std::string& text) {
    if (!platform::write_all(fd, text)) {
        // Nobody is left to tell: the stream is gone.
    }
}

std::size_t scheduler_threads() {
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

/// The multi-threaded runtime: one pool that runs every task and its I/O,
/// and one for blocking work.
struct Runtime {
    asio::thread_pool scheduler{scheduler_threads()};
    asio::thread_pool blocking{k_blocking_threads};

    void shutdown() {
        scheduler.stop();
        scheduler.join();
        blocking.join();
    }
};

}  // namespace

int analytics_main(int argc, char** argv) {
    const AnalyticsArgsOutcome parsed = analytics_args_from_matches(std::vector<std::string>(argv, argv + argc));
    switch (parsed.kind) {
    case AnalyticsArgsOutcome::Kind::help: write_text(STDOUT_FILENO, parsed.text); return 0;
    case AnalyticsArgsOutcome::Kind::usage_error: write_text(STDERR_FILENO, parsed.text); return 2;
    case AnalyticsArgsOutcome::Kind::parsed: break;
    }
    // A vanished reader of a stream must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    // A snapshot's working set is built on pool threads: what one request
    // took is not kept once per thread.
    platform::limit_allocator_arenas();

    std::optional<Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& error) {
        write_text(STDERR_FILENO, std::string(k_runtime_failed) + ": " + error.what() + "\n");
        std::abort();
    }

    // SIGTERM and SIGINT are how a console, a logout or a service manager
    // asks a program to stop: the service stops as `POST /stop` stops it,
    // its record removed. Caught from here on: one that comes during the
    // start is acted on once the service serves, one during the stop
    // changes nothing.
    asio::signal_set termination(runtime->scheduler, SIGTERM, SIGINT);
    // They reach the runtime's threads only (started before this): once
    // those are joined, one that comes before the process ends stays
    // pending instead of ending it.
    platform::block_signals_in_this_thread({SIGTERM, SIGINT});

    std::promise<std::optional<std::string>> finished;
    auto outcome = finished.get_future();
    AnalyticsExecutors executors{runtime->scheduler.get_executor(), runtime->blocking.get_executor()};
    asio::co_spawn(runtime->scheduler, run_analytics_server(parsed.args, executors, termination),
                   [&finished](std::exception_ptr failure, Result<void> served) {
                       if (failure) {
                           finished.set_value(describe_exception(failure));
                       } else if (!served.ok()) {
                           finished.set_value(served.error().to_string());
                       } else {
                           finished.set_value(std::nullopt);
                       }
                   });
    if (const std::optional<std::string> failure = outcome.get()) {
        // At once: connection tasks still running are not waited for.
        write_text(STDERR_FILENO, *failure + "\n");
        std::_Exit(1);
    }
    runtime->shutdown();
    return 0;
}

}  // namespace zorla::analytics
