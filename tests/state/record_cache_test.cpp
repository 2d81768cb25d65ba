/*
 * Checks that RecordFolderCache<std::string> always lists a folder the way a cache that has seen
 * nothing would, and that it parses a file again only when needed. The fixture's m_cache counts
 * its parses in m_parses. listing() flattens a list result into comparable strings, and
 * fresh_listing() builds a new cache on every call to give the expected answer.
 * wait_until_settled() polls until file_version and version_is_settled agree that every entry may
 * be trusted by its version alone. After that, an unchanged file must be reused without a parse.
 */
#include "state/record_cache.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace zorla::state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorla::testing::TempDir;
using zorla::testing::write_file;

/// Writes `bytes` over the file in place (same inode) and puts its access
/// and modification times back: only the change time tells.
void overwrite_keeping_times(const fs::path& path, const std::string& bytes) {
    // The old times are taken before the write, because the write itself moves the modification
    // time.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // O_TRUNC rewrites the same inode rather than making a new file, so inode and size can stay
    // the same when the new bytes are as long as the old ones.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::close(fd), 0);
    // utimensat takes the access time first and the modification time second.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    // utimensat cannot set the change time, which moves to now. It is the one part of the version
    // left to show the edit.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class RecordCacheTest : public ::testing::Test {
protected:
    /// Every readable entry as "<name>=<text>", in listing order, then
    /// every unreadable one as "error <name>".
    std::vector<std::string> listing(RecordFolderCache<std::string>& cache) const {
        // A failed list becomes a single "failed: ..." entry, so a comparison with fresh_listing
        // shows the error instead of crashing.
        auto listed = cache.list(m_folder);
        if (!listed.ok()) return {"failed: " + listed.error().to_string()};
        std::vector<std::string> entries;
        for (const auto& record : listed->records) entries.push_back(*record);
        // Only the file name is kept, so the entries compare equal across caches whatever path
        // text each one reports.
        for (const auto& entry : listed->unreadable) entries.push_back("error " + entry.path.filename().string());
        return entries;
    }

    /// What reading every file afresh gives: a cache that has seen nothing.
    std::vector<std::string> fresh_listing() const {
        // This uses parse_text directly rather than the counting lambda, so m_parses counts only
        // the parses of m_cache.
        RecordFolderCache<std::string> fresh(k_limit, parse_text);
        return listing(fresh);
    }

    /// Waits until every file of the folder is old enough to be trusted by
    /// its version alone, so that a later listing would reuse it.
    void wait_until_settled() const {
        ASSERT_TRUE(testing::eventually([this] {
            for (const auto& entry : fs::directory_iterator(m_folder)) {
                // Entries without a version, such as ones that vanished during the walk, are
                // skipped rather than waited on.
                const auto version = file_version(entry.path());
                if (version && !version_is_settled(*version, wall_clock_ns())) return false;
            }
            return true;
        }));
    }

    // The record carries both the name and the text, so a stale reuse shows up as the old text
    // under the right name.
    static std::string parse_text(const fs::path& path, std::string_view text) {
        return path.filename().string() + "=" + std::string(text);
    }

    // This is the size limit in bytes. A 17-byte file is reported as "larger than 16 bytes".
    static constexpr std::size_t k_limit = 16;

    TempDir m_dir;
    fs::path m_folder = m_dir / "runs";
    int m_parses = 0;
    RecordFolderCache<std::string> m_cache{k_limit, [this](const fs::path& path, std::string_view text) {
        ++m_parses;
        return parse_text(path, text);
    }};
};

TEST_F(RecordCacheTest, ChangesMadeByAnotherProgramAreSeenAtTheNextListing) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change;
    };
    const std::vector<Case> cases{
        {"edited in place, same size, times put back",
         [](const fs::path& folder) { overwrite_keeping_times(folder / "a.json", "A2"); }},
        {"replaced through a renamed sibling with the old times",
         [](const fs::path& folder) {
             // The sibling is given the old file's access and modification times before the
             // rename. After the rename, only the inode and the change time differ.
             write_file(folder / "a.json.tmp", "A3");
             struct stat before {};
             ASSERT_EQ(::stat((folder / "a.json").c_str(), &before), 0);
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "a.json.tmp").c_str(), times, 0), 0);
             fs::rename(folder / "a.json.tmp", folder / "a.json");
         }},
        {"removed", [](const fs::path& folder) { fs::remove(folder / "b.json"); }},
        {"added", [](const fs::path& folder) { write_file(folder / "c.json", "C1"); }},
        {"turned into a folder",
         [](const fs::path& folder) {
             // The entry keeps its name but becomes a folder. A fresh listing reports it as
             // unreadable, and the cached record must not survive.
             fs::remove(folder / "b.json");
             fs::create_directory(folder / "b.json");
         }},
        {"a link pointed at another file of the same size",
         [](const fs::path& folder) {
             // "L2" has the same size as "L1", so only the link's new target tells the change.
             write_file(folder / "other", "L2");
             fs::remove(folder / "link.json");
             fs::create_symlink(folder / "other", folder / "link.json");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder so that no case sees another's changes.
        fs::remove_all(m_folder);
        write_file(m_folder / "a.json", "A1");
        write_file(m_folder / "b.json", "B1");
        write_file(m_folder / "target", "L1");
        fs::create_symlink(m_folder / "target", m_folder / "link.json");
        // This name lacks the .json extension, so it must appear neither as a record nor as an
        // error.
        write_file(m_folder / "ignored.txt", "not a record");

        // Read while too fresh to be trusted, then again once settled.
        EXPECT_EQ(listing(m_cache), fresh_listing());
        wait_until_settled();
        EXPECT_EQ(listing(m_cache), fresh_listing());
        // Settled and unchanged: the next listing reads nothing.
        const int parses = m_parses;
        EXPECT_EQ(listing(m_cache), fresh_listing());
        // An equal count proves the settled listing reused every record and read no file.
        EXPECT_EQ(m_parses, parses);

        // The change comes right after a settled, reused listing, so the next listing must notice
        // it from the version alone.
        c.change(m_folder);
        EXPECT_EQ(listing(m_cache), fresh_listing());
    }
}

