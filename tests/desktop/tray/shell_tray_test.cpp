// The tray as the shell's tray port: a refresh started by the core polls
// through it and attaches the menu; the context reset's empty tray and the
// information window go through it; clicks reach the shell.

#include "desktop/tray/shell_tray.hpp"

#include <gtest/gtest.h>

#include "desktop/core/navigation.hpp"
#include "desktop/core/ownership_watcher.hpp"
#include "desktop/support/desktop_fixture.hpp"
#include "desktop/tray/fake_tray_ui.hpp"

namespace zorla::desktop::tray {
namespace {

TEST(ShellTray, IsTheShellsTrayPort) {
    testing::DesktopFixture desktop;  // the ownership tree and the environment
    auto ui = std::make_shared<testing::FakeUiPort>();
    ui->add_window("main");
    auto tray_ui = std::make_shared<testing::FakeTrayUi>();
    tray_ui->build_into(ui.get());
    auto threads = std::make_shared<testing::TrackedThreads>();
    auto tray = std::make_shared<ShellTray>(TrayNeighbours{tray_ui, {}});
    core::ShellPorts ports;
    ports.ui = ui;
    ports.services = std::make_shared<testing::FakeDesktopServices>();
    ports.tray = tray;
    ports.account_usage = std::make_shared<testing::FakeAccountUsage>();
    ports.timer = std::make_shared<testing::ManualTimer>();
    ports.threads = threads;
    auto shell = std::make_shared<core::Shell>(desktop.shell()->layout(), ports, nullptr, std::nullopt);
    shell->tray_icon.set(std::string(core::k_main_tray_icon));

    core::spawn_tray_refresh(shell, core::UsageRefresh::no);
    threads->join_all();
    EXPECT_FALSE(shell->tray_refresh_running.load());
    ui->run_main_thread();  // the reset task of a first poll, then its update
    ASSERT_GE(tray_ui->menus().size(), 1u);
    EXPECT_NE(testing::find_node(tray_ui->menus().back().second, "quit"), nullptr);

    const std::size_t menus = tray_ui->menus().size();
    core::reset_context_state(*shell);
    EXPECT_EQ(tray_ui->menus().size(), menus + 1);

    shell->bridge_url.set("http://127.0.0.1:19821");
    tray->on_menu_event(shell, "about");
    ASSERT_EQ(tray_ui->windows().size(), 1u);
    EXPECT_EQ(tray_ui->windows()[0].label, "info-about");

    shell->request_stop();
    threads->join_all();
    ui->drop_main_thread_tasks();
}

}  // namespace
}  // namespace zorla::desktop::tray
