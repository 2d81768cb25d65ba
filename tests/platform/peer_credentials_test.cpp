// Who is at the other end of a loopback connection, asked of the kernel,
// with clients of the test's own and of another user.

#include "platform/peer_credentials.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <span>
#include <string>
#include <vector>

#include <asio.hpp>

#include "platform/unique_fd.hpp"
#include "support/eventually.hpp"

namespace zorla::platform {
namespace {

using asio::ip::tcp;

/// A listener of the test, and the connections it takes as the services
/// take theirs.
class Listener {
public:
    explicit Listener(const tcp::endpoint& endpoint) : m_listener(m_context, endpoint) {
        m_bound = m_listener.local_endpoint();
    }

    std::uint16_t port() const { return m_bound.port(); }

    /// The next connection, once it is there.
    AcceptedConnection take() {
        std::optional<AcceptedConnection> taken;
        testing::eventually([&] {
            auto accepted = accept_waiting(m_listener, m_bound);
            if (accepted.ok() && accepted->has_value()) taken = std::move(**accepted);
            return taken.has_value();
        });
        EXPECT_TRUE(taken.has_value());
        return taken ? std::move(*taken) : AcceptedConnection{};
    }

    asio::io_context m_context;

private:
    tcp::acceptor m_listener;
    tcp::endpoint m_bound;
};

std::string text_of(const Result<std::uint32_t>& uid) {
    return uid.ok() ? std::to_string(*uid) : "error: " + uid.error().to_string();
}

/// The peer's uid as a text, or the error.
std::string peer_of(const AcceptedConnection& connection) {
    const auto uids = tcp_peer_uids(std::span<const AcceptedConnection>(&connection, 1));
    return uids.size() == 1 ? text_of(uids[0]) : "not one answer";
}

TEST(PeerCredentials, TheUserOfTheClientsSocket) {
    const std::string own = std::to_string(::geteuid());
    const struct {
        const char* name;
        tcp::endpoint listening;
        asio::ip::address client;
    } cases[] = {
        {"IPv4", {asio::ip::address_v4::loopback(), 0}, asio::ip::address_v4::loopback()},
        {"IPv6", {asio::ip::address_v6::loopback(), 0}, asio::ip::address_v6::loopback()},
        // Listening on every address: the local end is the connection's own.
        {"any IPv4 address", {asio::ip::address_v4::any(), 0}, asio::ip::address_v4::loopback()},
        // An IPv4 client of a dual-stack listener shows as ::ffff:127.0.0.1.
        {"IPv4 on any IPv6 address", {asio::ip::address_v6::any(), 0}, asio::ip::address_v4::loopback()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener(c.listening);
        tcp::socket client(listener.m_context);
        client.connect(tcp::endpoint(c.client, listener.port()));
        const AcceptedConnection accepted = listener.take();
        EXPECT_EQ(peer_of(accepted), own);
        // The client's half-close leaves its socket its own.
        client.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(peer_of(accepted), own);
        // Once the client has let go of its socket, nobody can be named.
        client.close();
        EXPECT_EQ(peer_of(accepted), "error: peer socket not found");
        // A look-up that failed leaves the next one right.
        tcp::socket second(listener.m_context);
        second.connect(tcp::endpoint(c.client, listener.port()));
        EXPECT_EQ(peer_of(listener.take()), own);
    }
}

TEST(PeerCredentials, ABatchIsAnsweredConnectionByConnection) {
    const std::string own = std::to_string(::geteuid());
    Listener listener({asio::ip::address_v4::loopback(), 0});
    std::vector<tcp::socket> clients;
    std::vector<AcceptedConnection> batch;
    std::vector<std::string> expected;
    // More than fit one read of the usual size, every third one closed by
    // its client before the look-up.
    for (int i = 0; i < 100; ++i) {
        clients.emplace_back(listener.m_context);
        clients.back().connect(tcp::endpoint(asio::ip::address_v4::loopback(), listener.port()));
        batch.push_back(listener.take());
        if (i % 3 == 1) {
            clients.back().close();
            expected.push_back("error: peer socket not found");
        } else {
            expected.push_back(own);
        }
    }
    std::vector<std::string> answered;
    for (const auto& uid : tcp_peer_uids(batch)) answered.push_back(text_of(uid));
    EXPECT_EQ(answered, expected);
    EXPECT_TRUE(tcp_peer_uids({}).empty());
}

TEST(PeerCredentials, AClientOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "taking the identity of another user needs root";
    Listener listener({asio::ip::address_v4::loopback(), 0});
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(go[1]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(listener.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
        // Stays connected until the test is done asking.
        char byte = 0;
        ::_exit(::read(go[0], &byte, 1) >= 0 ? 0 : 5);
    }
    ::close(go[0]);
    UniqueFd release(go[1]);
    const AcceptedConnection accepted = listener.take();
    EXPECT_EQ(peer_of(accepted), "65534");
    release.reset();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Its process gone, what is left of its socket belongs to nobody; it
    // must not pass for root's.
    EXPECT_EQ(peer_of(accepted), "error: peer socket not found");
}

}  // namespace
}  // namespace zorla::platform
