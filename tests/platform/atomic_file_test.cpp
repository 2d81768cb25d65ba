/*
 * Tests the platform file writers against a fresh TempDir for each test: atomic replacement
 * through a temporary, staged replacement committed later, create-only writes, folder flushes and
 * in-place writes. The tests check the resulting content, the file mode, the exact error text and
 * that no temporaries are left behind. Some tests change process-wide state (umask, RLIMIT_FSIZE,
 * the SIGXFSZ handler, folder permissions). They restore it right after the call under test and
 * before any ASSERT, so an early return cannot leak it into later tests. named_temporary builds
 * the options for writers that fix their temporary's path.
 */
#include "platform/atomic_file.hpp"

#include <cerrno>
#include <csignal>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_state.hpp"
#include "support/temp_dir.hpp"
#include "support/without_access_override.hpp"

namespace zorla::platform {
namespace {

namespace fs = std::filesystem;
using testing::file_names;
using testing::mode_of;
using testing::read_file;
using testing::run_without_access_override;
using testing::TempDir;
using testing::write_file;

/// Sets the process umask for one test.
class ScopedUmask {
public:
    // umask returns the mask it replaces; keeping it lets the destructor put it back. The mask is
    // process-wide, so it applies to every thread while the object lives.
    explicit ScopedUmask(mode_t mask) : m_previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_previous); }
    ScopedUmask(const ScopedUmask&) = delete;
    // Copying is deleted so the saved mask is restored exactly once.
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t m_previous;
};

TEST(ReplaceFileAtomically, CreatesAndReplacesWithoutLeavingTemporaries) {
    TempDir dir;
    const fs::path target = dir / "record.json";
    ASSERT_TRUE(replace_file_atomically(target, "a long first version\n").ok());
    EXPECT_EQ(read_file(target), "a long first version\n");
    // Each replacement is shorter than the last, so leftover bytes from the older content would
    // show here.
    ASSERT_TRUE(replace_file_atomically(target, "short").ok());
    EXPECT_EQ(read_file(target), "short");
    ASSERT_TRUE(replace_file_atomically(target, "").ok());
    EXPECT_EQ(read_file(target), "");
    // A listing of only the target proves no temporary was left behind.
    EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"record.json"});
}

TEST(ReplaceFileAtomically, GivesTheFileItsMode) {
    TempDir dir;
    // With umask 022, both 0600 and 0644 pass through unchanged, so the assertions see the mode
    // the function asked for rather than the runner's umask.
    ScopedUmask mask(022);
    // By default the user's own: records may hold prompts or account data.
    ASSERT_TRUE(replace_file_atomically(dir / "default", "x").ok());
    EXPECT_EQ(mode_of(dir / "default"), 0600u);
    ReplaceOptions shared_file;
    shared_file.mode = 0644;
    ASSERT_TRUE(replace_file_atomically(dir / "shared", "x", shared_file).ok());
    EXPECT_EQ(mode_of(dir / "shared"), 0644u);
    // The new file's mode, not the replaced one's.
    ASSERT_TRUE(replace_file_atomically(dir / "shared", "y").ok());
    EXPECT_EQ(mode_of(dir / "shared"), 0600u);
}

TEST(ReplaceFileAtomically, FailedRenameKeepsTheTargetAndRemovesTheTemporary) {
    TempDir dir;
    const fs::path target = dir / "record.json";
    // Writing a file inside it turns record.json into a non-empty folder, so the final rename onto
    // it fails with EISDIR.
    write_file(target / "inside", "a folder in the record's place");
    const auto result = replace_file_atomically(target, "{}\n");
    ASSERT_FALSE(result.ok());
    // A rename failure is reported against the target with the "replace" verb.
    EXPECT_EQ(result.error().to_string(), "replace " + target.string() + ": " + Error::os(EISDIR).cause_text());
    EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"record.json"});
    EXPECT_EQ(read_file(target / "inside"), "a folder in the record's place");
}

