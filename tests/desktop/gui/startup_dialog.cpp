// The start-up error dialog on a display: the helper shows the caption,
// the text and the three buttons, and each answer comes back as its exit
// status. The shell's own program in its dialog mode is driven from
// outside, as assistive technology drives it: through the accessibility
// bus of the test's session, which names each widget and presses buttons.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "desktop/bootstrap/startup_dialog.hpp"
#include "desktop/gui/accessibility_bus.hpp"
#include "support/child.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zorla::desktop::bootstrap {
namespace {

namespace fs = std::filesystem;

TEST(StartupDialogOnADisplay, ShowsTheBlockAndAnswersWithTheButtonsStatus) {
    testing::TempDir dir;
    // The message carries a bullet, an apostrophe, double quotes and line breaks, so both the
    // request JSON and the box text must pass them through intact.
    const StartupBlock block{"Varnholt Zorla cannot start",
                             "\u2022 Zorla daemon: O'Hara's \"daemon\" was not found\n   Reinstall it\n\nLogs: /tmp/x"};
    const std::string request = startup_dialog_request_json(block);
    const struct {
        std::string press;
        int status;
        StartupDialogChoice choice;
    } cases[] = {
        {"Retry", 10, StartupDialogChoice::retry},
        {"Ignore", 11, StartupDialogChoice::open_log_folder},
        {"Abort", 12, StartupDialogChoice::quit},
        {"close", 12, StartupDialogChoice::quit},
    };
    for (const auto& c : cases) {
        const fs::path picture = dir.path() / (c.press + ".png");
        // The probe takes the thing to press and a picture path as arguments and the request on
        // standard input; leak detection is off so a leak report cannot change the exit status
        // under test.
        const auto shown = testing::run_program({testing::program_path("startup-dialog-probe"), "press", c.press,
                                                 picture.string()},
                                                request, {{"ASAN_OPTIONS", "detect_leaks=0"}});
        EXPECT_EQ(shown.exit_code, c.status) << c.press << ": " << shown.err;
        EXPECT_EQ(startup_dialog_choice(shown.exit_code), c.choice);
        // The caption comes first, then the text as startup_dialog_box_text shapes it, then the
        // buttons in the fixed order Abort, Retry, Ignore, whatever the case presses.
        EXPECT_EQ(shown.out, "title: " + block.title + "\ntext: " + startup_dialog_box_text(block.message) +
                                 "\nbutton: Abort\nbutton: Retry\nbutton: Ignore\n");
        // The saved picture must exist and start with the PNG file signature, which shows the
        // probe captured the box it drew.
        ASSERT_TRUE(fs::exists(picture)) << shown.err;
        EXPECT_EQ(testing::read_file(picture).substr(0, 8), "\x89PNG\r\n\x1a\n");
    }
}

TEST(StartupDialogOnADisplay, AnUnreadableRequestShowsNothingAndCountsAsAbort) {
    // A request with only a title is unreadable to the helper, which exits with the abort status.
    const auto helper = testing::run_program({testing::program_path("startup-dialog-probe"), "mode"},
                                             R"({"title":"t"})", {{"ASAN_OPTIONS", "detect_leaks=0"}});
    EXPECT_EQ(helper.exit_code, k_dialog_abort_status);
}

TEST(StartupDialogOnADisplay, TheShellsOwnDialogModeAnswersWithTheButtonPressed) {
    testing::TempDir home;
    const StartupBlock block{"Varnholt Zorla cannot start", "\u2022 Zorla daemon: not ready\n\nLogs: /tmp/x"};
    const std::string text = startup_dialog_box_text(block.message);
    testing::AccessibilityBus accessibility;
    // Only the three buttons are checked here, not a close; without an accessibility bus nothing
    // on screen can be found, so the test is skipped.
    if (!accessibility.ready()) GTEST_SKIP() << "the session has no accessibility bus (at-spi2-core)";
    for (const auto& [button, status] :
         {std::pair{"Retry", k_dialog_retry_status}, std::pair{"Ignore", k_dialog_ignore_status},
          std::pair{"Abort", k_dialog_abort_status}}) {
        testing::ChildOptions options;
        options.output = testing::ChildStream::null_device();
        // Each run has its own HOME and state directory under the temporary home, which the
        // instance-file check after the press inspects.
        options.environment = {{"HOME", home.path().string()},
                               {"VARNHOLT_ZORLA_HOME", (home.path() / "state").string()},
                               {"ASAN_OPTIONS", "detect_leaks=0"}};
        testing::Child program({testing::program_path("varnholt_zorla"), "--zorla-startup-dialog"}, options);
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(program.write(startup_dialog_request_json(block)));
        // Closing the input marks the end of the request.
        program.close_input();

        // The box on screen: its caption, its text and the button.
        std::optional<testing::AccessibilityBus::Node> target;
        bool caption = false;
        bool shown_text = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls every 100 ms for up to 30 seconds, rereading the widget list each round; once
        // seen, caption and text stay seen, and target keeps the latest match.
        while (!(target && caption && shown_text) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (const testing::AccessibilityBus::Widget& widget : accessibility.widgets(program.pid())) {
                // The target must match on both name and the role "push button", so a label with
                // the same name is never pressed.
                if (widget.name == button && widget.role == "push button") target = widget.node;
                caption = caption || widget.name == block.title;
                shown_text = shown_text || widget.name == text;
            }
        }
        ASSERT_TRUE(target) << button;
        EXPECT_TRUE(caption) << button;
        EXPECT_TRUE(shown_text) << button;
        ASSERT_TRUE(accessibility.press(*target)) << button;
        // The press ends the program, and its exit status must be the one for that button.
        EXPECT_EQ(program.wait(std::chrono::seconds(30)), std::optional<int>(status)) << button;
        // The mode is only the box: no shell took the instance's place.
        EXPECT_FALSE(std::filesystem::exists(home.path() / "state" / "desktop-instance"));
    }
}

}  // namespace
}  // namespace zorla::desktop::bootstrap

// Plain gtest start-up.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