TEST_F(RecordCacheTest, OnlyNewAndChangedFilesAreReadAgain) {
    write_file(m_folder / "a.json", "A1");
    write_file(m_folder / "b.json", "B1");
    wait_until_settled();
    EXPECT_EQ(listing(m_cache), fresh_listing());
    // There is one parse each for a.json and b.json.
    EXPECT_EQ(m_parses, 2);

    write_file(m_folder / "c.json", "C1");
    overwrite_keeping_times(m_folder / "a.json", "A2");
    EXPECT_EQ(listing(m_cache), fresh_listing());
    // Worked count: 2 earlier, plus 1 for the new c.json, plus 1 for a.json (whose change time
    // moved), gives 4. b.json is reused without a parse.
    EXPECT_EQ(m_parses, 4);
}

TEST_F(RecordCacheTest, AFileWhoseTimesAreNotSafelyPastIsReadAtEveryListing) {
    // Dated an hour ahead: a write in the same tick could keep every part of
    // its version, so the version is never trusted alone.
    write_file(m_folder / "a.json", "A1");
    const auto ahead = std::chrono::system_clock::now() + 1h;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ahead.time_since_epoch()).count();
    // The nanosecond count is split into whole seconds and the remainder, for example
    // 1700000000123456789 ns gives 1700000000 s and 123456789 ns. The same value is used for both
    // access and modification times.
    const timespec times[2] = {{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)},
                               {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (m_folder / "a.json").c_str(), times, 0), 0);
    EXPECT_EQ(listing(m_cache), std::vector<std::string>{"a.json=A1"});
    EXPECT_EQ(listing(m_cache), std::vector<std::string>{"a.json=A1"});
    // Two listings give two parses: the future-dated file is never settled, so it is read each
    // time.
    EXPECT_EQ(m_parses, 2);
}

TEST_F(RecordCacheTest, AnUnreadableEntryIsAnErrorOfItsOwnAndAMissingFolderHasNone) {
    // A folder that does not exist yet lists as empty, not as a failure.
    EXPECT_EQ(listing(m_cache), std::vector<std::string>{});
    write_file(m_folder / "a.json", "A1");
    fs::create_directory(m_folder / "folder.json");
    write_file(m_folder / "large.json", std::string(k_limit + 1, 'x'));
    // The lone high byte is not valid UTF-8 on its own.
    write_file(m_folder / "latin1.json", "caf\xe9");
    // The cache refuses the link with ELOOP even though its target is a readable record.
    fs::create_symlink(m_folder / "a.json", m_folder / "link.json");
    wait_until_settled();
    // Unreadable entries are never kept: each listing says so again, the
    // same way.
    for (int pass = 0; pass < 2; ++pass) {
        auto listed = m_cache.list(m_folder);
        ASSERT_TRUE(listed.ok());
        ASSERT_EQ(listed->records.size(), 1u);
        EXPECT_EQ(*listed->records[0], "a.json=A1");
        std::map<std::string, std::string> errors;
        for (const auto& entry : listed->unreadable) {
            // Error paths are full paths inside the folder, not bare names.
            EXPECT_EQ(entry.path.parent_path(), m_folder);
            errors[entry.path.filename().string()] = entry.error.to_string();
        }
        EXPECT_EQ(errors, (std::map<std::string, std::string>{
                              {"folder.json", Error::os(EISDIR).to_string()},
                              {"large.json", "larger than 16 bytes"},
                              {"latin1.json", "not valid UTF-8 text"},
                              {"link.json", Error::os(ELOOP).to_string()},
                          }));
    }
}

TEST(RecordFileNames, TheExtensionIsExactlyJson) {
    for (const std::string name : {"a.json", ".json", "..json", "a.JSON", "a.json.tmp", "json", "a.jsonx", "a.b.json",
                                   ".hidden.json", "a json"}) {
        // The rule is checked against std::filesystem, where ".json" alone has no extension while
        // "..json" and ".hidden.json" do.
        EXPECT_EQ(has_json_extension(name), fs::path(name).extension().native() == ".json") << name;
    }
}

}  // namespace
}  // namespace zorla::state