TEST(ReplaceFileAtomically, FailedOpenNamesTheTemporary) {
    TempDir dir;
    const fs::path target = dir / "missing" / "record.json";
    const auto result = replace_file_atomically(target, "{}");
    ASSERT_FALSE(result.ok());
    const std::string text = result.error().to_string();
    // The expected temporary name is the target plus ".tmp.", the pid and a counter, e.g.
    // ".../record.json.tmp.4321.7". Only the counter's digits are checked, not its value.
    const std::string prefix = "write " + target.string() + ".tmp." + std::to_string(::getpid()) + ".";
    const std::string suffix = ": " + Error::os(ENOENT).cause_text();
    // rfind at position 0 returning 0 is a starts-with test.
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    // This guards the substr below against an error text shorter than prefix plus suffix.
    ASSERT_GE(text.size(), prefix.size() + suffix.size());
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
    const std::string counter = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    EXPECT_FALSE(counter.empty());
    EXPECT_EQ(counter.find_first_not_of("0123456789"), std::string::npos) << text;
}

TEST(ReplaceFileAtomically, FailedWriteKeepsTheTargetAndRemovesTheTemporary) {
    TempDir dir;
    const fs::path target = dir / "record.json";
    write_file(target, "old");
    // A file size limit makes the write itself fail (EFBIG) after the
    // temporary exists; SIGXFSZ would otherwise end the test program.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
    rlimit small = previous_limit;
    // Only the soft limit drops, to 16 bytes. A 4096-byte write then exceeds it and fails with
    // EFBIG, since SIGXFSZ is ignored.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto result = replace_file_atomically(target, std::string(4096, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &previous_limit);
    std::signal(SIGXFSZ, previous_handler);

    ASSERT_FALSE(result.ok());
    const std::string text = result.error().to_string();
    EXPECT_EQ(text.rfind("write " + target.string() + ".tmp.", 0), 0u) << text;
    const std::string suffix = ": " + Error::os(EFBIG).cause_text();
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << text;
    // The old content survives because the failure happened before any rename.
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"record.json"});
}

TEST(ReplaceFileAtomically, ConcurrentWritersNeverShareATemporary) {
    TempDir dir;
    const fs::path target = dir / "record.json";
    constexpr int k_threads = 6;
    // Six threads each make 150 replacements of the same target, 900 in all.
    constexpr int k_writes = 150;
    std::vector<std::thread> threads;
    std::vector<int> failures(k_threads, 0);
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < k_writes; ++i) {
                // Each content says how long it is, so a mix of two shows.
                const std::string body(static_cast<std::size_t>(100 + 37 * t + i), static_cast<char>('a' + t));
                // Each thread counts only in its own slot, so no counter is shared between
                // threads.
                if (!replace_file_atomically(target, std::to_string(body.size()) + ":" + body).ok()) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < k_threads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    const std::string content = read_file(target);
    const auto colon = content.find(':');
    ASSERT_NE(colon, std::string::npos) << content;
    const std::string body = content.substr(colon + 1);
    // The length prefix matching the body, and the body being a single letter, show that the final
    // content came whole from one writer.
    EXPECT_EQ(std::to_string(body.size()), content.substr(0, colon));
    EXPECT_EQ(body.find_first_not_of(body.front()), std::string::npos);
    EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"record.json"});
}

/// The options of a format that fixes its temporary's name.
ReplaceOptions named_temporary(const fs::path& temporary, FailedTemporary failed, Durability durability) {
    // Fields not set here keep ReplaceOptions' defaults.
    ReplaceOptions options;
    options.durability = durability;
    options.temporary = temporary;
    options.failed_temporary = failed;
    return options;
}

