// Opening files of the state directory: only regular files, never through
// a link at the last component, never blocking; private folders; bounded
// reads of records and of the ends of logs.

#include "platform/state_files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/append_file.hpp"
#include "platform/atomic_file.hpp"
#include "platform/text_file.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"

namespace zorla::platform {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The umask can only be read by setting it, so this sets it to 0 and at once puts the old value
// back, returning that value.
mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

/// A listening local socket bound at `path`, closed with the test.
struct BoundSocket {
    // Makes a Unix stream socket at `path` so the tests have a node on disk that is neither a file
    // nor a folder. Only the first sizeof sun_path - 1 bytes of the path are copied, so the zeroed
    // last byte always ends the name.
    explicit BoundSocket(const fs::path& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.string().copy(address.sun_path, sizeof address.sun_path - 1);
        // `bound` is true only when bind and then listen both succeed. The && skips listen when
        // bind fails.
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
    }
    ~BoundSocket() { ::close(fd); }
    // This stays -1 only until the constructor stores what socket returned.
    int fd = -1;
    bool bound = false;
};

// Each case pairs a path and open flags with the error text expected. The tree holds a regular
// file, a link to a file, a dangling link, a folder, a FIFO and a listening socket, and /dev/null
// stands in for a device.
TEST(OpenRegularFile, OnlyARegularFileIsKeptAndNothingWaits) {
    TempDir dir;
    write_file(dir / "file", "text");
    write_file(dir / "target", "elsewhere");
    fs::create_symlink(dir / "target", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    BoundSocket socket(dir / "socket");
    ASSERT_TRUE(socket.bound);

    // Every kind of node that is neither a file nor a folder is expected to fail with this one
    // fixed message, not with an OS error.
    const std::string not_regular(k_not_regular_file);
    // A link at the last component is expected to fail with the text of ELOOP, whatever the flags.
    const std::string loop = Error::os(ELOOP).to_string();
    // A case with an empty `error` must open; any other case must fail with exactly that text.
    const struct {
        fs::path path;
        int flags;
        std::string error;  // empty: opened
    } cases[] = {
        {dir / "file", O_RDONLY, ""},
        {dir / "file", O_RDWR | O_APPEND | O_CREAT, ""},
        {dir / "new", O_WRONLY | O_CREAT, ""},
        {dir / "missing", O_RDONLY, Error::os(ENOENT).to_string()},
        {dir / "link", O_RDONLY, loop},
        {dir / "link", O_WRONLY | O_APPEND | O_CREAT, loop},
        // Not even created through a link that leads nowhere.
        {dir / "dangling", O_WRONLY | O_CREAT, loop},
        {dir / "folder", O_RDONLY, Error::os(EISDIR).to_string()},
        {dir / "fifo", O_RDONLY, not_regular},
        // Opening a FIFO to write while nobody reads would wait for a reader.
        {dir / "fifo", O_WRONLY | O_APPEND | O_CREAT, not_regular},
        {dir / "fifo", O_RDWR | O_APPEND, not_regular},
        {dir / "socket", O_RDONLY, not_regular},
        {"/dev/null", O_RDONLY, not_regular},
    };
    // SCOPED_TRACE puts the path and the flags as a number on any failure inside the loop, so it
    // is clear which case failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string() + " flags " + std::to_string(c.flags));
        Result<UniqueFd> opened = open_regular_file(c.path, c.flags);
        if (c.error.empty()) {
            EXPECT_TRUE(opened.ok()) << opened.error().to_string();
        } else {
            // ASSERT stops the test here, so error() is read only on a failed result.
            ASSERT_FALSE(opened.ok());
            EXPECT_EQ(opened.error().to_string(), c.error);
        }
    }
    // The create through "dangling" made nothing, so the link's missing target "nowhere" still
    // does not exist.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    // The write-mode opens through "link" never reached or changed the file it points to.
    EXPECT_EQ(read_file(dir / "target"), "elsewhere");
    // The file created by the O_WRONLY | O_CREAT case has mode 0600.
    EXPECT_EQ(mode_of(dir / "new"), 0600u);
}

// The appending writer and the in-place writer from the other headers get the same refusals. Their
// errors carry an "open <path>: " prefix before the text from open_regular_file.
TEST(OpenRegularFile, TheSharedWritersRefuseWhatIsNotTheirFile) {
    TempDir dir;
    write_file(dir / "target", "elsewhere\n");
    fs::create_symlink(dir / "target", dir / "log");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    const Result<void> appended = append_to_file(dir / "log", "line\n");
    ASSERT_FALSE(appended.ok());
    // The expected text is built as "open " + path + ": " + the ELOOP message.
    EXPECT_EQ(appended.error().to_string(), "open " + (dir / "log").string() + ": " + Error::os(ELOOP).to_string());
    const Result<void> into_fifo = append_to_file(dir / "fifo", "line\n");
    ASSERT_FALSE(into_fifo.ok());
    EXPECT_EQ(into_fifo.error().to_string(), "open " + (dir / "fifo").string() + ": not a regular file");
    // Only failure is checked here, not its text. The line after shows that the link's target kept
    // its content.
    const Result<void> in_place = write_file_in_place(dir / "log", "replaced");
    ASSERT_FALSE(in_place.ok());
    EXPECT_EQ(read_file(dir / "target"), "elsewhere\n");

    // A new log is the user's own.
    ASSERT_TRUE(append_to_file(dir / "new.log", "line\n").ok());
    // A log that append_to_file creates has mode 0600.
    EXPECT_EQ(mode_of(dir / "new.log"), 0600u);
}

// make_private_folders creates every missing folder on the path with mode 0700. It leaves the mode
// of folders that already exist as they are.
TEST(MakePrivateFolders, NewFoldersAreTheUsersOnly) {
    TempDir dir;
    fs::create_directory(dir / "kept");
    fs::permissions(dir / "kept", fs::perms(0755));
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    write_file(dir / "file", "");

    // "kept" exists with 0755 and keeps it, while "a" and "b" are made below it, both with 0700.
    ASSERT_TRUE(make_private_folders(dir / "kept" / "a" / "b").ok());
    EXPECT_EQ(mode_of(dir / "kept"), 0755u);
    EXPECT_EQ(mode_of(dir / "kept" / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "kept" / "a" / "b"), 0700u);
    // An existing folder is fine, also through a link (the state root may be one).
    EXPECT_TRUE(make_private_folders(dir / "kept" / "a").ok());
    // "linked" is a folder link to "real", so "c" is made inside "real".
    ASSERT_TRUE(make_private_folders(dir / "linked" / "c").ok());
    EXPECT_TRUE(fs::is_directory(dir / "real" / "c"));

    // A path that goes through a regular file, and a path that is itself a regular file, both fail
    // with ENOTDIR.
    const Result<void> under_file = make_private_folders(dir / "file" / "sub");
    ASSERT_FALSE(under_file.ok());
    EXPECT_EQ(under_file.error().os_code(), ENOTDIR);
    const Result<void> is_file = make_private_folders(dir / "file");
    ASSERT_FALSE(is_file.ok());
    EXPECT_EQ(is_file.error().os_code(), ENOTDIR);
}

// open_state_folder takes the root, a folder below it and a creation mode, and gives back a folder
// handle. The root itself may be a link. Below it, a link in any component, whether the last or
// one further up, is refused, and the error names the first link it meets.
TEST(OpenStateFolder, NothingBelowTheRootIsFollowed) {
    TempDir dir;
    // The tree: "root" is a link to "real". In "real", "queue" and "owners/o1" are links to
    // "elsewhere", and "runs" is a regular file.
    fs::create_directories(dir / "real" / "logs");
    fs::create_directory_symlink(dir / "real", dir / "root");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "real" / "queue");
    fs::create_directories(dir / "real" / "owners");
    fs::create_directory_symlink(dir / "elsewhere", dir / "real" / "owners" / "o1");
    write_file(dir / "real" / "runs", "");
    const fs::path root = dir / "root";

