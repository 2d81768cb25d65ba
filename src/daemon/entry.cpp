#include "daemon/entry.hpp"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include <asio.hpp>

#include "daemon/args.hpp"
#include "daemon/service.hpp"
#include "memory_index/command.hpp"
#include "owned_jobs/owned_job.hpp"
#include "platform/memory_advice.hpp"
#include "platform/standard_error.hpp"
#include "platform/unique_fd.hpp"
#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::daemon {

namespace {

constexpr std::string_view k_memory_index_flag = "--memory-index";
constexpr std::string_view k_print_state_dir_flag = "--print-state-dir";
constexpr std::string_view k_runtime_failed = "Failed building the Runtime";

// ---- memory index role ------------------------------------------------------------

/// Whether any element of the command line, the program path included, is
/// exactly `--memory-index` (byte for byte: no other case, prefix or `=`).
bool selects_memory_index_role(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments) {
        if (argument == k_memory_index_flag) return true;
    }
    return false;
}

/// The memory index service on the main thread, with its own parser.
int run_memory_index_role(const std::vector<std::string>& arguments) {
    return memory_index::memory_index_main(arguments);
}

// ---- daemon service role ----------------------------------------------------------

/// What the main task of the service role came to.
struct MainOutcome {
    enum class Kind { stopped, help, usage_error, failed };
    Kind kind = Kind::failed;
    /// The usage text (help, usage error) or the error chain (failed).
    std::string text;
};

asio::awaitable<MainOutcome> main_task(std::vector<std::string> arguments, ServiceRuntime& runtime) {
    ArgsOutcome parsed = daemon_args_from_matches(arguments);
    switch (parsed.kind) {
        case ArgsOutcome::Kind::help: co_return MainOutcome{MainOutcome::Kind::help, std::move(parsed.text)};
        case ArgsOutcome::Kind::usage_error:
            co_return MainOutcome{MainOutcome::Kind::usage_error, std::move(parsed.text)};
        case ArgsOutcome::Kind::parsed: break;
    }
    Result<void> served = co_await run_daemon_service(std::move(parsed.args), runtime);
    if (!served.ok()) co_return MainOutcome{MainOutcome::Kind::failed, served.error().to_string()};
    co_return MainOutcome{MainOutcome::Kind::stopped, {}};
}

int run_service_role(std::vector<std::string> arguments) {
    // Sockets are written without SIGPIPE already; this also keeps a
    // vanished reader of standard output or error from killing the service.
    std::signal(SIGPIPE, SIG_IGN);
    // The answers of the listings are large and built on any pool thread:
    // what one of them took is not kept once per thread.
    platform::limit_allocator_arenas();

    std::optional<ServiceRuntime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& error) {
        platform::write_error_line(std::string(k_runtime_failed) + ": " + error.what());
        std::abort();
    }

    std::promise<MainOutcome> finished;
    std::future<MainOutcome> outcome_ready = finished.get_future();
    asio::co_spawn(asio::make_strand(runtime->io()), main_task(std::move(arguments), *runtime),
                   [&finished](std::exception_ptr failure, MainOutcome outcome) {
                       if (failure) outcome = MainOutcome{MainOutcome::Kind::failed, describe_exception(failure)};
                       finished.set_value(std::move(outcome));
                   });
    // The main thread only waits; the service runs on the runtime's threads.
    MainOutcome outcome = outcome_ready.get();

    switch (outcome.kind) {
        case MainOutcome::Kind::failed:
            // At once: tasks still running (connections, background loops)
            // are not waited for.
            platform::write_error_line(outcome.text);
            std::_Exit(1);
        case MainOutcome::Kind::usage_error:
            runtime->shutdown();
            (void)platform::write_all(STDERR_FILENO, outcome.text);
            return 2;
        case MainOutcome::Kind::help:
            runtime->shutdown();
            (void)platform::write_all(STDOUT_FILENO, outcome.text);
            return 0;
        case MainOutcome::Kind::stopped: break;
    }
    runtime->shutdown();
    return 0;
}

}  // namespace

int daemon_main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);

    // The owned-job modes come first: nothing else has happened yet.
    const owned_jobs::OwnershipDispatch ownership = owned_jobs::dispatch_ownership_mode(arguments);
    switch (ownership.outcome) {
        case owned_jobs::OwnershipDispatch::Outcome::finished: return 0;
        case owned_jobs::OwnershipDispatch::Outcome::failed:
            platform::write_error_line("owned runtime: " + ownership.error->to_string());
            return 1;
        case owned_jobs::OwnershipDispatch::Outcome::not_a_mode: break;
    }

    // Where the state directory is, for the scripts that start us.
    if (arguments.size() == 2 && arguments[1] == k_print_state_dir_flag) {
        if (!platform::write_all(STDOUT_FILENO, state::resolve_state_root().string() + "\n")) return 1;
        return 0;
    }

    // The memory index role, chosen by its flag anywhere.
    if (selects_memory_index_role(arguments)) {
        return run_memory_index_role(arguments);
    }

    // Otherwise the daemon service.
    return run_service_role(std::move(arguments));
}

}  // namespace zorla::daemon
