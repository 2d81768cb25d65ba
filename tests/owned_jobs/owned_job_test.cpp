// Names, receipts, metadata moves and the uptime of owned jobs, called in
// the test's own process.

#include "owned_jobs/owned_job.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "support/owned_jobs.hpp"
#include "support/temp_dir.hpp"

namespace zorla::owned_jobs {
namespace {

namespace fs = std::filesystem;
using zorla::testing::read_file;
using zorla::testing::TempDir;
using zorla::testing::write_file;

// Sixty-four hexadecimal digits in both lower and upper case, so a name built from them shows that
// either case passes the rule; the next test asserts the length.
const std::string k_digits = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";

TEST(OwnedJobName, NamingRule) {
    ASSERT_EQ(k_digits.size(), 64u);
    const std::string valid = "Global\\VarnholtZorla-" + k_digits;
    // 21 prefix characters plus 64 digits.
    ASSERT_EQ(valid.size(), 85u);
    const struct {
        std::string name;
        bool accepted;
    } cases[] = {
        {valid, true},
        {"Global\\VarnholtZorla-" + std::string(64, 'F'), true},
        {valid.substr(0, 84), false},
        {valid + "0", false},
        {"Global\\VarnholtZorla-" + k_digits.substr(0, 63) + "g", false},
        {"global\\VarnholtZorla-" + k_digits, false},
        {"Global\\varnholtzorla-" + k_digits, false},
        {"Global/VarnholtZorla-" + k_digits, false},
        {"Global\\VarnholtZorla", false},
        {"", false},
        {"Global\\VarnholtZorla-" + k_digits.substr(0, 63) + " ", false},
        {"Global\\VarnholtZorla-" + k_digits.substr(0, 63) + std::string(1, '\0'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<void> checked = check_owned_job_name(c.name);
        const Result<std::string> pipe = owned_pipe_name(c.name);
        EXPECT_EQ(checked.ok(), c.accepted);
        // This is an assertion, not an expectation, because the branch below either dereferences
        // `pipe` or reads its error, depending on `c.accepted`.
        ASSERT_EQ(pipe.ok(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(*pipe, "VarnholtZorla-" + c.name.substr(21));
        } else {
            EXPECT_EQ(checked.error().to_string(), "Invalid owned job name");
            EXPECT_EQ(pipe.error().to_string(), "Invalid owned job name");
        }
    }
}

// A well-formed name that no process created is reported as missing, and that counts as a
// successful answer. A name of only 22 characters is refused with the naming error instead.
TEST(OwnedJobStatus, NeverCreatedJobIsMissingAndBadNamesFail) {
    const Result<OwnedJobStatus> status = query_owned_job(testing::fresh_job_name());
    ASSERT_TRUE(status.ok()) << status.error().to_string();
    EXPECT_EQ(*status, OwnedJobStatus::missing);

    const Result<OwnedJobStatus> invalid = query_owned_job("Global\\VarnholtZorla-1");
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().to_string(), "Invalid owned job name");
}

TEST(OwnedJobUptime, FollowsTheBootClock) {
    // /proc/uptime counts the same clock, in hundredths of a second.
    std::ifstream in("/proc/uptime");
    double seconds = 0;
    ASSERT_TRUE(in >> seconds);
    const double ours = static_cast<double>(system_uptime_ms()) / 1000.0;
    // The first field of /proc/uptime is whole seconds with a fraction. The two-second window
    // absorbs the time between the two reads and the coarser resolution.
    EXPECT_NEAR(ours, seconds, 2.0);
    EXPECT_LE(system_uptime_ms(), system_uptime_ms());
}

// The record goes first to a sibling file whose `.drained` extension becomes `.drain-pending`, and
// is then moved over the receipt path. Afterwards only the receipt is left, readable and writable
// by its owner alone.
TEST(DrainReceipt, WritesTheCompactRecordThroughItsPendingFile) {
    TempDir dir;
    const std::string job = testing::fresh_job_name();
    const fs::path receipt = dir / "run-1.drained";
    ASSERT_TRUE(write_drain_receipt(receipt, job).ok());
    EXPECT_EQ(read_file(receipt), testing::receipt_bytes(job));
    EXPECT_FALSE(fs::exists(dir / "run-1.drain-pending"));
    EXPECT_EQ(fs::status(receipt).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // Reading gives true only when the stored jobName equals the name asked for. A different name
    // gives a successful false, not an error.
    const Result<bool> drained = read_drain_receipt(receipt, job);
    ASSERT_TRUE(drained.ok());
    EXPECT_TRUE(*drained);
    // Another job's name does not match.
    const Result<bool> other = read_drain_receipt(receipt, testing::fresh_job_name());
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(*other);

    // A receipt without an extension gets one for its pending file.
    ASSERT_TRUE(write_drain_receipt(dir / "bare", job).ok());
    EXPECT_EQ(read_file(dir / "bare"), testing::receipt_bytes(job));
}

TEST(DrainReceipt, WriteFailures) {
    TempDir dir;
    const std::string job = testing::fresh_job_name();
    // A relative receipt path is refused by message before any file is made.
    const Result<void> relative = write_drain_receipt("relative/run.drained", job);
    ASSERT_FALSE(relative.ok());
    EXPECT_EQ(relative.error().to_string(), "The owned drain receipt must be absolute");

    // A pending file that exists already is never overwritten, and it stays.
    write_file(dir / "run.drain-pending", "left over");
    const Result<void> busy = write_drain_receipt(dir / "run.drained", job);
    ASSERT_FALSE(busy.ok());
    // EEXIST shows that the pending file is opened for exclusive creation. A leftover pending file
    // blocks the write rather than being reused, and no receipt appears.
    EXPECT_EQ(busy.error().os_code(), EEXIST);
    EXPECT_EQ(read_file(dir / "run.drain-pending"), "left over");
    EXPECT_FALSE(fs::exists(dir / "run.drained"));

    // A failed move leaves the written pending file where it is.
    write_file(dir / "busy.drained" / "inside", "a folder in the receipt's place");
    // A non-empty folder at the receipt path makes the final move fail with EISDIR. The pending
    // file still holds the complete record.
    const Result<void> moved = write_drain_receipt(dir / "busy.drained", job);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().os_code(), EISDIR);
    EXPECT_EQ(read_file(dir / "busy.drain-pending"), testing::receipt_bytes(job));
}

// name_member cuts `"jobName":"..."` out of the reference record, from the member's key up to the
// comma before version, so each case reuses the record's own backslash escaping. The cases show
// that member order and extra members do not matter. drained must be the boolean true and version
// the integer 1 (1.0 fails), and both jobName and version must be present. Each mismatch is a
// successful false.
TEST(DrainReceipt, ReadsOnlyAnExactProofAsDrained) {
    TempDir dir;
    const std::string job = testing::fresh_job_name();
    std::string escaped_job = testing::receipt_bytes(job);
    const std::string name_member = escaped_job.substr(escaped_job.find("\"jobName\""),
                                                       escaped_job.find(",\"version\"") - escaped_job.find("\"jobName\""));
    const struct {
        std::string bytes;
        bool drained;
    } cases[] = {
        {testing::receipt_bytes(job), true},
        {"{" + name_member + ",\"version\":1,\"drained\":true,\"extra\":[1]}\n", true},
        {"{\"drained\":true," + name_member + ",\"version\":1.0}", false},
        {"{\"drained\":\"true\"," + name_member + ",\"version\":1}", false},
        {"{\"drained\":false," + name_member + ",\"version\":1}", false},
        {"{\"drained\":true," + name_member + ",\"version\":2}", false},
        {"{\"drained\":true," + name_member + "}", false},
        {"{\"drained\":true,\"version\":1}", false},
        {"[true]", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        write_file(dir / "run.drained", c.bytes);
        const Result<bool> read = read_drain_receipt(dir / "run.drained", job);
        ASSERT_TRUE(read.ok()) << read.error().to_string();
        EXPECT_EQ(*read, c.drained);
    }

    // A receipt that does not exist reads as not drained, not as an error.
    const Result<bool> missing = read_drain_receipt(dir / "none.drained", job);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(*missing);

    // Only text that is not JSON at all is an error, and it is of the json kind.
    write_file(dir / "garbage.drained", "{\"drained\":");
    const Result<bool> garbage = read_drain_receipt(dir / "garbage.drained", job);
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error().kind(), ErrorKind::json);
}

// A directory, a symlink (even one pointing to a valid receipt), a file over the size limit and a
// FIFO are each refused with the same message.
TEST(DrainReceipt, RefusesWhatIsNotASmallRegularFile) {
    TempDir dir;
    const std::string job = testing::fresh_job_name();
    fs::create_directory(dir / "folder.drained");
    write_file(dir / "real.drained", testing::receipt_bytes(job));
    fs::create_symlink(dir / "real.drained", dir / "link.drained");
    // Padding after the record keeps it valid JSON: only the size refuses it.
    write_file(dir / "large.drained", testing::receipt_bytes(job) + std::string(5000, ' '));
    // This file is padded to exactly 4096 bytes, which the reader still accepts, so the limit
    // includes 4096.
    write_file(dir / "limit.drained",
               testing::receipt_bytes(job) + std::string(4096 - testing::receipt_bytes(job).size(), ' '));

    // The FIFO has no writer, so the refusal must come without the read waiting for one.
    ASSERT_EQ(::mkfifo((dir / "fifo.drained").c_str(), 0600), 0);

    for (const char* name : {"folder.drained", "link.drained", "large.drained", "fifo.drained"}) {
        SCOPED_TRACE(name);
        const Result<bool> read = read_drain_receipt(dir / name, job);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().to_string(), "Invalid owned drain receipt");
    }
    const Result<bool> at_limit = read_drain_receipt(dir / "limit.drained", job);
    ASSERT_TRUE(at_limit.ok());
    EXPECT_TRUE(*at_limit);
}

// Only a move between two paths in the same folder is allowed.
TEST(OwnedMetadata, ReplacesOnlyWithinOneFolder) {
    TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    write_file(dir / "a/new", "new");
    write_file(dir / "a/old", "old");
    ASSERT_TRUE(replace_owned_metadata(dir / "a/new", dir / "a/old").ok());
    EXPECT_EQ(read_file(dir / "a/old"), "new");
    EXPECT_FALSE(fs::exists(dir / "a/new"));

    write_file(dir / "a/x", "x");
    // Each target names another folder, the same folder written through `..`, a bare relative
    // name, or a subfolder. All are refused, and the source keeps its content.
    const fs::path elsewhere[] = {dir / "b/x", dir / "a/../a/x", fs::path("x"), dir / "a/sub/x"};
    for (const fs::path& target : elsewhere) {
        SCOPED_TRACE(target.string());
        const Result<void> moved = replace_owned_metadata(dir / "a/x", target);
        ASSERT_FALSE(moved.ok());
        EXPECT_EQ(moved.error().to_string(), "Owned metadata replacements must stay in one directory");
        EXPECT_EQ(read_file(dir / "a/x"), "x");
    }
    // Redundant separators do not make another folder.
    ASSERT_TRUE(replace_owned_metadata(dir / "a/x", fs::path((dir / "a").string() + "//y")).ok());
    EXPECT_EQ(read_file(dir / "a/y"), "x");

    // With source and target in one folder the folder check passes and the move itself fails,
    // reporting ENOENT.
    const Result<void> missing = replace_owned_metadata(dir / "a/none", dir / "a/y");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().os_code(), ENOENT);
}

}  // namespace
}  // namespace zorla::owned_jobs