TEST(ReplaceFileAtomically, ANamedTemporaryGivesBareErrorsAndItsFailurePolicy) {
    struct Case {
        const char* name;
        FailedTemporary failed;
        std::set<std::string> left;
    };
    // After a failed rename, the remove policy leaves only the target, while keep also leaves
    // record.pending.
    const Case cases[] = {
        {"remove", FailedTemporary::remove, {"record.json"}},
        {"keep", FailedTemporary::keep, {"record.json", "record.pending"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path target = dir / "record.json";
        const fs::path temporary = dir / "record.pending";
        const ReplaceOptions options = named_temporary(temporary, c.failed, Durability::file_and_folder);

        ASSERT_TRUE(replace_file_atomically(target, "first", options).ok());
        EXPECT_EQ(read_file(target), "first");
        // A successful replacement consumes the named temporary, whatever the policy.
        EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"record.json"});

        // A temporary that is already there is never written over or
        // removed, whatever the policy.
        write_file(temporary, "left over");
        auto busy = replace_file_atomically(target, "second", options);
        ASSERT_FALSE(busy.ok());
        EXPECT_EQ(busy.error().to_string(), Error::os(EEXIST).cause_text());
        EXPECT_EQ(read_file(temporary), "left over");
        EXPECT_EQ(read_file(target), "first");
        // The leftover is cleared so the next step can create the temporary.
        fs::remove(temporary);

        // A failed rename (a folder in the target's place) is the bare
        // error, and the temporary goes or stays as asked.
        const fs::path folder_target = dir / "busy";
        write_file(folder_target / "inside", "x");
        auto renamed = replace_file_atomically(folder_target, "new", named_temporary(temporary, c.failed,
                                                                                      Durability::none));
        ASSERT_FALSE(renamed.ok());
        EXPECT_EQ(renamed.error().to_string(), Error::os(EISDIR).cause_text());
        // The folder target is removed so that the listing only shows whether the temporary
        // survived.
        fs::remove_all(folder_target);
        EXPECT_EQ(file_names(dir.path()), c.left);
    }
}

TEST(ReplaceFileAtomically, OnlyFolderDurabilityFlushesTheFolder) {
    // A folder that may be written but not opened for reading: the rename
    // works, the flush of the folder cannot. The writer runs where root's
    // override of permissions is gone, so this holds under root too.
    struct Case {
        Durability durability;
        bool ok;
    };
    // Only file_and_folder opens the folder for its flush, and that open is the step expected to
    // fail.
    const Case cases[] = {{Durability::none, true}, {Durability::file, true}, {Durability::file_and_folder, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.durability));
        TempDir dir;
        const fs::path folder = dir / "records";
        fs::create_directories(folder);
        // Owner write and search, but no read: files can be created and renamed in it, but the
        // folder itself cannot be opened for reading.
        fs::permissions(folder, fs::perms::owner_write | fs::perms::owner_exec);
        ReplaceOptions options;
        options.durability = c.durability;
        const fs::path target = folder / "record.json";
        Result<void> written;
        const int dropped =
            run_without_access_override([&] { written = replace_file_atomically(target, "new", options); });
        // Permissions are restored before any assertion, so an early return cannot leave a folder
        // that the TempDir cannot clean up.
        fs::permissions(folder, fs::perms::owner_all);
        ASSERT_EQ(dropped, 0) << Error::os(dropped).cause_text();
        EXPECT_EQ(written.ok(), c.ok);
        if (!c.ok) {
            // The failed folder flush is reported against the target with the "replace" verb.
            EXPECT_EQ(written.error().to_string(), "replace " + target.string() + ": " + Error::os(EACCES).cause_text());
        }
        // The flush comes after the rename: the target is replaced either way.
        EXPECT_EQ(read_file(target), "new");
        EXPECT_EQ(file_names(folder), std::set<std::string>{"record.json"});
    }
}

TEST(StagedReplacement, TouchesTheTargetOnlyOnCommit) {
    TempDir dir;
    const fs::path target = dir / "record.json";
    write_file(target, "old");
    const fs::path temporary = dir / "record.pending";
    const ReplaceOptions options = named_temporary(temporary, FailedTemporary::remove, Durability::file);

    // stage writes the content into the temporary but leaves the target untouched until commit.
    auto staged = StagedReplacement::stage(target, "new", options);
    ASSERT_TRUE(staged.ok()) << staged.error().to_string();
    EXPECT_EQ(staged->temporary(), temporary);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(read_file(temporary), "new");
    ASSERT_TRUE(staged->commit().ok());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"record.json"});
    // A second commit has nothing left to rename, so it fails with EINVAL and the target keeps the
    // committed content.
    auto again = staged->commit();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().os_code(), EINVAL);
    EXPECT_EQ(read_file(target), "new");
}

