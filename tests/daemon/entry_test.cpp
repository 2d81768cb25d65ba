// How the daemon program picks its role and its exit status from the
// command line, before any service starts.

#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
}  // namespace zorla::daemon
