// Logs read line by line in blocks, both ways: the lines are the ones the
// whole text splits into, wherever the blocks cut them, and a line that is
// not UTF-8 or too long is skipped alone.

#include "analytics/input_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zorla::analytics {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// One input text and the lines both readers must produce from it, in file order.
struct LineCase {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
};

std::vector<LineCase> line_cases() {
    // The return is the last byte of the first block and its line feed the first byte of the
    // second.
    const std::string block_less_one(k_log_block_bytes - 1, 'x');
    // 2 * k_log_block_bytes + 5 bytes span three blocks. Since this line is kept, k_log_line_limit
    // is at least that long.
    const std::string two_blocks(2 * k_log_block_bytes + 5, 'y');
    const std::string overlong(k_log_line_limit + 1, 'o');
    const std::string at_limit(k_log_line_limit, 'l');
    return {
        {"empty", "", {}},
        {"a final line feed ends the last line", "a\nb\n", {"a", "b"}},
        {"a return before a line feed is dropped, a last one kept", "a\r\nb\r", {"a", "b\r"}},
        {"blank lines are lines", "\n\na", {"", "", "a"}},
        {"a line that is not UTF-8 is skipped alone", "a\n{\"event\":\"\xff\"}\nb", {"a", "b"}},
        {"a return and its line feed in two blocks", block_less_one + "\r\nyy\n", {block_less_one, "yy"}},
        {"a line over three blocks", two_blocks + "\nz", {two_blocks, "z"}},
        {"a line over the limit is skipped alone", "a\n" + overlong + "\nb\n", {"a", "b"}},
        {"a line at the limit is kept", at_limit + "\nb", {at_limit, "b"}},
        {"an overlong first line", overlong + "\nb", {"b"}},
        {"an overlong last line", "a\n" + overlong, {"a"}},
    };
}

TEST(LogLines, EveryLineOnceWhereverTheBlocksCut) {
    TempDir dir;
    for (const LineCase& c : line_cases()) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "log";
        write_file(path, c.text);

        std::vector<std::string> forwards;
        EXPECT_TRUE(for_each_log_line(path, [&](std::string_view line) { forwards.emplace_back(line); }));
        EXPECT_EQ(forwards, c.lines);

        std::vector<std::string> backwards;
        // The backwards reader hands over the last line first, so the list is reversed before it
        // is compared.
        EXPECT_TRUE(for_each_log_line_backwards(path, [&](std::string_view line) {
            backwards.emplace_back(line);
            return true;
        }));
        std::reverse(backwards.begin(), backwards.end());
        EXPECT_EQ(backwards, c.lines);
    }
}

TEST(LogLines, ReadingBackwardsStopsWhenAsked) {
    TempDir dir;
    std::string text;
    for (int n = 0; n < 300000; ++n) text += "line " + std::to_string(n) + "\n";
    // The file spans more than two blocks, so stopping early leaves later blocks unread.
    ASSERT_GT(text.size(), 2 * k_log_block_bytes);
    write_file(dir / "log", text);
    std::vector<std::string> last;
    EXPECT_TRUE(for_each_log_line_backwards(dir / "log", [&](std::string_view line) {
        last.emplace_back(line);
        // Returns false once the third line is stored. Stopping this way still makes the reader
        // return true.
        return last.size() < 3;
    }));
    EXPECT_EQ(last, (std::vector<std::string>{"line 299999", "line 299998", "line 299997"}));
}

TEST(LogLines, AFileThatCannotBeReadHasNone) {
    TempDir dir;
    fs::create_directories(dir / "folder");
    write_file(dir / "target", "a\n");
    fs::create_symlink(dir / "target", dir / "link");
    // A missing file, a folder and a symbolic link, even one to a readable file, must each give
    // false.
    for (const fs::path& path : {dir / "missing", dir / "folder", dir / "link"}) {
        SCOPED_TRACE(path.string());
        int lines = 0;
        EXPECT_FALSE(for_each_log_line(path, [&](std::string_view) { ++lines; }));
        // `++lines > 0` is always true, so any line handed over would be counted.
        EXPECT_FALSE(for_each_log_line_backwards(path, [&](std::string_view) { return ++lines > 0; }));
        EXPECT_EQ(lines, 0);
    }
}

}  // namespace
}  // namespace zorla::analytics