    // The root may be a link; what is made below it is private.
    auto made = open_state_folder(root, root / "bin" / "sub", FolderCreation::make);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    EXPECT_EQ(mode_of(dir / "real" / "bin"), 0700u);
    EXPECT_EQ(mode_of(dir / "real" / "bin" / "sub"), 0700u);
    // Files are written by name in the folder opened.
    ASSERT_TRUE(write_new_file(root / "bin" / "sub" / "a", "x", 0600, Durability::none, made->get()).ok());
    EXPECT_EQ(read_file(dir / "real" / "bin" / "sub" / "a"), "x");

    // The link errors spell the link's path under the root as the caller gave it. The other cases
    // give the bare OS error text: a file in the folder's place, a missing folder when only
    // FolderCreation::existing is asked, and a folder outside the root.
    const struct {
        const char* name;
        fs::path folder;
        FolderCreation creation;
        std::string error;
    } refused[] = {
        {"a link in the folder's place", root / "queue", FolderCreation::make,
         (root / "queue").string() + " is a link, not a folder of the state directory"},
        {"a link further up", root / "owners" / "o1" / "datasets", FolderCreation::make,
         (root / "owners" / "o1").string() + " is a link, not a folder of the state directory"},
        {"a file in the folder's place", root / "runs", FolderCreation::make, "Not a directory (os error 20)"},
        {"missing, not to be made", root / "missing", FolderCreation::existing, "No such file or directory (os error 2)"},
        {"not below the root", dir / "elsewhere", FolderCreation::make, "Invalid argument (os error 22)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // Every case must fail with exactly its listed message. The check after the loop shows
        // that no case made anything in "elsewhere".
        auto opened = open_state_folder(root, c.folder, c.creation);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().to_string(), c.error);
    }
    // Nothing was made through the links.
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// make_folder_private follows a link to the folder and takes away the bits that give others any
// access. It returns the mode it replaced, or nullopt when there was nothing to take away. Here
// 0755 becomes 0700, so the first call gives back 0755 and the second gives nullopt.
TEST(MakeFolderPrivate, TakesAwayWhatOthersMayDoOnce) {
    TempDir dir;
    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms(0755));
    fs::create_directory_symlink(dir / "open", dir / "linked");

