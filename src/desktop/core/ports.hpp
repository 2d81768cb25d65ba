#pragma once

// What the shell's logic needs of its neighbours, each behind a small
// interface: the service bootstrap (start-up and service actions), the tray
// (status polls, rendering, the information window), the account API, and
// the clock, sleep and thread creation of the background loops.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account_usage/account_usage.hpp"
#include "desktop/bootstrap/service_action.hpp"
#include "desktop/bootstrap/startup_dialog.hpp"
#include "records/config_layer.hpp"
#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::desktop::core {

class Shell;

/// The sections of the information window.
enum class InformationSection { about, policies, changelog, licenses };

/// "about", "policies", "changelog", "licenses".
std::string_view information_section_name(InformationSection section);

/// The service bootstrap: brings the local services up and runs the tray's
/// service actions. Both calls block the calling thread (never the main
/// thread) until they are done.
class DesktopServices {
public:
    virtual ~DesktopServices() = default;

    /// Starts the daemon, the analytics service and the web server, records
    /// the shell as controller and shows the start-up error dialog on
    /// failure, telling `on_stage` (on the calling thread) as an attempt
    /// fails and as the next one begins. The web UI address once all are
    /// ready; nothing when the user gave up or the retries ran out; an
    /// error when the configuration cannot be loaded.
    virtual Result<std::optional<std::string>> bootstrap_desktop_services(
        Shell& shell, const state::StateLayout& layout, const records::PartialZorlaConfig& overrides,
        const std::function<void(bootstrap::StartupStage)>& on_stage) = 0;

    /// Runs one service action to its end: a message for the user, or an
    /// error with its context chain.
    virtual Result<std::string> run_desktop_service_action(Shell& shell, const state::StateLayout& layout,
                                                           const records::PartialZorlaConfig& overrides,
                                                           bootstrap::DesktopServiceAction action) = 0;
};

/// The tray: its status poll, its rendering and the information window.
class TrayServices {
public:
    virtual ~TrayServices() = default;

    /// One tray status poll, on the thread `spawn_tray_refresh` started for
    /// it. The caller clears `tray_refresh_running` after it returns.
    virtual void poll_tray_status(const std::shared_ptr<Shell>& shell) = 0;

    /// Renders the tray menu for an empty status and no context and gives
    /// it to the shell's tray icon; failures are dropped. Main thread.
    virtual void show_empty_tray(Shell& shell) = 0;

    /// Opens (or brings forward) the information window at `section`. Main
    /// thread.
    virtual Result<void> open_information_window(Shell& shell, InformationSection section) = 0;
};

/// The maker's account API.
class AccountUsageClient {
public:
    virtual ~AccountUsageClient() = default;

    /// One blocking request for the account's usage summary at `api_base`
    /// with the bearer `token`. The caller has checked where the token may
    /// go; this call does not.
    virtual Result<account_usage::AccountUsage> fetch_account_usage(std::string_view api_base,
                                                                    std::string_view token) = 0;
};

/// The account API client of the account usage module.
std::shared_ptr<AccountUsageClient> account_api_client();

/// The clock and the sleep of the background loops.
class Timer {
public:
    virtual ~Timer() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

/// The monotonic clock and a real sleep.
std::shared_ptr<Timer> system_timer();

/// Starts the shell's own threads.
class ThreadStarter {
public:
    virtual ~ThreadStarter() = default;
    /// Runs `body` on a new, detached thread (unnamed, default stack size);
    /// false when the system cannot create one.
    virtual bool start(std::function<void()> body) = 0;
};

/// Plain detached operating-system threads.
std::shared_ptr<ThreadStarter> detached_threads();

/// Writes "failed to spawn thread" to standard error and ends the process
/// with status 101, as every fatal stop of the shell does.
[[noreturn]] void fail_to_spawn_thread();

}  // namespace zorla::desktop::core
