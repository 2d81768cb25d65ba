// desktop-access-probe as a program: the answer for one call, the whole
// list as JSON, and its command line.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "desktop/manifest/app_manifest.hpp"
#include "support/process.hpp"

namespace zorla::desktop::manifest {
namespace {

// Runs the probe program with `arguments` placed after its own path, so each call is given exactly
// as a command line and its exit code, stdout and stderr come back together.
testing::ProcessResult probe(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{testing::program_path("desktop-access-probe")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return testing::run_program(argv);
}

// A refused call is still a successful run: the refusal is printed on stdout, not stderr, and the
// exit code stays 0.
TEST(DesktopAccessProbe, PrintsAllowedOrTheRefusalAndExitsZeroEitherWay) {
    struct Case {
        std::vector<std::string> call;
        const char* out;
    };
    // Each call is a command, a window label and a page address, in that order, which is the
    // argument count the probe takes.
    const Case cases[] = {
        {{"zorla_notification_test", "quick-chat", "http://localhost:19821/chat?x=1#y"}, "allowed\n"},
        {{"plugin:app|version", "main", asset_url("/index.html")}, "allowed\n"},
        {{"plugin:event|listen", "main", "http://127.0.0.1:19821/"},
         "Command plugin:event|listen not allowed by ACL\n"},
        {{"zorla_save_text_export", "main", "http://[::1]:19821/"}, "Command zorla_save_text_export not allowed by ACL\n"},
        {{"zorla_save_text_export", "main", "not a url"}, "Command zorla_save_text_export not allowed by ACL\n"},
    };
    for (const Case& c : cases) {
        const testing::ProcessResult run = probe(c.call);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, c.out) << c.call[0] << " " << c.call[2];
        EXPECT_EQ(run.err, "");
    }
}

// The probe's list must match the access list built in this process from the same loading assets.
TEST(DesktopAccessProbe, ListsTheResolvedAccessListAsJson) {
    const testing::ProcessResult run = probe({"--list"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto built = build_desktop_app_manifest(EmbeddedWebAssets::loading());
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    // Parsing without exceptions turns output that is not JSON into a discarded value, so such
    // output fails this comparison instead of throwing.
    EXPECT_EQ(nlohmann::json::parse(run.out, nullptr, false), built->access.to_json());
}

TEST(DesktopAccessProbe, ABadCommandLineExitsWith2) {
    // Empty arguments, too few or too many, and a misspelled flag are all refused alike.
    const std::vector<std::vector<std::string>> bad = {
        {}, {"--list", "extra"}, {"zorla_notification_test"}, {"zorla_notification_test", "main"},
        {"zorla_notification_test", "main", "http://localhost/", "extra"}, {"--lists"},
    };
    // Each bad command line must exit with 2, print nothing on stdout and put the usage line on
    // stderr.
    for (const auto& arguments : bad) {
        const testing::ProcessResult run = probe(arguments);
        EXPECT_EQ(run.exit_code, 2) << ::testing::PrintToString(arguments);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("usage: desktop-access-probe"), std::string::npos);
    }
}

}  // namespace
}  // namespace zorla::desktop::manifest
