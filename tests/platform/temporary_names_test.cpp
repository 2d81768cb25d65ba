// The names atomic writes give their temporaries, and the sweep of those
// that dead writers left.

#include "platform/temporary_names.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/without_access_override.hpp"

namespace zorla::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// This process's id as decimal text, the writer field expected in names made here.
const std::string k_own = std::to_string(::getpid());

// The counted form is "<target>.tmp.<pid>.<n>" and two calls give different names. The stamped
// form is ".<target>.<pid>.<stamp>.tmp", where the stamp has at least 19 digits. Both are placed
// in the target's folder.
TEST(TemporaryNames, EachFormNamesItsWriterBesideTheTarget) {
    TempDir dir;
    auto first = temporary_sibling(dir / "a.json", TemporaryForm::counted);
    auto second = temporary_sibling(dir / "a.json", TemporaryForm::counted);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first->parent_path(), dir.path());
    EXPECT_TRUE(first->filename().string().starts_with("a.json.tmp." + k_own + ".")) << *first;
    EXPECT_NE(*first, *second);

    auto stamped = temporary_sibling(dir / "memory.kqx", TemporaryForm::stamped);
    ASSERT_TRUE(stamped.ok()) << stamped.error().to_string();
    EXPECT_EQ(stamped->parent_path(), dir.path());
    const std::string name = stamped->filename().string();
    const std::string prefix = ".memory.kqx." + k_own + ".";
    ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(".tmp")) << name;
    // The stamp is what lies between the prefix and the four characters of ".tmp".
    const std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    EXPECT_GE(stamp.size(), 19u) << name;
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << name;

    // temporary_writer reads each name made here back to this process's id.
    for (const fs::path& made : {*first, *second, *stamped}) {
        EXPECT_EQ(temporary_writer(made.filename().native()), static_cast<std::uint32_t>(::getpid())) << made;
    }
}

// A writer is found only in a complete name of either form. The id must be digits from 1 to
// 4294967295, and 0 and 4294967296 are refused. The counter or stamp must be present and not
// empty, and nothing may follow it. The stamped form also needs a leading dot and a non-empty
// target name before the id.
TEST(TemporaryNames, OnlyWholeNamesOfEitherFormHaveAWriter) {
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases{
        {"q.json.tmp.42.3", 42},
        {".memory.kqx.42.1765000000000000000.tmp", 42},
        {".a.b.7.1.tmp", 7},
        {"q.json.tmp.4294967295.0", 4294967295U},
        {"q.json.tmp.x.1", std::nullopt},
        {"q.json.tmp.42", std::nullopt},
        {"q.json.tmp.42.", std::nullopt},
        {"q.json.tmp.42.1.bak", std::nullopt},
        {"q.json.tmp.0.1", std::nullopt},
        {"q.json.tmp.4294967296.1", std::nullopt},
        {".tmp.42.1", std::nullopt},
        {"notes.tmp", std::nullopt},
        {"memory.kqx.42.1.tmp", std::nullopt},
        {".42.1.tmp", std::nullopt},
        {".m.42..tmp", std::nullopt},
        {".m.-4.1.tmp", std::nullopt},
        {".m.0.1.tmp", std::nullopt},
    };
    for (const auto& [name, writer] : cases) EXPECT_EQ(temporary_writer(name), writer) << name;
}

// remove_dead_temporaries removes only regular files whose names carry the id of a process that
// has ended. It keeps files of this process and of process 1, names that do not parse, and links
// and folders even when their names would match.
TEST(TemporaryNames, TheSweepTakesOnlyDeadWritersFiles) {
    TempDir dir;
    const std::string gone = std::to_string(testing::ended_process_id());
    const std::vector<fs::path> dead{
        dir / ("daemon.json.tmp." + gone + ".0"),
        dir / (".memory.kqx." + gone + ".1765000000000000000.tmp"),
    };
    const std::vector<fs::path> kept{
        dir / ("config.json.tmp." + k_own + ".1"),
        dir / (".memory.kqx." + k_own + ".1765000000000000000.tmp"),
        dir / "running.json.tmp.1.1",  // the first process of the system runs
        dir / ("q.json.tmp." + gone),
        dir / "notes.tmp",
    };
    for (const fs::path& file : dead) write_file(file, "{");
    for (const fs::path& file : kept) write_file(file, "{");
    // Only regular files go: not a link, not a folder.
    fs::create_symlink("/dev/null", dir / ("link.tmp." + gone + ".0"));
    fs::create_directories(dir / ("folder.tmp." + gone + ".0"));

    std::vector<fs::path> failures;
    // The callback is told of each file that could not be removed. Here every removal succeeds, so
    // it is never called.
    remove_dead_temporaries(dir.path(), [&](const fs::path& file, const Error&) { failures.push_back(file); });
    EXPECT_TRUE(failures.empty());
    for (const fs::path& file : dead) EXPECT_FALSE(fs::exists(file)) << file;
    for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::is_symlink(dir / ("link.tmp." + gone + ".0")));
    EXPECT_TRUE(fs::is_directory(dir / ("folder.tmp." + gone + ".0")));

    // A missing folder is nothing to sweep.
    remove_dead_temporaries(dir / "missing", [&](const fs::path& file, const Error&) { failures.push_back(file); });
    EXPECT_TRUE(failures.empty());
}

// Making the folder 0500 takes away write access, so unlinking in it fails with EACCES.
TEST(TemporaryNames, AFileThatCannotGoIsToldAndTheSweepGoesOn) {
    TempDir dir;
    const std::string gone = std::to_string(testing::ended_process_id());
    const fs::path stuck = dir / ("a.json.tmp." + gone + ".1");
    const fs::path other = dir / ("b.json.tmp." + gone + ".2");
    write_file(stuck, "{");
    write_file(other, "{");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);

    std::vector<std::pair<fs::path, int>> failures;
    // The test requires run_without_access_override to return 0 before any other check.
    const int dropped = testing::run_without_access_override([&] {
        remove_dead_temporaries(dir.path(), [&](const fs::path& file, const Error& error) {
            failures.emplace_back(file, error.os_code());
        });
    });
    ::chmod(dir.path().c_str(), 0700);
    ASSERT_EQ(dropped, 0);
    // Both files are reported, each with EACCES: the sweep goes on after the first failure and
    // leaves both files in place.
    ASSERT_EQ(failures.size(), 2u);
    for (const auto& [file, code] : failures) {
        EXPECT_TRUE(file == stuck || file == other) << file;
        EXPECT_EQ(code, EACCES) << file;
    }
    EXPECT_TRUE(fs::exists(stuck));
    EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace zorla::platform