TEST(StagedReplacement, AnUncommittedOneGoesOrStaysWithItsPolicy) {
    TempDir dir;
    const fs::path target = dir / "record.json";
    const fs::path temporary = dir / "record.pending";
    {
        auto staged = StagedReplacement::stage(target, "x", named_temporary(temporary, FailedTemporary::remove,
                                                                             Durability::none));
        ASSERT_TRUE(staged.ok());
        // Moved: only the last owner settles it.
        StagedReplacement moved(std::move(*staged));
        EXPECT_TRUE(fs::exists(temporary));
    }
    EXPECT_TRUE(file_names(dir.path()).empty());
    {
        auto staged =
            StagedReplacement::stage(target, "x", named_temporary(temporary, FailedTemporary::keep, Durability::none));
        ASSERT_TRUE(staged.ok());
    }
    EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"record.pending"});
    EXPECT_FALSE(fs::exists(target));
}

TEST(WriteNewFile, CreatesOnlyWhatIsNotThere) {
    TempDir dir;
    ScopedUmask mask(022);
    const fs::path path = dir / "config.json";
    // The 0600 mode holds under umask 022, and the folder is flushed too.
    ASSERT_TRUE(write_new_file(path, "secret", 0600, Durability::file_and_folder).ok());
    EXPECT_EQ(read_file(path), "secret");
    EXPECT_EQ(mode_of(path), 0600u);

    // Neither an existing file nor a link is written through.
    fs::create_symlink(dir / "elsewhere", dir / "link");
    for (const char* name : {"config.json", "link"}) {
        auto refused = write_new_file(dir / name, "other", 0600, Durability::none);
        ASSERT_FALSE(refused.ok()) << name;
        EXPECT_EQ(refused.error().to_string(), Error::os(EEXIST).cause_text()) << name;
    }
    EXPECT_EQ(read_file(path), "secret");
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(SyncFolder, FlushesAFolderOrSaysWhyNot) {
    TempDir dir;
    EXPECT_TRUE(sync_folder(dir.path()).ok());
    EXPECT_TRUE(sync_folder("").ok());  // the current folder
    // sync_folder errors carry only the OS cause, with no path.
    auto missing = sync_folder(dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(), Error::os(ENOENT).cause_text());
    write_file(dir / "file", "x");
    // A regular file is rejected with ENOTDIR rather than flushed.
    auto file = sync_folder(dir / "file");
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().to_string(), Error::os(ENOTDIR).cause_text());
}

TEST(WriteFileInPlace, CreatesOrTruncates) {
    TempDir dir;
    ScopedUmask mask(022);
    const fs::path path = dir / "device-id";
    ASSERT_TRUE(write_file_in_place(path, "a longer first text").ok());
    EXPECT_EQ(read_file(path), "a longer first text");
    // A longer text followed by a shorter one shows that the file is truncated, not overwritten in
    // part.
    ASSERT_TRUE(write_file_in_place(path, "short").ok());
    EXPECT_EQ(read_file(path), "short");
    // The mode comes out as 0600 even though umask 022 would allow more.
    EXPECT_EQ(mode_of(path), 0600u);
    // Only the target is listed, so no temporary file is used.
    EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"device-id"});
}

TEST(WriteFileInPlace, FailureNamesThePath) {
    TempDir dir;
    const fs::path path = dir / "missing" / "device-id";
    const auto result = write_file_in_place(path, "x");
    ASSERT_FALSE(result.ok());
    // Failures name the path with the "write" verb, unlike sync_folder's bare errors.
    EXPECT_EQ(result.error().to_string(), "write " + path.string() + ": " + Error::os(ENOENT).cause_text());
}

}  // namespace
}  // namespace zorla::platform
