/*
 * Tests how the desktop shell prepares its environment. plan_shell_environment is checked as a
 * pure function over EnvironmentFacts: each helper program found beside the executable is planned
 * into its variable unless that variable is already set, while the shell marker is rewritten
 * whenever the executable is known. prepare_shell_environment then runs against the real process
 * environment, under ScopedEnv guards, to show that it removes and returns the grant token exactly
 * once. desktop_child_environment must omit that token, and the user agent and startup theme
 * mapping close the file.
 */
#include "desktop/core/environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace zorla::desktop::core {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Builds facts with a fixed executable and resource folder. is_set and exists answer only from the
// two sets, so neither the real environment nor the filesystem is consulted.
EnvironmentFacts facts(std::set<std::string> set, std::set<fs::path> existing) {
    EnvironmentFacts f;
    f.executable = fs::path("/opt/zorla/varnholt_zorla");
    f.resource_folder = fs::path("/opt/zorla");
    f.is_set = [set](std::string_view name) { return set.contains(std::string(name)); };
    f.exists = [existing](const fs::path& path) { return existing.contains(path); };
    return f;
}

TEST(ShellEnvironment, SiblingsBesideTheShellWhenUnsetAndPresent) {
    const std::set<fs::path> everything = {"/opt/zorla/runtime/server.mjs", "/opt/zorla/node",
                                           "/opt/zorla/varnholt-zorla-daemon", "/opt/zorla/varnholt-zorla-analytics",
                                           "/opt/zorla/zorla"};
    // The expected order is web server, shell marker, node, daemon, analytics, CLI. The web server
    // is looked for under runtime/, the others directly in the resource folder.
    EXPECT_EQ(plan_shell_environment(facts({}, everything)),
              (std::vector<EnvironmentChange>{
                  {"VARNHOLT_ZORLA_WEB_SERVER", "/opt/zorla/runtime/server.mjs"},
                  {"VARNHOLT_ZORLA_DESKTOP_SHELL", "/opt/zorla/varnholt_zorla"},
                  {"VARNHOLT_ZORLA_NODE", "/opt/zorla/node"},
                  {"VARNHOLT_ZORLA_DAEMON", "/opt/zorla/varnholt-zorla-daemon"},
                  {"VARNHOLT_ZORLA_ANALYTICS", "/opt/zorla/varnholt-zorla-analytics"},
                  {"VARNHOLT_ZORLA_CLI", "/opt/zorla/zorla"},
              }));
    // Set variables keep their values (the shell marker excepted); missing
    // programs leave theirs alone.
    EXPECT_EQ(plan_shell_environment(facts({"VARNHOLT_ZORLA_WEB_SERVER", "VARNHOLT_ZORLA_DESKTOP_SHELL",
                                            "VARNHOLT_ZORLA_NODE"},
                                           everything)),
              (std::vector<EnvironmentChange>{
                  {"VARNHOLT_ZORLA_DESKTOP_SHELL", "/opt/zorla/varnholt_zorla"},
                  {"VARNHOLT_ZORLA_DAEMON", "/opt/zorla/varnholt-zorla-daemon"},
                  {"VARNHOLT_ZORLA_ANALYTICS", "/opt/zorla/varnholt-zorla-analytics"},
                  {"VARNHOLT_ZORLA_CLI", "/opt/zorla/zorla"},
              }));
    // Only node exists, so only node and the marker are planned. The marker is planned although
    // the executable is not in the existing set, so it needs no existence check.
    EXPECT_EQ(plan_shell_environment(facts({}, {"/opt/zorla/node"})),
              (std::vector<EnvironmentChange>{{"VARNHOLT_ZORLA_DESKTOP_SHELL", "/opt/zorla/varnholt_zorla"},
                                              {"VARNHOLT_ZORLA_NODE", "/opt/zorla/node"}}));
    EnvironmentFacts unknown = facts({}, everything);
    // With neither executable nor resource folder known, nothing is planned, not even the marker.
    unknown.executable.reset();
    unknown.resource_folder.reset();
    EXPECT_TRUE(plan_shell_environment(unknown).empty());
}

TEST(ShellEnvironment, TheGrantTokenLeavesTheEnvironmentBeforeAnythingElse) {
    ScopedEnv token("VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN", "grant-secret");
    ScopedEnv marker("VARNHOLT_ZORLA_DESKTOP_SHELL", "/somewhere/else");
    // What the call may set beside this test program is put back after it.
    ScopedEnv web_server("VARNHOLT_ZORLA_WEB_SERVER", std::nullopt);
    ScopedEnv node("VARNHOLT_ZORLA_NODE", std::nullopt);
    ScopedEnv daemon("VARNHOLT_ZORLA_DAEMON", std::nullopt);
    ScopedEnv analytics("VARNHOLT_ZORLA_ANALYTICS", std::nullopt);
    ScopedEnv cli("VARNHOLT_ZORLA_CLI", std::nullopt);
    // The call reports the token it took out of the environment.
    auto taken = prepare_shell_environment();
    ASSERT_TRUE(taken.ok()) << taken.error().to_string();
    EXPECT_EQ(*taken, "grant-secret");
    // A null getenv shows the token is gone from the process itself, not just copied.
    EXPECT_EQ(std::getenv("VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN"), nullptr);
    // The marker names this program now.
    ASSERT_NE(std::getenv("VARNHOLT_ZORLA_DESKTOP_SHELL"), nullptr);
    // /proc/self/exe is the running test binary, so the marker set to /somewhere/else has been
    // overwritten.
    EXPECT_EQ(fs::path(std::getenv("VARNHOLT_ZORLA_DESKTOP_SHELL")), fs::read_symlink("/proc/self/exe"));

    // With the token already removed, the second call still succeeds but holds no token.
    auto again = prepare_shell_environment();
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
}

TEST(ShellEnvironment, ChildrenNeverSeeTheGrantToken) {
    ScopedEnv token("VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN", "grant-secret");
    ScopedEnv other("VARNHOLT_ZORLA_HOME", "/tmp/zorla-state");
    // The list is built from the process environment after both variables are set. The unrelated
    // variable passes through unchanged while the token is left out.
    const std::vector<std::string> environment = desktop_child_environment();
    for (const std::string& entry : environment) EXPECT_FALSE(entry.starts_with("VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN="));
    EXPECT_NE(std::find(environment.begin(), environment.end(), "VARNHOLT_ZORLA_HOME=/tmp/zorla-state"),
              environment.end());
}

TEST(ShellEnvironment, UserAgentAndStartTheme) {
    EXPECT_EQ(desktop_user_agent(), "VarnholtZorlaDesktop/0.1.26 (linux; x86_64)");
    Preferences preferences;
    // Only the exact lowercase names map to a mode: "Dark" with a capital and "system" both give
    // none.
    for (const auto& [theme, mode] : std::map<std::string, std::optional<std::string>>{
             {"dark", "dark"}, {"light", "light"}, {"Dark", std::nullopt}, {"system", std::nullopt}}) {
        preferences.startup_theme = theme;
        EXPECT_EQ(startup_theme_mode(preferences), mode) << theme;
    }
}

}  // namespace
}  // namespace zorla::desktop::core
