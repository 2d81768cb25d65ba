// How the daemon program picks its role and its exit status from the
// command line, before any service starts.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/daemon_process.hpp"
#include "support/temp_dir.hpp"

namespace zorla::daemon {
namespace {

namespace fs = std::filesystem;

TEST(DaemonEntry, CommandLinesThatEndBeforeTheServiceStarts) {
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out_start;
        const char* err_start;
    } cases[] = {
        {{"--help"}, 0, "Varnholt Zorla background orchestrator\n\nUsage: varnholt-zorla-daemon [OPTIONS]\n", ""},
        {{"-h"}, 0, "Varnholt Zorla background orchestrator\n", ""},
        {{"--port", "65536"}, 2, "", "error: invalid value '65536' for '--port <PORT>'"},
        {{"--port", "abc"}, 2, "", "error: invalid value 'abc' for '--port <PORT>'"},
        {{"--fixed-port", "-1"}, 2, "", "error: "},
        {{"stray"}, 2, "", "error: "},
        // The flag is matched byte for byte: other spellings reach the
        // service's own options, which do not know them.
        {{"--MEMORY-INDEX"}, 2, "", "error: unexpected argument '--MEMORY-INDEX' found"},
        {{"--memory-index=1"}, 2, "", "error: "},
        // A mode name counts only as the first argument.
        {{"--port", "0", "--ownership-uptime"}, 2, "", "error: unexpected argument '--ownership-uptime' found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        zorla::testing::TempDir dir;
        const fs::path home = dir / "home";
        zorla::testing::DaemonProcess daemon(home, c.args, dir.path());
        EXPECT_EQ(daemon.wait_for_exit(), c.status);
        EXPECT_TRUE(daemon.standard_output().starts_with(c.out_start)) << daemon.standard_output();
        EXPECT_TRUE(daemon.standard_error().starts_with(c.err_start)) << daemon.standard_error();
        if (*c.out_start == '\0') {
            EXPECT_EQ(daemon.standard_output(), "");
        }
        if (*c.err_start == '\0') {
            EXPECT_EQ(daemon.standard_error(), "");
        }
        // Decided before the state directory is touched.
        EXPECT_FALSE(fs::exists(home));
    }
}

TEST(DaemonEntry, PrintStateDirShowsTheDirectoryTheServiceWouldUse) {
    zorla::testing::TempDir dir;
    const fs::path home = dir / "home";
    const struct {
        const char* name;
        std::map<std::string, std::string> environment;
        fs::path printed;
    } cases[] = {
        {"VARNHOLT_ZORLA_HOME", {}, home},
        {"a blank VARNHOLT_ZORLA_HOME yields to VARNHOLT_HOME",
         {{"VARNHOLT_ZORLA_HOME", " \t"}, {"VARNHOLT_HOME", (dir / "varnholt").string()}},
         dir / "varnholt" / "zorla"},
        {"HOME",
         {{"VARNHOLT_ZORLA_HOME", ""}, {"HOME", (dir / "user").string()}},
         dir / "user" / ".varnholt" / "zorla"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zorla::testing::DaemonProcess daemon(home, {"--print-state-dir"}, dir.path(), "daemon", c.environment);
        EXPECT_EQ(daemon.wait_for_exit(), 0);
        EXPECT_EQ(daemon.standard_output(), c.printed.string() + "\n");
        EXPECT_EQ(daemon.standard_error(), "");
        EXPECT_FALSE(fs::exists(c.printed));
    }

    // Only on its own: beside other arguments it is no option of the service.
    zorla::testing::DaemonProcess mixed(home, {"--print-state-dir", "--port", "0"}, dir.path(), "mixed");
    EXPECT_EQ(mixed.wait_for_exit(), 2);
    EXPECT_TRUE(mixed.standard_error().starts_with("error: unexpected argument '--print-state-dir' found"))
        << mixed.standard_error();
    EXPECT_FALSE(fs::exists(home));
}

}  // namespace
}  // namespace zorla::daemon
