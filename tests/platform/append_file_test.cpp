/*
 * Checks append_to_file. With own_line placement it adds a newline first only when the file exists
 * and does not already end in one. With as_is it appends the bytes unchanged. A failed open
 * reports the path and the OS cause.
 */
#include "platform/append_file.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace zorla::platform {
namespace {

using zorla::testing::read_file;
using zorla::testing::TempDir;
using zorla::testing::write_file;

TEST(AppendToFile, OwnLinePlacementStartsANewLineOnlyWhenNeeded) {
    TempDir dir;
    const auto path = dir / "run.log";
    ASSERT_TRUE(append_to_file(path, "message\n", AppendPlacement::own_line).ok());
    EXPECT_EQ(read_file(path), "message\n");
    write_file(path, "partial output");
    ASSERT_TRUE(append_to_file(path, "message\n", AppendPlacement::own_line).ok());
    EXPECT_EQ(read_file(path), "partial output\nmessage\n");
    // own_line does not end the text with a newline of its own, so the following as_is "!" lands
    // on the same line as "more".
    ASSERT_TRUE(append_to_file(path, "more", AppendPlacement::own_line).ok());
    ASSERT_TRUE(append_to_file(path, "!", AppendPlacement::as_is).ok());
    EXPECT_EQ(read_file(path), "partial output\nmessage\nmore!");

    // A missing parent folder makes the open fail, and the error text names the full path.
    auto failed = append_to_file(dir / "missing" / "x.log", "x");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().to_string(),
              "open " + (dir / "missing" / "x.log").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zorla::platform
