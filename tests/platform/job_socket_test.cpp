/*
 * Tests adopt_abstract_listener. Only a listening stream socket bound to the given abstract name
 * is adopted. Any other descriptor gets EINVAL and is left open, and a number that is no
 * descriptor gets EBADF. Adoption keeps the same descriptor and sets close-on-exec.
 */
#include "platform/job_socket.hpp"

#include <cerrno>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zorla::platform {
namespace {

// The pid in the name keeps concurrent test runs from clashing over abstract names.
std::string unique_name(const char* what) {
    return std::string("VarnholtZorlaTest-") + what + "-" + std::to_string(::getpid());
}

TEST(AdoptAbstractListener, TakesOnlyAListenerBoundToTheName) {
    const std::string name = unique_name("adopt");
    auto listener = listen_abstract(name, 1);
    ASSERT_TRUE(listener.ok()) << listener.error().to_string();
    // As a child inherits it: without close-on-exec.
    ASSERT_EQ(::fcntl(listener->get(), F_SETFD, 0), 0);

    auto other = listen_abstract(unique_name("other"), 1);
    ASSERT_TRUE(other.ok());
    UniqueFd datagram(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    UniqueFd unbound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);

    const struct {
        const char* what;
        int fd;
        int error;
    } refusals[] = {
        {"another name", other->get(), EINVAL},
        {"a datagram socket", datagram.get(), EINVAL},
        {"a socket that does not listen", unbound.get(), EINVAL},
        {"a pipe", read_end.get(), EINVAL},
        {"no descriptor", 1000, EBADF},
        {"a negative number", -1, EBADF},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        auto adopted = adopt_abstract_listener(refusal.fd, name);
        ASSERT_FALSE(adopted.ok());
        EXPECT_EQ(adopted.error().os_code(), refusal.error);
        // Only descriptors refused with EINVAL exist, so only they can be checked to be still
        // open.
        if (refusal.error == EINVAL) {
            EXPECT_GE(::fcntl(refusal.fd, F_GETFD), 0) << "left open";
        }
    }

    // Releasing the descriptor hands its ownership to the adopted result, so it is not closed
    // twice.
    const int fd = listener->release();
    auto adopted = adopt_abstract_listener(fd, name);
    ASSERT_TRUE(adopted.ok()) << adopted.error().to_string();
    EXPECT_EQ(adopted->get(), fd);
    // Close-on-exec was cleared above, so adoption must be what set it again.
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // It still takes connections.
    EXPECT_TRUE(connect_abstract(name).ok());
}

}  // namespace
}  // namespace zorla::platform
