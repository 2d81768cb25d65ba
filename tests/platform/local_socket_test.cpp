// Sockets in the file system between processes of one user: the listener's
// file is the owner's alone, messages go whole or fail with a clear error,
// and the kernel names the peer's user.

#include "platform/local_socket.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace zorla::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

/// The listener's side of one connection, taken once the client is in.
UniqueFd accepted(const UniqueFd& listener) {
    UniqueFd taken;
    const bool in = testing::eventually([&] {
        auto connection = accept_local_connection(listener.get());
        if (connection.ok()) {
            taken = std::move(*connection);
            return true;
        }
        EXPECT_EQ(connection.error().os_code(), EAGAIN) << connection.error().to_string();
        return false;
    });
    if (!in) ADD_FAILURE() << "no connection";
    return taken;
}

TEST(LocalSocket, AMessageGoesWholeBothWaysBetweenTwoEndsOfOneUser) {
    TempDir dir;
    const auto path = dir / "socket";
    auto listener = listen_local_socket(path);
    ASSERT_TRUE(listener.ok()) << listener.error().to_string();
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    auto client = connect_local_socket(path);
    ASSERT_TRUE(client.ok()) << client.error().to_string();
    UniqueFd server = accepted(*listener);
    ASSERT_TRUE(server.valid());
    auto peer = local_peer_uid(server.get());
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(*peer, ::getuid());

    const std::string big(100000, 'x');
    std::thread sender([&] { EXPECT_TRUE(send_local_message(client->get(), big).ok()); });
    auto received = read_local_message(server.get(), 200000, 10s);
    sender.join();
    ASSERT_TRUE(received.ok()) << received.error().to_string();
    EXPECT_EQ(*received, big);

    ASSERT_TRUE(send_local_message(server.get(), "ok\n").ok());
    auto answer = read_local_message(client->get(), 3, 10s);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, "ok\n");
}

TEST(LocalSocket, ReadingStopsAtItsLimitAndItsTime) {
    TempDir dir;
    auto listener = listen_local_socket(dir / "socket");
    ASSERT_TRUE(listener.ok());
    auto client = connect_local_socket(dir / "socket");
    ASSERT_TRUE(client.ok());
    UniqueFd server = accepted(*listener);

    // A peer that says nothing and keeps its end open.
    auto silent = read_local_message(server.get(), 10, 50ms);
    ASSERT_FALSE(silent.ok());
    EXPECT_EQ(silent.error().to_string(), "timed out");

    ASSERT_TRUE(send_local_message(client->get(), "more than ten bytes").ok());
    auto long_one = read_local_message(server.get(), 10, 10s);
    ASSERT_FALSE(long_one.ok());
    EXPECT_EQ(long_one.error().to_string(), "message too long");
}

TEST(LocalSocket, ConnectingTellsNothingThereFromNobodyListening) {
    TempDir dir;
    auto missing = connect_local_socket(dir / "socket");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().os_code(), ENOENT);

    // The file of a listener that is gone stays behind.
    {
        auto listener = listen_local_socket(dir / "socket");
        ASSERT_TRUE(listener.ok());
    }
    auto stale = connect_local_socket(dir / "socket");
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().os_code(), ECONNREFUSED);
    // And a second listener cannot bind over it.
    auto again = listen_local_socket(dir / "socket");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().os_code(), EADDRINUSE);

    auto too_long = listen_local_socket(dir / std::string(200, 's'));
    ASSERT_FALSE(too_long.ok());
    EXPECT_NE(too_long.error().to_string().find("socket path too long"), std::string::npos);
}

}  // namespace
}  // namespace zorla::platform
