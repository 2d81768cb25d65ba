/*
 * Tests how the state root is picked from environment variables, the fixed names of files and
 * folders under a root, how the working folders are created, and the text form of the current
 * time. In each root-resolution case, scoped guards set all four variables at once. Relative
 * expectations are joined to the current folder, which is read once before any case runs.
 */
#include "state/layout.hpp"

#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zorla::state {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

using Env = std::optional<std::string>;

// One row of the root table. A nullopt field means the variable is unset, which is not the same as
// set to an empty string.
struct RootCase {
    const char* name;
    Env zorla_home;
    Env varnholt_home;
    Env home;
    Env user_profile;
    /// Relative expectations are taken against the current folder.
    fs::path expected;
};

// The rows give a precedence chain. VARNHOLT_ZORLA_HOME is used as written unless it is empty,
// blank or not UTF-8. Next, VARNHOLT_HOME plus "zorla" is used even when blank. Then HOME, then
// USERPROFILE, each plus ".varnholt/zorla" when not blank. Otherwise the root is a relative
// ".varnholt/zorla". For example, zorla home "   " with varnholt home "/v" skips the first rule
// and gives "/v/zorla".
TEST(ResolveStateRoot, FollowsTheFirstRuleThatApplies) {
    // Read once, so every relative row is measured against the same base even if resolution were
    // to change the folder.
    const fs::path cwd = fs::current_path();
    const RootCase cases[] = {
        {"zorla home wins", "/srv/zh", "/v", "/h", "/u", "/srv/zh"},
        {"zorla home keeps a trailing space", "/srv/zh ", "/v", "/h", "/u", "/srv/zh "},
        {"zorla home keeps a leading space (so it is relative)", " zh", std::nullopt, "/h", std::nullopt, " zh"},
        {"zorla home of spaces is ignored", "   ", "/v", "/h", "/u", "/v/zorla"},
        {"zorla home of Unicode spaces is ignored", "\xe2\x80\x83\xc2\xa0", "/v", "/h", "/u", "/v/zorla"},
        {"zorla home that is not UTF-8 counts as unset", "/srv/\xff", std::nullopt, "/h", "/u", "/h/.varnholt/zorla"},
        {"empty varnholt home gives zorla under the current folder", std::nullopt, "", "/h", "/u", "zorla"},
        {"blank varnholt home is still used", "", " ", "/h", "/u", " /zorla"},
        {"varnholt home is not trimmed", std::nullopt, "/v ", "/h", "/u", "/v /zorla"},
        {"varnholt home that is not UTF-8 counts as unset", std::nullopt, "/v\xff", "/h", "/u", "/h/.varnholt/zorla"},
        {"home", std::nullopt, std::nullopt, "/h", "/u", "/h/.varnholt/zorla"},
        {"home is not trimmed", std::nullopt, std::nullopt, "/h ", "/u", "/h /.varnholt/zorla"},
        {"blank home falls to the user profile", std::nullopt, std::nullopt, " \t", "/u", "/u/.varnholt/zorla"},
        {"empty home falls to the user profile", std::nullopt, std::nullopt, "", "/u", "/u/.varnholt/zorla"},
        {"user profile alone", std::nullopt, std::nullopt, std::nullopt, "/u", "/u/.varnholt/zorla"},
        {"blank home and profile", std::nullopt, std::nullopt, " ", " ", ".varnholt/zorla"},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, std::nullopt, ".varnholt/zorla"},
    };
    // The four guards restore their variables at the end of each iteration, so a row only ever
    // sees its own values.
    for (const auto& c : cases) {
        ScopedEnv zorla_home("VARNHOLT_ZORLA_HOME", c.zorla_home);
        ScopedEnv varnholt_home("VARNHOLT_HOME", c.varnholt_home);
        ScopedEnv home("HOME", c.home);
        ScopedEnv user_profile("USERPROFILE", c.user_profile);
        // Example: "zorla" becomes cwd/"zorla", while "/h/.varnholt/zorla" is kept as it is.
        const fs::path expected = c.expected.is_absolute() ? c.expected : cwd / c.expected;
        EXPECT_EQ(resolve_state_root(), expected) << c.name;
        // Shows that resolve_state_layout builds on the same root that resolve_state_root returns.
        EXPECT_EQ(resolve_state_layout().daemon_file, expected / "daemon.json") << c.name;
    }
}

