// One message per connection, read on the server's own thread: each
// connection on its own, within its byte and time limits, and at most the
// set number held, the oldest making room for a new one.

#include "platform/local_message_server.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/local_socket.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace zorla::platform {
namespace {

using namespace std::chrono_literals;

/// A server on a socket of its own that answers "got <message>" and keeps
/// why it dropped connections.
class Served {
public:
    explicit Served(LocalMessageLimits limits) {
        auto listener = listen_local_socket(path());
        EXPECT_TRUE(listener.ok());
        auto server = LocalMessageServer::start(
            std::move(*listener), limits,
            [](std::string message) { return std::optional<std::string>("got " + message); },
            [this](const Error& why) {
                std::lock_guard lock(m_mutex);
                m_dropped.push_back(why.to_string());
            });
        EXPECT_TRUE(server.ok());
        if (server.ok()) m_server = std::move(*server);
    }
    std::filesystem::path path() const { return m_dir / "socket"; }
    UniqueFd connect() const {
        auto connection = connect_local_socket(path());
        EXPECT_TRUE(connection.ok());
        return connection.ok() ? std::move(*connection) : UniqueFd();
    }
    std::vector<std::string> dropped() const {
        std::lock_guard lock(m_mutex);
        return m_dropped;
    }
    void stop() { m_server.reset(); }

private:
    testing::TempDir m_dir;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_dropped;
    std::unique_ptr<LocalMessageServer> m_server;
};

/// Sends `message` on a new connection and reads the answer.
std::string round_trip(const Served& served, const std::string& message) {
    UniqueFd connection = served.connect();
    EXPECT_TRUE(send_local_message(connection.get(), message).ok());
    auto answer = read_local_message(connection.get(), 1024, 10s);
    return answer.ok() ? *answer : answer.error().to_string();
}

TEST(LocalMessageServer, AnswersEachMessageWhileOthersHangBack) {
    Served served({1024, 10s, 16});
    // A silent connection and a half-sent one do not hold up the next.
    UniqueFd silent = served.connect();
    UniqueFd half = served.connect();
    ASSERT_TRUE(write_all(half.get(), "hal"));
    EXPECT_EQ(round_trip(served, "hello"), "got hello");
    ASSERT_TRUE(send_local_message(half.get(), "f").ok());
    auto answer = read_local_message(half.get(), 1024, 10s);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, "got half");
    // A message over the limit is dropped unanswered.
    EXPECT_EQ(round_trip(served, std::string(1025, 'x')), "");
    EXPECT_EQ(served.dropped(), std::vector<std::string>{"message too long"});
    // Stopped, the server closes what it still holds.
    served.stop();
    auto closed = read_local_message(silent.get(), 16, 10s);
    ASSERT_TRUE(closed.ok());
    EXPECT_EQ(*closed, "");
}

TEST(LocalMessageServer, ASilentConnectionIsClosedAtItsDeadline) {
    Served served({1024, 300ms, 16});
    UniqueFd silent = served.connect();
    auto closed = read_local_message(silent.get(), 16, 10s);
    ASSERT_TRUE(closed.ok()) << closed.error().to_string();
    EXPECT_EQ(*closed, "");
    EXPECT_EQ(served.dropped(), std::vector<std::string>{"timed out"});
}

TEST(LocalMessageServer, ANewConnectionBeyondTheCapClosesTheOldest) {
    Served served({1024, 30s, 2});
    std::vector<UniqueFd> held;
    for (int i = 0; i < 3; ++i) held.push_back(served.connect());
    auto oldest = read_local_message(held[0].get(), 16, 10s);
    ASSERT_TRUE(oldest.ok()) << oldest.error().to_string();
    EXPECT_EQ(*oldest, "");
    EXPECT_TRUE(testing::eventually([&] { return !served.dropped().empty(); }));
    EXPECT_EQ(served.dropped(), std::vector<std::string>{"closed for a newer connection"});
    // The two newer ones are still read.
    for (std::size_t i = 1; i < held.size(); ++i) {
        ASSERT_TRUE(send_local_message(held[i].get(), std::to_string(i)).ok());
        auto answer = read_local_message(held[i].get(), 16, 10s);
        ASSERT_TRUE(answer.ok());
        EXPECT_EQ(*answer, "got " + std::to_string(i));
    }
}

}  // namespace
}  // namespace zorla::platform