    auto first = make_folder_private(dir / "linked");
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    EXPECT_EQ(*first, std::optional<mode_t>(0755));
    EXPECT_EQ(mode_of(dir / "open"), 0700u);
    auto second = make_folder_private(dir / "open");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, std::nullopt);

    write_file(dir / "file", "");
    // A regular file is refused with ENOTDIR.
    auto file = make_folder_private(dir / "file");
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().os_code(), ENOTDIR);
}

// remove_folder_if_empty succeeds in three cases: it removes an empty folder, leaves a folder that
// holds a file, and finds nothing to do for a missing path.
TEST(RemoveFolderIfEmpty, LeavesWhatStillHoldsSomething) {
    TempDir dir;
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "full");
    write_file(dir / "full" / "a", "");
    EXPECT_TRUE(remove_folder_if_empty(dir / "empty").ok());
    EXPECT_FALSE(fs::exists(dir / "empty"));
    EXPECT_TRUE(remove_folder_if_empty(dir / "full").ok());
    EXPECT_TRUE(fs::exists(dir / "full" / "a"));
    EXPECT_TRUE(remove_folder_if_empty(dir / "gone").ok());
}

// remove_file takes a missing name as success by default. MissingFile::error turns that case into
// ENOENT.
TEST(RemoveFile, RemovesTheNameAndTakesAMissingOneAsAsked) {
    TempDir dir;
    write_file(dir / "file", "x");
    write_file(dir / "target", "kept");
    fs::create_symlink(dir / "target", dir / "link");
    fs::create_directories(dir / "folder");

    EXPECT_TRUE(remove_file(dir / "file").ok());
    EXPECT_FALSE(fs::exists(dir / "file"));
    // A link goes, never what it points to.
    EXPECT_TRUE(remove_file(dir / "link").ok());
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(read_file(dir / "target"), "kept");

    // Removing the same file a second time succeeds under the default.
    EXPECT_TRUE(remove_file(dir / "file").ok());
    auto missing = remove_file(dir / "file", MissingFile::error);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().os_code(), ENOENT);
    // Anything else is the bare system error, and nothing is removed.
    auto folder = remove_file(dir / "folder");
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().os_code(), EISDIR);
    // The folder error has no path prefix: its text equals that of Error::os(EISDIR) alone.
    EXPECT_EQ(folder.error().to_string(), Error::os(EISDIR).to_string());
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

