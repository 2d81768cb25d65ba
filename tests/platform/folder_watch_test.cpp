/*
 * Checks FolderWatch, which collects changes to the names in one folder. drain hands each change,
 * as added, removed or changed with its name, to a callback in the order they happened. It returns
 * whether the folder is still being followed. Opening fails for anything but an existing folder.
 */
#include "platform/folder_watch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zorla::platform {
namespace {

namespace fs = std::filesystem;
using zorla::testing::TempDir;
using zorla::testing::write_file;

// Turns each change into a sign and the name ("+", "-" or "~"), so a whole drain can be compared
// as one vector.
std::vector<std::string> drained(FolderWatch& watch, bool& followed) {
    std::vector<std::string> changes;
    followed = watch.drain([&changes](FolderWatch::Change change, std::string_view name) {
        const char* sign = change == FolderWatch::Change::added ? "+" : change == FolderWatch::Change::removed ? "-" : "~";
        changes.push_back(sign + std::string(name));
    });
    return changes;
}

TEST(FolderWatch, ReportsNamesComingGoingAndChangedInOrderUntilTheFolderGoes) {
    TempDir dir;
    fs::create_directories(dir / "watched");
    auto watch = FolderWatch::open(dir / "watched");
    ASSERT_TRUE(watch.ok()) << watch.error().to_string();

    bool followed = false;
    // A fresh watch reports nothing and is following.
    EXPECT_EQ(drained(*watch, followed), std::vector<std::string>{});
    EXPECT_TRUE(followed);

    // Creating and writing a file gives an addition and a change. A rename inside the folder shows
    // as removal of the old name and addition of the new. Moving in or out counts as added or
    // removed. A permission change counts as changed.
    write_file(dir / "watched" / "a.json", "{}");
    fs::rename(dir / "watched" / "a.json", dir / "watched" / "b.json");
    write_file(dir / "outside", "x");
    fs::rename(dir / "outside", dir / "watched" / "c");
    fs::rename(dir / "watched" / "c", dir / "gone");
    fs::permissions(dir / "watched" / "b.json", fs::perms::owner_read);
    fs::remove(dir / "watched" / "b.json");
    EXPECT_EQ(drained(*watch, followed), (std::vector<std::string>{"+a.json", "~a.json", "-a.json", "+b.json", "+c",
                                                                    "-c", "~b.json", "-b.json"}));
    EXPECT_TRUE(followed);

    // Moving the watched folder itself ends following, and later drains keep reporting false.
    fs::rename(dir / "watched", dir / "moved");
    drained(*watch, followed);
    EXPECT_FALSE(followed);
    drained(*watch, followed);
    EXPECT_FALSE(followed);
}

TEST(FolderWatch, OnlyAFolderCanBeWatched) {
    TempDir dir;
    write_file(dir / "file", "x");
    // A plain file and a missing path both fail to open.
    EXPECT_FALSE(FolderWatch::open(dir / "file").ok());
    EXPECT_FALSE(FolderWatch::open(dir / "missing").ok());
}

}  // namespace
}  // namespace zorla::platform
