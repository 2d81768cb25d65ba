#pragma once

// One shell for one test: a temporary state directory with a signed-in
// ownership tree, the shell state wired to fakes of the toolkit and of its
// neighbours, and a Downloads folder of its own. The shell's threads are
// stopped and joined when the fixture ends.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/shell.hpp"
#include "desktop/support/fake_neighbours.hpp"
#include "desktop/support/fake_ui_port.hpp"
#include "state/layout.hpp"
#include "support/ownership_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zorla::testing {

class DesktopFixture {
public:
    /// The web UI address `start_web_ui` uses by default.
    static constexpr const char* k_bridge_url = "http://127.0.0.1:19821";

    /// Lays out a signed-in ownership tree with `options` (the user
    /// configuration is the fixture's own) and builds the shell, with a
    /// `main` window and no web UI address yet. With `open_in_browser` it is
    /// the tray program's shell instead: no `main`, the web UI opened
    /// through it.
    explicit DesktopFixture(OwnershipFixtureOptions options = {},
                            std::function<Result<void>(std::string_view url)> open_in_browser = {});
    ~DesktopFixture();
    DesktopFixture(const DesktopFixture&) = delete;
    DesktopFixture& operator=(const DesktopFixture&) = delete;

    const desktop::core::ShellRef& shell() const { return m_shell; }
    FakeUiPort& ui() const { return *m_ui; }
    FakeDesktopServices& services() const { return *m_services; }
    FakeTrayServices& tray() const { return *m_tray; }
    FakeAccountUsage& account() const { return *m_account; }
    ManualTimer& timer() const { return *m_timer; }
    TrackedThreads& threads() const { return *m_threads; }
    const OwnershipFixture& ownership() const { return m_ownership; }
    const OwnershipFixtureOptions& options() const { return m_options; }
    const std::filesystem::path& state_root() const { return m_root; }
    const std::filesystem::path& downloads() const { return m_downloads; }
    const TempDir& dir() const { return m_dir; }

    /// Stores the web UI address and shows it in `main`, as a finished
    /// start-up leaves them.
    void start_web_ui(const std::string& bridge_url = k_bridge_url);

    /// Lays the tree out again with `options` (a fresh generation and data
    /// set unless it names them).
    void relayout(OwnershipFixtureOptions options);
    /// Another data set of the same user: a new generation.
    void switch_context();
    /// Removes `ownership-active.json`: no context.
    void remove_receipt();
    /// Makes `ownership-active.json` unreadable as a record.
    void break_receipt();
    /// Writes the data set's `settings.json`.
    void write_settings(const std::string& text);

    /// Stops the shell's loops and joins every thread it started.
    void stop_threads();

private:
    TempDir m_dir;
    std::filesystem::path m_root;
    OwnershipFixtureOptions m_options;
    ScopedEnv m_user_config;
    ScopedEnv m_download_dir;
    OwnershipFixture m_ownership;
    std::filesystem::path m_downloads;
    std::shared_ptr<FakeUiPort> m_ui;
    std::shared_ptr<FakeDesktopServices> m_services;
    std::shared_ptr<FakeTrayServices> m_tray;
    std::shared_ptr<FakeAccountUsage> m_account;
    std::shared_ptr<ManualTimer> m_timer;
    std::shared_ptr<TrackedThreads> m_threads;
    desktop::core::ShellRef m_shell;
};

}  // namespace zorla::testing
