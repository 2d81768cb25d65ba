/*
 * Checks read_bounded_file and read_bounded_file_into, which return a BoundedRead holding a
 * failure kind, the OS error code and, for read_bounded_file on success, the bytes. The cases
 * cover an ordinary file at and just over its limit, a folder, a symbolic link, a FIFO and a
 * missing path. They also cover a caller's check that can refuse the file, /proc files whose
 * reported size is zero, and reuse of one caller-owned buffer across files of different sizes.
 */
#include "platform/bounded_file.hpp"

#include <cerrno>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace zorla::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The 10-byte file passes with a limit of 10 and fails with 9, so the limit counts the bytes the
// file may have. The link gives ELOOP, so the link is not followed. The FIFO case would hang the
// test if opening it waited for a writer.
TEST(ReadBoundedFile, ReadsOnlyARegularFileWithinItsLimit) {
    TempDir dir;
    write_file(dir / "file", "0123456789");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "file", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    struct Case {
        const char* name;
        std::size_t limit;
        BoundedReadFailure failure;
        int os_code;
    };
    const Case cases[] = {
        {"file", 10, BoundedReadFailure::none, 0},
        {"file", 9, BoundedReadFailure::too_large, 0},
        {"folder", 100, BoundedReadFailure::not_regular, EISDIR},
        {"link", 100, BoundedReadFailure::not_regular, ELOOP},  // even to a regular file
        {"fifo", 100, BoundedReadFailure::not_regular, 0},      // opened without waiting for a writer
        {"missing", 100, BoundedReadFailure::open_failed, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.limit));
        const BoundedRead read = read_bounded_file(dir / c.name, c.limit);
        EXPECT_EQ(read.failure, c.failure);
        EXPECT_EQ(read.os_code, c.os_code);
        // Bytes are present exactly when there is no failure, and never alongside a failure kind.
        EXPECT_EQ(read.bytes.has_value(), c.failure == BoundedReadFailure::none);
    }
    // The table checks only whether bytes are present, so their content is checked here.
    EXPECT_EQ(read_bounded_file(dir / "file", 10).bytes, "0123456789");
}

TEST(ReadBoundedFile, TheModificationCheckDecidesBeforeAnyRead) {
    TempDir dir;
    write_file(dir / "file", "x");
    // The third argument is a predicate over the opened file; false gives the rejected failure and
    // no bytes.
    const BoundedRead refused = read_bounded_file(dir / "file", 10, [](auto) { return false; });
    EXPECT_EQ(refused.failure, BoundedReadFailure::rejected);
    EXPECT_FALSE(refused.bytes.has_value());
    const BoundedRead taken = read_bounded_file(dir / "file", 10, [](auto) { return true; });
    EXPECT_EQ(taken.bytes, "x");
}

TEST(ReadBoundedFile, KernelFilesThatReportNoSizeAreReadWholeAndBounded) {
    // `/proc` files say they are empty: their content shows only by reading.
    const BoundedRead stat = read_bounded_file("/proc/self/stat", 4096);
    ASSERT_TRUE(stat.bytes.has_value());
    // A stat line starts with the process id followed by the command name in parentheses.
    EXPECT_TRUE(stat.bytes->starts_with(std::to_string(::getpid()) + " (")) << *stat.bytes;
    EXPECT_TRUE(stat.bytes->ends_with("\n"));

    // More than the limit is found while reading.
    const BoundedRead small = read_bounded_file("/proc/self/cmdline", 3);
    EXPECT_EQ(small.failure, BoundedReadFailure::grew);
    EXPECT_FALSE(small.bytes.has_value());
}

TEST(ReadBoundedFileInto, ReusesTheBufferAndKeepsNothingOfAnEarlierFile) {
    TempDir dir;
    const std::string large(5000, 'L');
    write_file(dir / "large", large);
    write_file(dir / "small", "0123456789");
    write_file(dir / "empty", "");

    std::string buffer;
    BoundedRead read = read_bounded_file_into(dir / "large", 5000, buffer);
    ASSERT_EQ(read.failure, BoundedReadFailure::none);
    // The into variant leaves bytes empty on success and puts the content in the caller's buffer
    // instead.
    EXPECT_FALSE(read.bytes.has_value());  // the content is in the buffer
    EXPECT_EQ(buffer, large);

    // A smaller file lands in the same memory, cut to its own length.
    const char* const memory = buffer.data();
    ASSERT_EQ(read_bounded_file_into(dir / "small", 5000, buffer).failure, BoundedReadFailure::none);
    EXPECT_EQ(buffer, "0123456789");
    EXPECT_EQ(buffer.data(), memory);
    ASSERT_EQ(read_bounded_file_into(dir / "empty", 5000, buffer).failure, BoundedReadFailure::none);
    EXPECT_EQ(buffer, "");

    // A larger one than the buffer holds gets room of its own.
    const std::string larger(9000, 'X');
    write_file(dir / "larger", larger);
    // 9000 bytes exceed the capacity left by the 5000-byte file, so the buffer must grow; only the
    // content is checked.
    ASSERT_EQ(read_bounded_file_into(dir / "larger", 9000, buffer).failure, BoundedReadFailure::none);
    EXPECT_EQ(buffer, larger);

    // The checks are those of read_bounded_file.
    EXPECT_EQ(read_bounded_file_into(dir / "larger", 8999, buffer).failure, BoundedReadFailure::too_large);
    read = read_bounded_file_into(dir / "missing", 100, buffer);
    EXPECT_EQ(read.failure, BoundedReadFailure::open_failed);
    EXPECT_EQ(read.os_code, ENOENT);
}

}  // namespace
}  // namespace zorla::platform
