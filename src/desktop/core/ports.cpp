/*
 * Provides the production versions of the shell's ports: a steady-clock timer, an account usage
 * client that forwards to account_usage::fetch_account_usage, and a thread starter that detaches
 * every thread. Factory functions hand these out as shared_ptr to their interfaces. The file also
 * maps information sections to names and holds the fatal exit for a thread that cannot be started.
 */
#include "desktop/core/ports.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "account_usage/account_usage_client.hpp"
#include "platform/standard_error.hpp"

namespace zorla::desktop::core {

namespace {

class SystemTimer final : public Timer {
public:
    // The steady clock is unaffected by changes to the wall clock, so intervals measured from it
    // never run backwards.
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

class AccountApiClient final : public AccountUsageClient {
public:
    Result<account_usage::AccountUsage> fetch_account_usage(std::string_view api_base,
                                                            std::string_view token) override {
        return account_usage::fetch_account_usage(api_base, token);
    }
};

class DetachedThreads final : public ThreadStarter {
public:
    bool start(std::function<void()> body) override {
        try {
            // Detached: nothing joins the thread, so the body must own everything it touches, as
            // the ShellRef copies captured by callers do.
            std::thread(std::move(body)).detach();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }
};

}  // namespace

std::string_view information_section_name(InformationSection section) {
    switch (section) {
    case InformationSection::about: return "about";
    case InformationSection::policies: return "policies";
    case InformationSection::changelog: return "changelog";
    case InformationSection::licenses: return "licenses";
    }
    // Reached only for a value outside the four enumerators, which falls back to "about".
    return "about";
}

std::shared_ptr<AccountUsageClient> account_api_client() { return std::make_shared<AccountApiClient>(); }

std::shared_ptr<Timer> system_timer() { return std::make_shared<SystemTimer>(); }

std::shared_ptr<ThreadStarter> detached_threads() { return std::make_shared<DetachedThreads>(); }

void fail_to_spawn_thread() {
    platform::write_error_line("failed to spawn thread");
    // std::_Exit ends the process at once with status 101, running no destructors and no atexit
    // handlers.
    std::_Exit(101);
}

}  // namespace zorla::desktop::core
