// The start-up error dialog on a display: the helper shows the caption,
// the text and the three buttons, and each answer comes back as its exit
// status.

#include <gtest/gtest.h>

#include <filesystem>

#include "bootstrap/startup_dialog.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zorla::desktop::bootstrap {
namespace {

namespace fs = std::filesystem;

TEST(StartupDialogOnADisplay, ShowsTheBlockAndAnswersWithTheButtonsStatus) {
    testing::TempDir dir;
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
        const auto shown = testing::run_program({testing::program_path("startup-dialog-probe"), "press", c.press,
                                                 picture.string()},
                                                request, {{"ASAN_OPTIONS", "detect_leaks=0"}});
        EXPECT_EQ(shown.exit_code, c.status) << c.press << ": " << shown.err;
        EXPECT_EQ(startup_dialog_choice(shown.exit_code), c.choice);
        EXPECT_EQ(shown.out, "title: " + block.title + "\ntext: " + startup_dialog_box_text(block.message) +
                                 "\nbutton: Abort\nbutton: Retry\nbutton: Ignore\n");
        ASSERT_TRUE(fs::exists(picture)) << shown.err;
        EXPECT_EQ(testing::read_file(picture).substr(0, 8), "\x89PNG\r\n\x1a\n");
    }
}

TEST(StartupDialogOnADisplay, AnUnreadableRequestShowsNothingAndCountsAsAbort) {
    const auto helper = testing::run_program({testing::program_path("startup-dialog-probe"), "mode"},
                                             R"({"title":"t"})", {{"ASAN_OPTIONS", "detect_leaks=0"}});
    EXPECT_EQ(helper.exit_code, k_dialog_abort_status);
}

}  // namespace
}  // namespace zorla::desktop::bootstrap

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
