/*
 * Tests the downloads-folder lookup in two layers. The first is the pure parser of user-dirs text,
 * which accepts only a quoted value that is an absolute path or starts with $HOME. The second is
 * the environment-driven lookup. It prefers XDG_DOWNLOAD_DIR, then the user-dirs file under HOME's
 * .config, then HOME/Downloads, and finds nothing once HOME and the variable are both gone.
 */
#include "desktop/core/downloads_folder.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zorla::desktop::core {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

TEST(DownloadsFolder, FromTheEnvironmentOrTheUserDirsFile) {
    // $HOME is replaced textually with the given home, and the comment line is skipped.
    EXPECT_EQ(downloads_folder_from_user_dirs("# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", "/home/ada"),
              fs::path("/home/ada/Fetched"));
    EXPECT_EQ(downloads_folder_from_user_dirs("XDG_DOWNLOAD_DIR=\"/srv/dl\"", "/home/ada"), fs::path("/srv/dl"));
    EXPECT_EQ(downloads_folder_from_user_dirs("XDG_DOWNLOAD_DIR=\"$HOME\"", "/home/ada"), fs::path("/home/ada"));
    // A relative value is rejected rather than resolved against anything.
    EXPECT_FALSE(downloads_folder_from_user_dirs("XDG_DOWNLOAD_DIR=\"relative\"", "/home/ada"));
    // Other XDG keys are ignored, so no download entry means no result.
    EXPECT_FALSE(downloads_folder_from_user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/Docs\"", "/home/ada"));
    // An unquoted value is rejected even though it names an absolute path under $HOME.
    EXPECT_FALSE(downloads_folder_from_user_dirs("XDG_DOWNLOAD_DIR=$HOME/x", "/home/ada"));

    TempDir dir;
    ScopedEnv home("HOME", (dir / "home").string());
    // With XDG_CONFIG_HOME unset, the user-dirs file is looked for under HOME/.config, which is
    // where it is written below.
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv named("XDG_DOWNLOAD_DIR", std::nullopt);
    EXPECT_EQ(xdg_downloads_folder(), dir / "home" / "Downloads");
    testing::write_file(dir / "home" / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
    // The expected path is built by string concatenation because $HOME is substituted as text.
    EXPECT_EQ(xdg_downloads_folder(), fs::path((dir / "home").string() + "/Incoming"));
    ScopedEnv direct("XDG_DOWNLOAD_DIR", "/data/downloads");
    // The variable wins over the file.
    EXPECT_EQ(xdg_downloads_folder(), fs::path("/data/downloads"));
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv no_direct("XDG_DOWNLOAD_DIR", std::nullopt);
    // The user-dirs file still exists, yet without HOME nothing is returned.
    EXPECT_FALSE(xdg_downloads_folder());
}

}  // namespace
}  // namespace zorla::desktop::core
