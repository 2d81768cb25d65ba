#include "desktop/core/system_reset.hpp"

#include <gtest/gtest.h>

#include "desktop/support/command_harness.hpp"

namespace zorla::desktop::core {
namespace {

using testing::CommandHarness;
using testing::DesktopFixture;

TEST(SystemResetStage, TransitionsInTheirOrder) {
    const std::string g = "gen-g";
    const std::string h = "gen-h";
    struct Step {
        const char* stage;
        std::string generation;
        bool accepted;
        std::optional<std::string> pending;
        bool working;
    };
    const Step steps[] = {
        {"working", g, false, std::nullopt, false},  // no confirm before
        {"confirm", g, true, g, false},
        {"confirm", g, true, g, false},  // repeated while not working
        {"confirm", h, false, g, false},  // another generation is pending
        {"idle", h, false, g, false},
        {"working", g, true, g, true},
        {"confirm", g, false, g, true},
        {"working", g, false, g, true},
        {"Idle", g, false, g, true},
        {"working ", g, false, g, true},
        {"", g, false, g, true},
        {"idle", g, true, std::nullopt, false},
        {"idle", h, true, std::nullopt, false},
    };
    SystemResetState state;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.stage) + " " + step.generation);
        EXPECT_EQ(apply_system_reset_stage(state, step.stage, step.generation), step.accepted);
        EXPECT_EQ(state.pending_generation, step.pending);
        EXPECT_EQ(state.working, step.working);
    }
}

TEST(SystemResetStage, TheCommandChecksBeforeItChangesAnything) {
    DesktopFixture desktop;
    CommandHarness harness(desktop);
    const std::string g = desktop.ownership().generation;
    const json::Value confirm = {{"stage", "confirm"}, {"contextGeneration", g}};
    const json::Value bogus = {{"stage", "Idle"}, {"contextGeneration", g}};

    // Before the web UI address is known, even a bad stage gets this text.
    EXPECT_EQ(harness.call("zorla_set_system_reset_stage", bogus), "Zorla is still starting.");
    desktop.shell()->bridge_url.set("not a url");
    EXPECT_EQ(harness.call("zorla_set_system_reset_stage", confirm), "relative URL without a base");

    desktop.start_web_ui();
    desktop.ui().set_webview_url("main", std::nullopt);
    EXPECT_EQ(harness.call("zorla_set_system_reset_stage", confirm), testing::FakeUiPort::k_refused);
    desktop.ui().set_webview_url("main", "http://127.0.0.1:19821/settings");
    EXPECT_EQ(harness.call("zorla_set_system_reset_stage", bogus), "Finish the current reset confirmation first.");
    EXPECT_FALSE(desktop.shell()->system_reset.get().pending_generation);

    EXPECT_EQ(harness.call("zorla_set_system_reset_stage", confirm), "ok null");
    EXPECT_EQ(desktop.shell()->system_reset.get().pending_generation, g);
}

TEST(SystemResetStage, AContextWithoutWritePermissionChangesNothing) {
    testing::OwnershipFixtureOptions options;
    options.can_write = false;
    DesktopFixture desktop(options);
    desktop.start_web_ui();
    CommandHarness harness(desktop);
    EXPECT_EQ(harness.call("zorla_set_system_reset_stage",
                           {{"stage", "confirm"}, {"contextGeneration", desktop.ownership().generation}}),
              "The selected Zorla changed or cannot perform this action. Reopen it and try again.");
    EXPECT_FALSE(desktop.shell()->system_reset.get().pending_generation);
}

}  // namespace
}  // namespace zorla::desktop::core
