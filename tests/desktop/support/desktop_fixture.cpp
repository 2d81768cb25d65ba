#include "desktop/support/desktop_fixture.hpp"

#include <gtest/gtest.h>

namespace zorla::testing {

namespace fs = std::filesystem;

namespace {

OwnershipFixtureOptions with_config_path(OwnershipFixtureOptions options, const TempDir& dir) {
    if (options.user_config_path.empty()) options.user_config_path = dir / "agent-cli" / "config.json";
    return options;
}

}  // namespace

DesktopFixture::DesktopFixture(OwnershipFixtureOptions options,
                               std::function<Result<void>(std::string_view url)> open_in_browser)
    : m_root(m_dir / "state"),
      m_options(with_config_path(std::move(options), m_dir)),
      m_user_config("VARNHOLT_USER_CONFIG_PATH", m_options.user_config_path.string()),
      m_download_dir("XDG_DOWNLOAD_DIR", std::nullopt),
      m_downloads(m_dir / "Downloads"),
      m_ui(std::make_shared<FakeUiPort>()),
      m_services(std::make_shared<FakeDesktopServices>()),
      m_tray(std::make_shared<FakeTrayServices>()),
      m_account(std::make_shared<FakeAccountUsage>()),
      m_timer(std::make_shared<ManualTimer>()),
      m_threads(std::make_shared<TrackedThreads>()) {
    relayout(m_options);
    desktop::core::ShellPorts ports;
    ports.ui = m_ui;
    ports.services = m_services;
    ports.tray = m_tray;
    ports.account_usage = m_account;
    ports.timer = m_timer;
    ports.threads = m_threads;
    ports.downloads_folder = [folder = m_downloads] { return std::optional<fs::path>(folder); };
    ports.process_id = 4242;
    const bool tray_program = static_cast<bool>(open_in_browser);
    ports.open_in_browser = std::move(open_in_browser);
    m_shell = std::make_shared<desktop::core::Shell>(state::state_layout_for_root(m_root), std::move(ports), nullptr,
                                                     std::nullopt);
    if (!tray_program) m_ui->add_window("main");
}

DesktopFixture::~DesktopFixture() {
    stop_threads();
    // Queued main-thread work holds the shell, which holds the fake: the
    // toolkit drops what it never ran when the application ends.
    m_ui->drop_main_thread_tasks();
}

void DesktopFixture::stop_threads() {
    m_shell->request_stop();
    m_threads->join_all();
}

void DesktopFixture::start_web_ui(const std::string& bridge_url) {
    m_shell->bridge_url.set(bridge_url);
    m_ui->set_webview_url("main", bridge_url + "/");
}

void DesktopFixture::relayout(OwnershipFixtureOptions options) {
    options.user_config_path = m_options.user_config_path;
    auto made = make_ownership_fixture(m_root, options);
    if (!made.ok()) {
        ADD_FAILURE() << made.error().to_string();
        return;
    }
    m_ownership = std::move(*made);
}

void DesktopFixture::switch_context() {
    OwnershipFixtureOptions options = m_options;
    options.token = m_ownership.token;
    options.generation.clear();
    options.dataset_id.clear();
    relayout(options);
}

void DesktopFixture::remove_receipt() {
    std::error_code ignored;
    fs::remove(m_ownership.receipt_path, ignored);
}

void DesktopFixture::break_receipt() { write_file(m_ownership.receipt_path, "{ not a receipt"); }

void DesktopFixture::write_settings(const std::string& text) { write_file(m_ownership.state_dir / "settings.json", text); }

}  // namespace zorla::testing