// Each case is run through fs::canonical with an error_code and through canonical_path. Both the
// result and the error must match, for existing paths, links, relative links, "." and "..",
// missing and dangling paths, a path below a file, a relative path and the root.
TEST(CanonicalPath, AnswersWhatTheStandardLibraryAnswers) {
    TempDir dir;
    fs::create_directories(dir / "real" / "inner");
    write_file(dir / "real" / "inner" / "file", "x");
    fs::create_directory_symlink(dir / "real", dir / "link");
    fs::create_directory_symlink("real/inner", dir / "relative-link");
    fs::create_symlink(dir / "missing", dir / "dangling");
    // The kernel's own mark of a removed place, as a real name.
    fs::create_directories(dir / "real" / "gone (deleted)");
    const std::vector<fs::path> cases{
        dir.path(),
        dir / "real" / "inner",
        dir / "real" / "inner" / "file",
        dir / "link" / "inner",
        dir / "relative-link",
        dir / "real" / "inner" / ".." / "." / "inner",
        dir / "link" / ".." / "real",
        dir / "real" / "gone (deleted)",
        dir / "missing",
        dir / "dangling",
        dir / "real" / "inner" / "file" / "below-a-file",
        "relative/path/nobody/made",
        "/",
    };
    for (const auto& path : cases) {
        SCOPED_TRACE(path.string());
        std::error_code expected_error;
        // On failure the error_code overload of fs::canonical gives an empty path. So
        // canonical_path must also give an empty path in those cases.
        const fs::path expected = fs::canonical(path, expected_error);
        std::error_code error;
        const fs::path actual = canonical_path(path, error);
        EXPECT_EQ(error, expected_error);
        EXPECT_EQ(actual, expected);
    }
}

// read_text_file allows exactly `limit` bytes: the 10-byte record reads with limit 10 and fails
// with "larger than 9 bytes" when the limit is 9. Bytes that are not UTF-8 are refused.
TEST(ReadTextFile, ReadsNoMoreThanItsLimit) {
    TempDir dir;
    write_file(dir / "record", "0123456789");
    write_file(dir / "not-utf8", "\xff");
    EXPECT_EQ(read_text_file(dir / "record", 10).value(), "0123456789");
    const auto large = read_text_file(dir / "record", 9);
    ASSERT_FALSE(large.ok());
    EXPECT_EQ(large.error().to_string(), "larger than 9 bytes");
    EXPECT_EQ(read_text_file(dir / "not-utf8", 10).error().to_string(), "not valid UTF-8 text");
    // A link to /dev/zero is refused with ELOOP at open, so the device, which never ends, is never
    // read.
    fs::create_symlink("/dev/zero", dir / "endless");
    EXPECT_EQ(read_text_file(dir / "endless", 10).error().os_code(), ELOOP);
}

// read_text_tail reads at most the last `limit` bytes and drops the partial line the window starts
// in. "one\ntwo\nthree\n" is 14 bytes. Limit 9 takes "wo\nthree\n", which starts inside a line, so
// only "three\n" is left. Limit 10 takes "two\nthree\n", which starts at a line, so it is kept
// whole. Limit 11 takes "\ntwo\nthree\n", and the line feed that ends "one" is dropped.
TEST(ReadTextTail, GivesTheWholeLinesAtTheEndOfALog) {
    TempDir dir;
    const struct {
        const char* name;
        std::string log;
        std::size_t limit;
        std::string tail;
    } cases[] = {
        {"within the limit", "one\ntwo\n", 8, "one\ntwo\n"},
        {"cut inside a line", "one\ntwo\nthree\n", 9, "three\n"},
        {"the window starts at a line", "one\ntwo\nthree\n", 10, "two\nthree\n"},
        {"the window starts with a line feed", "one\ntwo\nthree\n", 11, "two\nthree\n"},
        {"a last line without a feed", "one\ntwo", 5, "two"},
        {"one line longer than the limit", "0123456789\n", 4, ""},
        // The cut never leaves half a character: the line it falls in goes.
        {"cut inside a character", "\xc3\xa9t\xc3\xa9\nok\n", 5, "ok\n"},
        {"empty", "", 4, ""},
    };
    // The same "log" file is written over for each case, so no case sees another case's content.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "log", c.log);
        const auto tail = read_text_tail(dir / "log", c.limit);
        ASSERT_TRUE(tail.ok()) << tail.error().to_string();
        EXPECT_EQ(*tail, c.tail);
    }
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A FIFO is refused with the fixed message, so nothing waits for a writer.
    EXPECT_EQ(read_text_tail(dir / "fifo", 10).error().to_string(), "not a regular file");
}