// The expected names are all fixed suffixes of the root, and the logs folder is the only one with
// nested files.
TEST(StateLayoutForRoot, NamesEveryFileUnderTheRoot) {
    const StateLayout layout = state_layout_for_root("/r");
    const std::pair<fs::path, const char*> expected[] = {
        {layout.root, "/r"},
        {layout.bin_dir, "/r/bin"},
        {layout.queue_dir, "/r/queue"},
        {layout.runs_dir, "/r/runs"},
        {layout.config_file, "/r/config.json"},
        {layout.daemon_file, "/r/daemon.json"},
        {layout.install_file, "/r/install.json"},
        {layout.device_id_file, "/r/device-id"},
        {layout.server_log, "/r/server.log"},
        {layout.telemetry_file, "/r/telemetry.jsonl"},
        {layout.device_registration_file, "/r/device-registration.json"},
        {layout.ping_file, "/r/ping.json"},
        {layout.feature_flags_file, "/r/feature-flags.json"},
        {layout.telemetry_flush_file, "/r/telemetry-flush.json"},
        {layout.sync_file, "/r/sync.json"},
        {layout.update_file, "/r/update.json"},
        {layout.analytics_file, "/r/analytics.json"},
        {layout.analytics_log, "/r/analytics.log"},
        {layout.analytics_snapshot_file, "/r/analytics-snapshot.json"},
        {layout.web_server_file, "/r/web-server.json"},
        {layout.web_server_log, "/r/web-server.log"},
        {layout.web_status_file, "/r/web-status.json"},
        {layout.web_dir, "/r/web"},
        {layout.web_state_dir, "/r/web-state"},
        {layout.settings_file, "/r/settings.json"},
        {layout.channels_file, "/r/channels.json"},
        {layout.tray_file, "/r/tray.json"},
        {layout.tray_log, "/r/tray.log"},
        {layout.logs_dir, "/r/logs"},
        {layout.daemon_otlp_log, "/r/logs/daemon.otlp.jsonl"},
        {layout.tray_otlp_log, "/r/logs/tray.otlp.jsonl"},
    };
    for (const auto& [path, text] : expected) EXPECT_EQ(path, fs::path(text));
    // This holds only if StateLayout has exactly as many fs::path members as the table has rows,
    // and nothing else. A member added without a row here makes the sizes differ.
    EXPECT_EQ(sizeof(StateLayout), std::size(expected) * sizeof(fs::path));
}

// Only bin, queue and runs are created. The logs folder is left for later, which is why it must
// still be absent at the end.
TEST(EnsureStateDirs, CreatesTheThreeFoldersWithTheirParentsOnly) {
    TempDir dir;
    const StateLayout layout = state_layout_for_root(dir / "a" / "state");
    // Neither "a" nor "a/state" exists yet, so success here shows that missing parents are created
    // too.
    ASSERT_TRUE(ensure_state_dirs(layout).ok());
    // A second call on folders that already exist must also succeed.
    ASSERT_TRUE(ensure_state_dirs(layout).ok()) << "existing folders are success";
    for (const auto& folder : {layout.bin_dir, layout.queue_dir, layout.runs_dir}) {
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
    }
    EXPECT_FALSE(fs::exists(layout.logs_dir));
}

// A plain file sits where the root folder should be, so every folder under it fails with ENOTDIR.
TEST(EnsureStateDirs, NamesTheFolderThatFailed) {
    TempDir dir;
    testing::write_file(dir / "state", "a file where the root should be");
    const StateLayout layout = state_layout_for_root(dir / "state");
    const auto result = ensure_state_dirs(layout);
    ASSERT_FALSE(result.ok());
    // The message names bin_dir, so bin is the first folder attempted. The cause text comes from
    // Error::os, which keeps the test independent of each platform's wording.
    EXPECT_EQ(result.error().to_string(),
              "create " + layout.bin_dir.string() + ": " + Error::os(ENOTDIR).cause_text());
}

TEST(NowUnixMsText, IsMillisecondsSince1970) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    using std::chrono::system_clock;
    // The call is bracketed by two clock readings, which bounds the printed value without a fake
    // clock.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const std::string text = now_unix_ms_text();
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    ASSERT_EQ(text.rfind("unix-ms:", 0), 0u) << text;
    // 8 is the length of the "unix-ms:" prefix checked just above.
    const std::string digits = text.substr(8);
    ASSERT_FALSE(digits.empty());
    // Only digits may follow the prefix: no sign, space or fraction.
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << text;
    const long long value = std::stoll(digits);
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
}

}  // namespace
}  // namespace zorla::state
