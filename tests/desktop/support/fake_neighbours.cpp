#include "desktop/support/fake_neighbours.hpp"

#include "desktop/core/harness_usage.hpp"

namespace zorla::testing {

namespace core = desktop::core;

// ---- FakeDesktopServices ---------------------------------------------------------------

void FakeDesktopServices::set_bootstrap_outcome(Result<std::optional<std::string>> outcome) {
    std::lock_guard lock(m_mutex);
    m_bootstrap = std::move(outcome);
}

void FakeDesktopServices::on_bootstrap(std::function<void(core::Shell&)> hook) {
    on_bootstrap([hook = std::move(hook)](core::Shell& shell, const StageObserver&) { hook(shell); });
}

void FakeDesktopServices::on_bootstrap(std::function<void(core::Shell&, const StageObserver&)> hook) {
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

void FakeDesktopServices::set_action_outcome(desktop::bootstrap::DesktopServiceAction action, Result<std::string> outcome) {
    std::lock_guard lock(m_mutex);
    m_outcomes.insert_or_assign(action, std::move(outcome));
}

int FakeDesktopServices::bootstraps() const {
    std::lock_guard lock(m_mutex);
    return m_bootstraps;
}

std::vector<desktop::bootstrap::DesktopServiceAction> FakeDesktopServices::actions() const {
    std::lock_guard lock(m_mutex);
    return m_actions;
}

Result<std::optional<std::string>> FakeDesktopServices::bootstrap_desktop_services(
    core::Shell& shell, const state::StateLayout&, const records::PartialZorlaConfig&, const StageObserver& on_stage) {
    std::function<void(core::Shell&, const StageObserver&)> hook;
    {
        std::lock_guard lock(m_mutex);
        ++m_bootstraps;
        hook = m_hook;
    }
    if (hook) hook(shell, on_stage);
    std::lock_guard lock(m_mutex);
    return m_bootstrap;
}

Result<std::string> FakeDesktopServices::run_desktop_service_action(core::Shell&, const state::StateLayout&,
                                                                    const records::PartialZorlaConfig&,
                                                                    desktop::bootstrap::DesktopServiceAction action) {
    std::lock_guard lock(m_mutex);
    m_actions.push_back(action);
    if (auto found = m_outcomes.find(action); found != m_outcomes.end()) return found->second;
    return std::string(desktop::bootstrap::desktop_service_action_name(action)) + " done";
}

// ---- FakeTrayServices --------------------------------------------------------------------

void FakeTrayServices::on_poll(std::function<void(const core::ShellRef&)> hook) {
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

void FakeTrayServices::set_start_usage_polls(bool start) {
    std::lock_guard lock(m_mutex);
    m_start_usage_polls = start;
}

void FakeTrayServices::fail_information_window() {
    std::lock_guard lock(m_mutex);
    m_fail_information = true;
}

int FakeTrayServices::polls() const {
    std::lock_guard lock(m_mutex);
    return m_polls;
}

std::vector<bool> FakeTrayServices::polls_with_usage_request() const {
    std::lock_guard lock(m_mutex);
    return m_usage_requests;
}

int FakeTrayServices::empty_trays() const {
    std::lock_guard lock(m_mutex);
    return m_empty_trays;
}

std::vector<core::InformationSection> FakeTrayServices::information_windows() const {
    std::lock_guard lock(m_mutex);
    return m_sections;
}

void FakeTrayServices::poll_tray_status(const core::ShellRef& shell) {
    std::function<void(const core::ShellRef&)> hook;
    bool start_usage = false;
    {
        std::lock_guard lock(m_mutex);
        ++m_polls;
        m_usage_requests.push_back(shell->usage_refresh_requested.load());
        hook = m_hook;
        start_usage = m_start_usage_polls;
    }
    if (start_usage && !core::start_harness_usage_poll(shell)) return;
    if (hook) hook(shell);
}

void FakeTrayServices::show_empty_tray(core::Shell&) {
    std::lock_guard lock(m_mutex);
    ++m_empty_trays;
}

Result<void> FakeTrayServices::open_information_window(core::Shell&, core::InformationSection section) {
    std::lock_guard lock(m_mutex);
    m_sections.push_back(section);
    if (m_fail_information) return Error::message("no information window");
    return {};
}

// ---- FakeAccountUsage --------------------------------------------------------------------

void FakeAccountUsage::set_outcome(Result<account_usage::AccountUsage> outcome) {
    std::lock_guard lock(m_mutex);
    m_outcome = std::move(outcome);
}

void FakeAccountUsage::on_fetch(std::function<void()> hook) {
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

std::vector<std::pair<std::string, std::string>> FakeAccountUsage::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

Result<account_usage::AccountUsage> FakeAccountUsage::fetch_account_usage(std::string_view api_base,
                                                                          std::string_view token) {
    std::function<void()> hook;
    {
        std::lock_guard lock(m_mutex);
        m_requests.emplace_back(std::string(api_base), std::string(token));
        hook = m_hook;
    }
    if (hook) hook();
    std::lock_guard lock(m_mutex);
    return m_outcome;
}

// ---- ManualTimer -----------------------------------------------------------------------------

void ManualTimer::on_sleep(std::function<void(int)> hook) {
    std::lock_guard lock(m_mutex);
    m_hook = std::move(hook);
}

int ManualTimer::sleeps() const {
    std::lock_guard lock(m_mutex);
    return m_sleeps;
}

std::chrono::milliseconds ManualTimer::slept() const {
    std::lock_guard lock(m_mutex);
    return m_elapsed;
}

std::chrono::steady_clock::time_point ManualTimer::now() {
    std::lock_guard lock(m_mutex);
    return std::chrono::steady_clock::time_point{} + m_elapsed;
}

void ManualTimer::sleep_for(std::chrono::milliseconds duration) {
    std::function<void(int)> hook;
    int sleep = 0;
    {
        std::lock_guard lock(m_mutex);
        m_elapsed += duration;
        sleep = ++m_sleeps;
        hook = m_hook;
    }
    if (hook) hook(sleep);
}

// ---- TrackedThreads -----------------------------------------------------------------------------

TrackedThreads::~TrackedThreads() { join_all(); }

void TrackedThreads::refuse(bool refuse) {
    std::lock_guard lock(m_mutex);
    m_refuse = refuse;
}

void TrackedThreads::refuse_after(int count) {
    std::lock_guard lock(m_mutex);
    m_limit = count;
}

int TrackedThreads::started() const {
    std::lock_guard lock(m_mutex);
    return m_started;
}

void TrackedThreads::join_all() {
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_mutex);
            threads.swap(m_threads);
        }
        if (threads.empty()) return;
        for (std::thread& thread : threads) thread.join();
    }
}

bool TrackedThreads::start(std::function<void()> body) {
    std::lock_guard lock(m_mutex);
    if (m_refuse || (m_limit && m_started >= *m_limit)) return false;
    ++m_started;
    m_threads.emplace_back(std::move(body));
    return true;
}

}  // namespace zorla::testing