// The descriptor that open_regular_file gives back has O_NONBLOCK clear, so reads and writes on it
// block as usual.
TEST(StateFiles, AnOpenedFileIsHandedOnBlocking) {
    TempDir dir;
    auto fd = open_regular_file(dir / "log", O_WRONLY | O_CREAT | O_APPEND);
    ASSERT_TRUE(fd.ok()) << fd.error().to_string();
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
}

// lock_file_exclusively creates the lock file with the mode it is given, less the umask. The lock
// belongs to the descriptor: a second attempt in the same process fails while the first result is
// alive.
TEST(StateFiles, AnExclusiveLockIsHeldWhileItsDescriptorLives) {
    TempDir dir;
    const fs::path path = dir / "writer.lock";
    {
        auto first = lock_file_exclusively(path, LockWait::fail_if_held, 0644);
        ASSERT_TRUE(first.ok()) << first.error().to_string();
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // With a umask of 022, for example, 0644 & ~022 leaves 0644.
        EXPECT_EQ(info.st_mode & 0777, 0644u & ~current_umask());
        auto second = lock_file_exclusively(path, LockWait::fail_if_held);
        ASSERT_FALSE(second.ok());
        // LockWait::fail_if_held returns EWOULDBLOCK instead of waiting.
        EXPECT_EQ(second.error().os_code(), EWOULDBLOCK);
    }
    // Taken again with the default mode: the file made more open before is
    // tightened by the new holder.
    EXPECT_TRUE(lock_file_exclusively(path, LockWait::fail_if_held).ok());
    EXPECT_EQ(mode_of(path), 0600u);

    ASSERT_EQ(::symlink(path.c_str(), (dir / "link.lock").c_str()), 0);
    // A link at the lock path is refused even with LockWait::wait. The error is one that
    // is_refused_file recognises, and the call does not wait.
    auto linked = lock_file_exclusively(dir / "link.lock", LockWait::wait);
    ASSERT_FALSE(linked.ok());
    EXPECT_TRUE(is_refused_file(linked.error()));
}

// lock_file_exclusively_within waits up to the given time. On a lock that stays held it gives up
// with EWOULDBLOCK, and only after at least the full 300 ms.
TEST(StateFiles, ABoundedLockWaitGivesUpOnAHeldLockAndTakesAFreedOne) {
    TempDir dir;
    const fs::path path = dir / "start.lock";
    auto held = lock_file_exclusively(path, LockWait::fail_if_held);
    ASSERT_TRUE(held.ok()) << held.error().to_string();
    const auto begun = std::chrono::steady_clock::now();
    auto refused = lock_file_exclusively_within(path, std::chrono::milliseconds(300));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().os_code(), EWOULDBLOCK);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(300));

    // Freed while the second caller waits: it gets the lock then.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Assigning an error to `held` destroys the descriptor it held and so frees the lock, 200
        // ms into the second wait.
        held = Error::message("released");
    });
    // The 10 s limit is far above the 200 ms delay, so the lock must be taken once it is freed.
    // join comes before the check so the thread has ended.
    auto taken = lock_file_exclusively_within(path, std::chrono::seconds(10));
    release.join();
    EXPECT_TRUE(taken.ok()) << taken.error().to_string();
}

// open_anonymous_file gives a descriptor that can be both written and read back. The three bytes
// written come back from offset 0 through pread.
TEST(StateFiles, AnAnonymousFileKeepsWhatIsWritten) {
    auto fd = open_anonymous_file();
    ASSERT_TRUE(fd.ok()) << fd.error().to_string();
    ASSERT_EQ(::write(fd->get(), "abc", 3), 3);
    char back[3] = {};
    ASSERT_EQ(::pread(fd->get(), back, 3, 0), 3);
    EXPECT_EQ(std::string(back, 3), "abc");
}

}  // namespace
}  // namespace zorla::platform
