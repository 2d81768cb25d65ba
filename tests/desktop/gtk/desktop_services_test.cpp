#include "desktop/gtk/desktop_services.hpp"

#include <gtest/gtest.h>

#include "desktop/support/desktop_fixture.hpp"
#include "desktop/support/stand_ins.hpp"
#include "support/fake_http_server.hpp"

namespace zorla::desktop::gtk {
namespace {

TEST(ShellDesktopServices, TheShellsPortRunsTheBootstrapAndTheActions) {
    testing::DesktopFixture desktop;
    const auto layout = state::state_layout_for_root(desktop.state_root());
    testing::ScopedEnv no_daemon("VARNHOLT_ZORLA_DAEMON", (desktop.dir().path() / "missing").string());
    testing::ScopedEnv home("HOME", (desktop.dir().path() / "home").string());
    const bootstrap::stand_ins::ScriptedDialog dialog(desktop.dir().path() / "dialog", {12});
    std::vector<std::string> opened;
    ShellDesktopServices services({dialog.program(), {}},
                                  {[&](std::string_view url) -> Result<void> {
                                       opened.emplace_back(url);
                                       return {};
                                   },
                                   {}});

    std::vector<bootstrap::StartupStage> stages;
    ::testing::internal::CaptureStderr();
    auto started = services.bootstrap_desktop_services(*desktop.shell(), layout, {},
                                                       [&](bootstrap::StartupStage stage) { stages.push_back(stage); });
    const std::string told = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    EXPECT_FALSE(started->has_value());
    EXPECT_EQ(dialog.showings(), 1);
    // The failed attempt was told before its dialog.
    EXPECT_EQ(stages, std::vector<bootstrap::StartupStage>{bootstrap::StartupStage::blocked});
    EXPECT_EQ(told.rfind("Varnholt Zorla", 0), 0U) << told;

    testing::FakeHttpServer daemon([](const testing::SeenRequest&) { return testing::answer(404); });
    records::PartialZorlaConfig overrides;
    overrides.port = daemon.port();
    overrides.open_url = "http://127.0.0.1:9";
    auto text = services.run_desktop_service_action(*desktop.shell(), layout, overrides,
                                                    bootstrap::DesktopServiceAction::open);
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    EXPECT_EQ(*text, "Opened http://127.0.0.1:9\n");
    EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:9"});
}

}  // namespace
}  // namespace zorla::desktop::gtk
