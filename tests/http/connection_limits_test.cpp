// The limits of the connections a service holds, over real loopback sockets
// on an event loop of the test's own.

#include "http/connection_limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

namespace zorla::http {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

TEST(ConnectionLimits, DeadlineAndCap) {
    const struct {
        std::optional<std::string> value;
        std::chrono::milliseconds deadline;
    } deadlines[] = {
        {std::nullopt, 30s}, {"250", 250ms}, {"29999", 29999ms}, {"30000", 30s}, {"0", 30s},
        {"", 30s},           {"-5", 30s},    {"1e3", 30s},       {"99999999999999999999", 30s},
    };
    for (const auto& c : deadlines) {
        const testing::ScopedEnv seam("VARNHOLT_ZORLA_TEST_REQUEST_DEADLINE_MS", c.value);
        EXPECT_EQ(request_deadline(), c.deadline) << c.value.value_or("unset");
    }
    const std::pair<std::uint64_t, std::size_t> caps[] = {{1024, 819}, {20000, 16000}, {5, 4}, {1, 1}, {0, 1}};
    for (const auto& [limit, cap] : caps) EXPECT_EQ(connection_cap(limit), cap) << limit;
}

/// Connections to a listener of the test, each with the server's end on the
/// test's loop, read by a task that holds the connection's slot and watches
/// its request as a service does.
class WatchedConnections : public ::testing::Test {
protected:
    struct Connection {
        tcp::socket client;
        bool ended = false;
        bool cut_off = false;
    };

    /// Takes one connection under `limits` and starts its reading task.
    Connection& open(const std::shared_ptr<ConnectionLimits>& limits) {
        m_connections.push_back(std::make_unique<Connection>(Connection{tcp::socket(m_loop)}));
        Connection& connection = *m_connections.back();
        connection.client.connect(m_listener.local_endpoint());
        tcp::socket server = m_listener.accept();
        asio::co_spawn(m_loop, read(limits->taken(), std::move(server), connection), asio::detached);
        m_loop.poll();
        return connection;
    }

    /// The slot goes with the task.
    static asio::awaitable<void> read(ConnectionSlot slot, tcp::socket socket, Connection& connection) {
        {
            const UnfinishedRequest watched(slot, socket);
            char byte = 0;
            std::error_code ignored;
            co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ignored));
            connection.cut_off = watched.cut_off();
        }
        connection.ended = true;
    }

    asio::io_context m_loop{1};
    tcp::acceptor m_listener{m_loop, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::vector<std::unique_ptr<Connection>> m_connections;
};

TEST_F(WatchedConnections, AtTheCapTheOldestUnfinishedOneMakesRoom) {
    const auto limits = ConnectionLimits::create(m_loop.get_executor(), 2, 1h, "test API");
    int wakes = 0;
    const auto wake = [&wakes] { ++wakes; };
    ASSERT_TRUE(limits->make_room(wake));
    Connection& first = open(limits);
    ASSERT_TRUE(limits->make_room(wake));
    Connection& second = open(limits);
    EXPECT_EQ(limits->held(), 2u);

    // At the cap: no room until the oldest unfinished connection has gone.
    EXPECT_FALSE(limits->make_room(wake));
    EXPECT_EQ(wakes, 0);
    m_loop.poll();
    EXPECT_TRUE(first.ended && first.cut_off);
    EXPECT_FALSE(second.ended);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(limits->held(), 1u);
    ASSERT_TRUE(limits->make_room(wake));
    Connection& third = open(limits);

    // Requests that arrive in full end their watch as usual.
    ASSERT_EQ(asio::write(second.client, asio::buffer("x", 1)), 1u);
    ASSERT_EQ(asio::write(third.client, asio::buffer("x", 1)), 1u);
    ASSERT_TRUE(testing::eventually([&] {
        m_loop.poll();
        return second.ended && third.ended;
    }));
    EXPECT_FALSE(second.cut_off || third.cut_off);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(limits->held(), 0u);
}

TEST_F(WatchedConnections, AnUnfinishedRequestIsClosedAtItsDeadline) {
    const auto limits = ConnectionLimits::create(m_loop.get_executor(), 100, 200ms, "test API");
    ASSERT_TRUE(limits->make_room([] {}));
    const auto opened = std::chrono::steady_clock::now();
    Connection& idle = open(limits);
    Connection& answered = open(limits);
    ASSERT_EQ(asio::write(answered.client, asio::buffer("x", 1)), 1u);
    ASSERT_TRUE(testing::eventually([&] {
        m_loop.run_for(10ms);
        return idle.ended;
    }));
    EXPECT_GE(std::chrono::steady_clock::now() - opened, 200ms);
    EXPECT_TRUE(idle.cut_off);
    EXPECT_TRUE(answered.ended && !answered.cut_off);
    EXPECT_EQ(limits->held(), 0u);
    // A connection taken later gets a whole deadline of its own.
    Connection& later = open(limits);
    m_loop.run_for(50ms);
    EXPECT_FALSE(later.ended);
}

}  // namespace
}  // namespace zorla::http
