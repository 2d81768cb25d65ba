/*
 * Checks the startup error dialog. The box text is the message followed by a fixed line of
 * choices, and the request round-trips as a two-member JSON object. Helper exit codes map to a
 * choice, and show_startup_error_dialog runs an external helper program once per call. Each call
 * also echoes the title and message to stderr, so the captured output shows how many dialogs were
 * attempted even when the helper fails.
 */
#include "desktop/bootstrap/startup_dialog.hpp"

#include <gtest/gtest.h>

#include "desktop/support/stand_ins.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zorla::desktop::bootstrap {
namespace {

TEST(StartupDialogText, TheMessageThenTheLineOfChoices) {
    EXPECT_EQ(startup_dialog_box_text("a\nb"),
              "a\nb\n\nRetry = try again \u00b7 Ignore = open the log folder \u00b7 Abort = quit");
    // Even an empty message gets the blank line and the choices line, so the text starts with them
    // at position zero.
    EXPECT_EQ(startup_dialog_box_text("").rfind("\n\nRetry = ", 0), 0U);
    const StartupBlock block{"O'Hara's \"start\"", "line 'one'\n\\ two \u00b7"};
    EXPECT_EQ(startup_dialog_request_json(block),
              R"({"title":"O'Hara's \"start\"","text":"line 'one'\n\\ two )"
              "\u00b7\\n\\nRetry = try again \u00b7 Ignore = open the log folder \u00b7 Abort = quit\"}");
    auto read = parse_startup_dialog_request(startup_dialog_request_json(block));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, (StartupDialogRequest{block.title, startup_dialog_box_text(block.message)}));
    // Parsing is strict: a missing text, an extra member or a non-object is refused.
    EXPECT_FALSE(parse_startup_dialog_request(R"({"title":"t"})").ok());
    EXPECT_FALSE(parse_startup_dialog_request(R"({"title":"t","text":"x","icon":"y"})").ok());
    EXPECT_FALSE(parse_startup_dialog_request(R"(["t","x"])").ok());
}

TEST(StartupDialogChoice, OnlyTenAndElevenAreNotAbort) {
    // Only codes 10 and 11 select a choice; every other code tried here, including 0, counts as
    // quit.
    EXPECT_EQ(startup_dialog_choice(10), StartupDialogChoice::retry);
    EXPECT_EQ(startup_dialog_choice(11), StartupDialogChoice::open_log_folder);
    for (int other : {12, 0, 1, 9, 13, 137}) EXPECT_EQ(startup_dialog_choice(other), StartupDialogChoice::quit);
}

TEST(ShowStartupErrorDialog, RunsTheHelperWithTheRequestAndWithoutTheGrantToken) {
    testing::TempDir dir;
    testing::ScopedEnv grant("VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN", std::string("grant-secret"));
    // The scripted helper exits with 11, 10, 12 and 3 on successive runs, matching the four calls
    // below in order.
    const stand_ins::ScriptedDialog dialog(dir.path() / "dialog", {11, 10, 12, 3});
    const StartupBlock block{"Title", "Message"};
    const StartupDialogCommand command{dialog.program(), {}};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(show_startup_error_dialog(block, command), StartupDialogChoice::open_log_folder);
    EXPECT_EQ(show_startup_error_dialog(block, command), StartupDialogChoice::retry);
    EXPECT_EQ(show_startup_error_dialog(block, command), StartupDialogChoice::quit);
    EXPECT_EQ(show_startup_error_dialog(block, command), StartupDialogChoice::quit);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Title\nMessage\nTitle\nMessage\nTitle\nMessage\nTitle\nMessage\n");
    EXPECT_EQ(dialog.request(1), startup_dialog_request_json(block));
    // The grant token set in this process's environment must not reach the helper's environment.
    EXPECT_EQ(dialog.environment(1).find("VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN"), std::string::npos);

    // The fifth run kills its own shell before answering, so a helper that dies by signal also
    // yields quit.
    dialog.before(5, "kill -9 $$\n");
    EXPECT_EQ(show_startup_error_dialog(block, command), StartupDialogChoice::quit);
}

TEST(ShowStartupErrorDialog, AHelperThatCannotShowTheBoxCountsAsAbort) {
    testing::TempDir dir;
    const StartupBlock block{"Title", "Message"};
    ::testing::internal::CaptureStderr();
    // A helper path that does not exist yields quit instead of an error.
    EXPECT_EQ(show_startup_error_dialog(block, {dir.path() / "missing", {}}), StartupDialogChoice::quit);
    // With both display variables removed the probe helper cannot show a box, and that also counts
    // as quit.
    testing::ScopedEnv no_display("DISPLAY", std::nullopt);
    testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
    testing::ScopedEnv no_leaks("ASAN_OPTIONS", std::string("detect_leaks=0"));
    EXPECT_EQ(show_startup_error_dialog(block, {testing::program_path("startup-dialog-probe"), {"mode"}}),
              StartupDialogChoice::quit);
    // Both failed attempts still echoed the block to stderr.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Title\nMessage\nTitle\nMessage\n");
}

}  // namespace
}  // namespace zorla::desktop::bootstrap
