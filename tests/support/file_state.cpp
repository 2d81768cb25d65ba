/*
 * Reads a file's permission bits with lstat and sets its modification time with utimensat,
 * reporting failures through GoogleTest.
 */
#include "support/file_state.hpp"

#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace zorla::testing {

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        ADD_FAILURE() << "cannot look at " << path;
        return 0;
    }
    // The 07777 mask keeps the setuid, setgid, sticky and rwx bits and drops the file type.
    return info.st_mode & 07777;
}

void set_modified(const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    // Splits nanoseconds into whole seconds and the remainder: 1500000000 ns gives 1 s and
    // 500000000 ns.
    times[1].tv_sec = static_cast<std::time_t>(since_epoch / 1'000'000'000);
    times[1].tv_nsec = static_cast<long>(since_epoch % 1'000'000'000);
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void set_age(const std::filesystem::path& path, std::chrono::system_clock::duration age) {
    set_modified(path, std::chrono::system_clock::now() - age);
}

}  // namespace zorla::testing
