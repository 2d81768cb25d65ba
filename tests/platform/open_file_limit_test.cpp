// Raising the limit of open files, in children of the test (the limit is
// the process's own).

#include "platform/open_file_limit.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zorla::platform {
namespace {

/// In a child with the soft and hard limits given: 0 when
/// `raise_open_file_limit` gives `expected` and the soft limit is then
/// that, else a code that tells what went wrong.
int raise_in_child(rlim_t soft, rlim_t hard, std::uint64_t expected) {
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit start{soft, hard};
        if (::setrlimit(RLIMIT_NOFILE, &start) != 0) ::_exit(10);
        if (raise_open_file_limit() != expected) ::_exit(11);
        rlimit now{};
        if (::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != expected || now.rlim_max != hard) ::_exit(12);
        ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(OpenFileLimit, TheSoftLimitRisesToTheHardOne) {
    EXPECT_EQ(raise_in_child(256, 512, 512), 0);
    EXPECT_EQ(raise_in_child(512, 512, 512), 0);
}

}  // namespace
}  // namespace zorla::platform
