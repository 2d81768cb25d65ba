#pragma once

// Stand-ins for the shell's neighbours: the service bootstrap, the tray,
// the account API, the clock and sleep of the loops, and thread creation.
// Each records what the shell asked of it.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/core/ports.hpp"
#include "desktop/core/shell.hpp"

namespace zorla::testing {

class FakeDesktopServices final : public desktop::core::DesktopServices {
public:
    /// What `bootstrap_desktop_services` gives (an address by default).
    void set_bootstrap_outcome(Result<std::optional<std::string>> outcome);
    /// What the bootstrap tells of its stages.
    using StageObserver = std::function<void(desktop::bootstrap::StartupStage)>;
    /// Runs inside the bootstrap, before it answers.
    void on_bootstrap(std::function<void(desktop::core::Shell&)> hook);
    /// The same, with the observer of the stages.
    void on_bootstrap(std::function<void(desktop::core::Shell&, const StageObserver&)> hook);
    /// What an action gives ("<action name> done" by default).
    void set_action_outcome(desktop::bootstrap::DesktopServiceAction action, Result<std::string> outcome);
    int bootstraps() const;
    std::vector<desktop::bootstrap::DesktopServiceAction> actions() const;

    Result<std::optional<std::string>> bootstrap_desktop_services(desktop::core::Shell& shell,
                                                                  const state::StateLayout& layout,
                                                                  const records::PartialZorlaConfig& overrides,
                                                                  const StageObserver& on_stage) override;
    Result<std::string> run_desktop_service_action(desktop::core::Shell& shell, const state::StateLayout& layout,
                                                   const records::PartialZorlaConfig& overrides,
                                                   desktop::bootstrap::DesktopServiceAction action) override;

private:
    mutable std::mutex m_mutex;
    Result<std::optional<std::string>> m_bootstrap = std::optional<std::string>("http://127.0.0.1:19821");
    std::function<void(desktop::core::Shell&, const StageObserver&)> m_hook;
    std::map<desktop::bootstrap::DesktopServiceAction, Result<std::string>> m_outcomes;
    int m_bootstraps = 0;
    std::vector<desktop::bootstrap::DesktopServiceAction> m_actions;
};

class FakeTrayServices final : public desktop::core::TrayServices {
public:
    /// Runs inside each poll (after the usage step, see below).
    void on_poll(std::function<void(const desktop::core::ShellRef&)> hook);
    /// On, each poll starts the harness usage poller when a usage refresh
    /// was requested, as the real poll does; off (the default), it does
    /// not.
    void set_start_usage_polls(bool start);
    void fail_information_window();

    int polls() const;
    /// The usage-refresh flag as each poll found it before its usage step.
    std::vector<bool> polls_with_usage_request() const;
    int empty_trays() const;
    std::vector<desktop::core::InformationSection> information_windows() const;

    void poll_tray_status(const desktop::core::ShellRef& shell) override;
    void show_empty_tray(desktop::core::Shell& shell) override;
    Result<void> open_information_window(desktop::core::Shell& shell,
                                         desktop::core::InformationSection section) override;

private:
    mutable std::mutex m_mutex;
    std::function<void(const desktop::core::ShellRef&)> m_hook;
    bool m_start_usage_polls = false;
    bool m_fail_information = false;
    int m_polls = 0;
    std::vector<bool> m_usage_requests;
    int m_empty_trays = 0;
    std::vector<desktop::core::InformationSection> m_sections;
};

class FakeAccountUsage final : public desktop::core::AccountUsageClient {
public:
    void set_outcome(Result<account_usage::AccountUsage> outcome);
    /// Runs inside each request, before it answers.
    void on_fetch(std::function<void()> hook);
    /// (api base, token) of each request.
    std::vector<std::pair<std::string, std::string>> requests() const;

    Result<account_usage::AccountUsage> fetch_account_usage(std::string_view api_base,
                                                            std::string_view token) override;

private:
    mutable std::mutex m_mutex;
    Result<account_usage::AccountUsage> m_outcome = account_usage::AccountUsage{};
    std::function<void()> m_hook;
    std::vector<std::pair<std::string, std::string>> m_requests;
};

/// A clock that only moves when the shell sleeps; each sleep returns at
/// once after running the test's hook with the number of the sleep (1,
/// 2, …).
class ManualTimer final : public desktop::core::Timer {
public:
    void on_sleep(std::function<void(int sleep)> hook);
    int sleeps() const;
    std::chrono::milliseconds slept() const;

    std::chrono::steady_clock::time_point now() override;
    void sleep_for(std::chrono::milliseconds duration) override;

private:
    mutable std::mutex m_mutex;
    std::function<void(int)> m_hook;
    int m_sleeps = 0;
    std::chrono::milliseconds m_elapsed{0};
};

/// Real threads that the test joins: `join_all` waits for every thread
/// started so far and for those they start in turn.
class TrackedThreads final : public desktop::core::ThreadStarter {
public:
    ~TrackedThreads() override;
    /// Makes every later start fail.
    void refuse(bool refuse = true);
    /// Lets starts succeed until `count` threads were started in all, then
    /// makes them fail.
    void refuse_after(int count);
    int started() const;
    void join_all();

    bool start(std::function<void()> body) override;

private:
    mutable std::mutex m_mutex;
    std::vector<std::thread> m_threads;
    bool m_refuse = false;
    std::optional<int> m_limit;
    int m_started = 0;
};

}  // namespace zorla::testing
