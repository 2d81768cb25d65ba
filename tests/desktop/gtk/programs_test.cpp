// The desktop shell's programs without a display: the update-swap argument
// is answered before anything else, and a start that cannot open a window
// fails with its status and one line, never a crash.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace zorla::testing {
namespace {

struct ProgramRun {
    int status = -1;
    std::string err;
};

ProgramRun run_headless(std::vector<std::string> argv, const TempDir& home) {
    ChildOptions options;
    options.input = ChildStream::null_device();
    options.error = ChildStream::pipe();
    options.environment = {{"DISPLAY", std::nullopt},
                           {"WAYLAND_DISPLAY", std::nullopt},
                           {"HOME", home.path().string()},
                           {"VARNHOLT_ZORLA_HOME", (home.path() / "state").string()}};
    argv[0] = std::string(ZORLA_BIN_DIR) + "/" + argv[0];
    Child child(std::move(argv), options);
    const ChildOutput output = child.communicate();
    return {child.wait_to_end(), output.err};
}

TEST(DesktopPrograms, TheUpdateSwapArgumentIsAnsweredAloneAndExactly) {
    TempDir home;
    const ProgramRun swap = run_headless({"varnholt_zorla", "--zorla-swap-update"}, home);
    EXPECT_EQ(swap.status, 1);
    EXPECT_EQ(swap.err, "Atomic app replacement is only supported on macOS.\n");
    // Anywhere else, with a value or in another case, it is an ordinary
    // start, which without a display fails before any window.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"varnholt_zorla", "x", "--zorla-swap-update"},
          std::vector<std::string>{"varnholt_zorla", "--zorla-swap-update=1"},
          std::vector<std::string>{"varnholt_zorla", "--ZORLA-SWAP-UPDATE"}, std::vector<std::string>{"varnholt_zorla"}}) {
        const ProgramRun start = run_headless(argv, home);
        EXPECT_EQ(start.status, 101) << argv.back();
        EXPECT_EQ(start.err, "error while building Varnholt Zorla: cannot open a display\n") << argv.back();
    }
}

TEST(DesktopPrograms, TheStartupDialogModeWithoutADisplayAnswersAbortAndStartsNoShell) {
    TempDir home;
    // The start-up thread runs the shell's own program in this mode; with
    // nothing to show the box on, the answer is Abort (12), and the mode
    // neither claims the running shell's place nor needs a display first.
    const ProgramRun dialog = run_headless({"varnholt_zorla", "--zorla-startup-dialog"}, home);
    EXPECT_EQ(dialog.status, 12) << dialog.err;
    EXPECT_FALSE(std::filesystem::exists(home.path() / "state" / "desktop-instance"));
}

TEST(DesktopPrograms, TheTrayProgramWithoutADisplaySaysSo) {
    TempDir home;
    const ProgramRun tray = run_headless(
        {"varnholt-zorla-tray", "--host", "127.0.0.1", "--port", "19821", "--open-url", "http://127.0.0.1:19821"}, home);
    EXPECT_EQ(tray.status, 1);
    EXPECT_EQ(tray.err, "varnholt-zorla-tray: cannot open a display\n");
}

}  // namespace
}  // namespace zorla::testing
