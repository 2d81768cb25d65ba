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

#include "support/temp_dir.hpp"

namespace zorla::platform {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

mode_t permissions(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

/// Sets the process umask for one test.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : m_previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_previous); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t m_previous;
};

TEST(ReplaceFileAtomically, CreatesAndReplacesWithoutLeavingTemporaries) {
    TempDir dir;
    const fs::path target = dir / "record.json";
    ASSERT_TRUE(replace_file_atomically(target, "a long first version\n").ok());
    EXPECT_EQ(read_file(target), "a long first version\n");
    ASSERT_TRUE(replace_file_atomically(target, "short").ok());
    EXPECT_EQ(read_file(target), "short");
    ASSERT_TRUE(replace_file_atomically(target, "").ok());
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"record.json"});
}

TEST(ReplaceFileAtomically, GivesTheFileItsMode) {
    TempDir dir;
    ScopedUmask mask(022);
    ASSERT_TRUE(replace_file_atomically(dir / "default", "x").ok());
    EXPECT_EQ(permissions(dir / "default"), 0644u);
    ASSERT_TRUE(replace_file_atomically(dir / "private", "x", 0600).ok());
    EXPECT_EQ(permissions(dir / "private"), 0600u);
    // The new file's mode, not the replaced one's.
    ASSERT_TRUE(replace_file_atomically(dir / "private", "y").ok());
    EXPECT_EQ(permissions(dir / "private"), 0644u);
}

TEST(ReplaceFileAtomically, FailedRenameKeepsTheTargetAndRemovesTheTemporary) {
    TempDir dir;
    const fs::path target = dir / "record.json";
    write_file(target / "inside", "a folder in the record's place");
    const auto result = replace_file_atomically(target, "{}\n");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), "replace " + target.string() + ": " + Error::os(EISDIR).cause_text());
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"record.json"});
    EXPECT_EQ(read_file(target / "inside"), "a folder in the record's place");
}

TEST(ReplaceFileAtomically, FailedOpenNamesTheTemporary) {
    TempDir dir;
    const fs::path target = dir / "missing" / "record.json";
    const auto result = replace_file_atomically(target, "{}");
    ASSERT_FALSE(result.ok());
    const std::string text = result.error().to_string();
    const std::string prefix = "write " + target.string() + ".tmp." + std::to_string(::getpid()) + ".";
    const std::string suffix = ": " + Error::os(ENOENT).cause_text();
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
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
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"record.json"});
}

TEST(ReplaceFileAtomically, ConcurrentWritersNeverShareATemporary) {
    TempDir dir;
    const fs::path target = dir / "record.json";
    constexpr int k_threads = 6;
    constexpr int k_writes = 150;
    std::vector<std::thread> threads;
    std::vector<int> failures(k_threads, 0);
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < k_writes; ++i) {
                // Each content says how long it is, so a mix of two shows.
                const std::string body(static_cast<std::size_t>(100 + 37 * t + i), static_cast<char>('a' + t));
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
    EXPECT_EQ(std::to_string(body.size()), content.substr(0, colon));
    EXPECT_EQ(body.find_first_not_of(body.front()), std::string::npos);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"record.json"});
}

TEST(WriteFileInPlace, CreatesOrTruncates) {
    TempDir dir;
    ScopedUmask mask(022);
    const fs::path path = dir / "device-id";
    ASSERT_TRUE(write_file_in_place(path, "a longer first text").ok());
    EXPECT_EQ(read_file(path), "a longer first text");
    ASSERT_TRUE(write_file_in_place(path, "short").ok());
    EXPECT_EQ(read_file(path), "short");
    EXPECT_EQ(permissions(path), 0644u);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"device-id"});
}

TEST(WriteFileInPlace, FailureNamesThePath) {
    TempDir dir;
    const fs::path path = dir / "missing" / "device-id";
    const auto result = write_file_in_place(path, "x");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), "write " + path.string() + ": " + Error::os(ENOENT).cause_text());
}

}  // namespace
}  // namespace zorla::platform
