// The local API's connections, over real sockets to the real daemon.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/daemon_process.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "version.hpp"

namespace zorla::daemon {
namespace {

using namespace std::chrono_literals;
using zorla::testing::DaemonProcess;
using zorla::testing::ExchangeOptions;
using zorla::testing::http_exchange;

std::string response(std::string_view status_line, std::string_view body) {
    return std::string(status_line) + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

const std::string k_health =
    response("HTTP/1.1 200 OK", R"({"success":true,"message":"varnholt-zorla-daemon )" ZORLA_VERSION R"("})");
const std::string k_refused =
    response("HTTP/1.1 403 Forbidden",
             R"({"success":false,"message":"cross-origin requests to the local daemon are not allowed"})");
const std::string k_not_found = response("HTTP/1.1 404 Not Found", R"({"success":false,"message":"not found"})");

/// One daemon on a fresh state directory, listening on a port of its own.
class LocalConnection : public ::testing::Test {
protected:
    void SetUp() override {
        m_daemon.emplace(m_dir / "home", std::vector<std::string>{"--port", "0"}, m_dir.path());
        auto port = m_daemon->wait_until_serving();
        ASSERT_TRUE(port.has_value()) << m_daemon->standard_error();
        m_port = *port;
    }

    std::string exchange(std::string_view request, const ExchangeOptions& options = {}) {
        auto result = http_exchange(m_port, request, options);
        EXPECT_TRUE(result.connected);
        EXPECT_FALSE(result.timed_out);
        return result.received;
    }

    zorla::testing::TempDir m_dir;
    std::optional<DaemonProcess> m_daemon;
    std::uint16_t m_port = 0;
};

TEST_F(LocalConnection, AnswersWithTheStatusLineThreeHeadersAndCompactBody) {
    EXPECT_EQ(exchange("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"), k_health);
    EXPECT_EQ(exchange("GET /nowhere HTTP/1.1\r\n\r\n"), k_not_found);
    // The answer comes without waiting for the client to close its side.
    EXPECT_EQ(exchange("GET /health HTTP/1.1\r\n\r\n", ExchangeOptions{.half_close = false}), k_health);
    EXPECT_EQ(m_daemon->standard_error(), "");
}

TEST_F(LocalConnection, RefusesCrossOriginCallersWithoutRouting) {
    const struct {
        const char* origin;
        const std::string& expected;
    } cases[] = {
        {"http://evil.example", k_refused},
        {"null", k_refused},
        {"", k_refused},
        {"http://127.0.0.1.evil.example", k_refused},
        {"http://[::1]:5/x", k_health},
        {"HTTPS://LOCALHOST", k_health},
        {"http://127.0.0.1:9", k_health},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(exchange(std::string("GET /health HTTP/1.1\r\nOrigin: ") + c.origin + "\r\n\r\n"), c.expected);
    }
    // A refused POST /stop is not routed: the daemon keeps serving.
    EXPECT_EQ(exchange("POST /stop HTTP/1.1\r\nOrigin: http://evil.example\r\n\r\n"), k_refused);
    EXPECT_EQ(exchange("GET /health HTTP/1.1\r\n\r\n"), k_health);
    EXPECT_EQ(m_daemon->standard_error(), "");
}

TEST_F(LocalConnection, RefusesRequestsAddressedToAnotherHostName) {
    // A page whose name resolves to 127.0.0.1 sends its own name as Host and
    // no Origin on a same-origin GET: it must not read the status or the
    // configuration.
    const std::string port = std::to_string(m_port);
    for (const char* path : {"/status", "/config", "/health"}) {
        SCOPED_TRACE(path);
        for (const std::string& host : std::vector<std::string>{"attacker.example", "attacker.example:" + port}) {
            EXPECT_EQ(exchange(std::string("GET ") + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"), k_refused);
        }
        for (const std::string& host : std::vector<std::string>{"localhost:" + port, "127.0.0.1:" + port, "[::1]:" + port}) {
            EXPECT_TRUE(exchange(std::string("GET ") + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n")
                            .starts_with("HTTP/1.1 200 OK\r\n"))
                << host;
        }
        // Without a Host header (HTTP/1.0 clients) it keeps working.
        EXPECT_TRUE(exchange(std::string("GET ") + path + " HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
    }
    // A refused POST /stop is not routed: the daemon keeps serving.
    EXPECT_EQ(exchange("POST /stop HTTP/1.1\r\nHost: attacker.example\r\n\r\n"), k_refused);
    EXPECT_EQ(exchange("GET /health HTTP/1.1\r\n\r\n"), k_health);
    EXPECT_EQ(m_daemon->standard_error(), "");
}

TEST_F(LocalConnection, UnreadableRequestsAreAnsweredAndReportedOnce) {
    const auto refusal = [](std::string_view status_line, std::string_view message) {
        return response(status_line, R"({"success":false,"message":")" + std::string(message) + R"("})");
    };
    const struct {
        const char* name;
        std::string request;
        bool half_close;
        std::string answer;
        std::string line;
    } cases[] = {
        // Past the limit while still incomplete: answered without waiting for
        // the client to finish.
        {"over 1 MiB", std::string(1048577, 'a'), false, refusal("HTTP/1.1 413 Content Too Large", "request too large"),
         "local Zorla API request failed: request too large\n"},
        {"LF LF head", "GET /health HTTP/1.1\n\n", true, refusal("HTTP/1.1 400 Bad Request", "invalid HTTP request"),
         "local Zorla API request failed: invalid HTTP request\n"},
        // Nobody to answer.
        {"nothing at all", "", true, "", "local Zorla API request failed: invalid HTTP request\n"},
        {"empty head", "\r\n\r\nGET /health HTTP/1.1\r\n\r\n", true,
         refusal("HTTP/1.1 400 Bad Request", "missing request line"),
         "local Zorla API request failed: missing request line\n"},
    };
    std::string expected_error;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(c.request, ExchangeOptions{.half_close = c.half_close}), c.answer);
        expected_error += c.line;
        ASSERT_TRUE(m_daemon->wait_for_error_bytes(expected_error.size())) << m_daemon->standard_error();
        EXPECT_EQ(m_daemon->standard_error(), expected_error);
    }
    EXPECT_EQ(exchange("GET /health HTTP/1.1\r\n\r\n"), k_health);
}

TEST_F(LocalConnection, ASilentClientDoesNotHoldUpOthers) {
    zorla::testing::SilentConnection silent(m_port);
    ASSERT_TRUE(silent.connected());
    EXPECT_EQ(exchange("GET /health HTTP/1.1\r\n\r\n"), k_health);
    EXPECT_EQ(exchange("GET /health HTTP/1.1\r\n\r\n"), k_health);
}

TEST_F(LocalConnection, ARequestThatComesAfterTheConnectionIsAnsweredAlike) {
    // Connections whose request was not there when the daemon took them
    // (it has taken these two by the time it answers the exchange after
    // them): each waits on its loop for the request and is answered as if
    // the request had come at once, a route of memory and one of files.
    zorla::testing::SilentConnection late_health(m_port);
    zorla::testing::SilentConnection late_refusal(m_port);
    zorla::testing::SilentConnection late_queue(m_port);
    ASSERT_TRUE(late_health.connected() && late_refusal.connected() && late_queue.connected());
    EXPECT_EQ(exchange("GET /health HTTP/1.1\r\n\r\n"), k_health);

    EXPECT_EQ(late_health.finish("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n").received, k_health);
    EXPECT_EQ(late_refusal.finish("GET /health HTTP/1.1\r\nOrigin: https://example.com\r\n\r\n").received,
              k_refused);
    // The router's answer from the blocking pool (409 here: no ownership
    // context is set up).
    const std::string queue = late_queue.finish("GET /queue HTTP/1.1\r\n\r\n").received;
    EXPECT_TRUE(queue.starts_with("HTTP/1.1 409 ")) << queue;
    EXPECT_EQ(queue, exchange("GET /queue HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(m_daemon->standard_error(), "");
}

TEST_F(LocalConnection, AnotherUserIsRefusedBeforeItsRequestIsRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "taking the identity of another user needs root";
    // The user "nobody": a neighbour on the same machine.
    const auto stop = zorla::testing::http_exchange_as_user(65534, m_port, "POST /stop HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(stop.connected);
    EXPECT_EQ(stop.received, k_refused);
    const auto status =
        zorla::testing::http_exchange_as_user(65534, m_port, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(status.received, k_refused);
    // Its stop was not routed: the daemon goes on, for its own user.
    EXPECT_EQ(exchange("GET /health HTTP/1.1\r\n\r\n"), k_health);
    EXPECT_EQ(m_daemon->standard_error(), "");
}

TEST(DaemonConnections, UnfinishedRequestsAreClosedAtTheirDeadline) {
    zorla::testing::TempDir dir;
    // The deadline's test seam: half a second instead of half a minute.
    DaemonProcess daemon(dir / "home", {"--port", "0"}, dir.path(), "daemon",
                         {{"VARNHOLT_ZORLA_TEST_REQUEST_DEADLINE_MS", "500"}});
    const auto port = daemon.wait_until_serving();
    ASSERT_TRUE(port) << daemon.standard_error();
    zorla::testing::SilentConnection silent(*port);
    zorla::testing::SilentConnection half(*port);
    ASSERT_TRUE(half.send("POST /auth/login HTTP/1.1\r\nContent-Length: 20\r\n\r\n{\"email\""));
    // Closed without a word, each; one line says so for both.
    EXPECT_EQ(silent.wait_for_close(), std::optional<std::string>(""));
    EXPECT_EQ(half.wait_for_close(), std::optional<std::string>(""));
    const std::string line = "local Zorla API: closed 1 connection whose request was not complete within 500 ms\n";
    EXPECT_TRUE(daemon.wait_for_error_bytes(line.size()));
    EXPECT_EQ(daemon.standard_error(), line);
    // A request that arrives in time is served as ever.
    EXPECT_EQ(http_exchange(*port, "GET /health HTTP/1.1\r\n\r\n").received, k_health);
}

TEST(DaemonConnections, IdleConnectionsDoNotUseUpItsOpenFiles) {
    constexpr std::size_t k_idle = 1100;
    if (!zorla::testing::allow_open_files(k_idle + 256)) GTEST_SKIP() << "the test cannot hold 1,100 connections";
    zorla::testing::TempDir dir;
    // As under `ulimit -n 1024`: the daemon may not raise its limit past it.
    DaemonProcess daemon("varnholt-zorla-daemon", dir / "home", {"--port", "0"}, dir.path(), "daemon", {}, 1024);
    const auto port = daemon.wait_until_serving();
    ASSERT_TRUE(port) << daemon.standard_error();
    const auto idle = zorla::testing::hold_idle_connections(*port, k_idle);
    EXPECT_EQ(idle.size(), k_idle);

    // Held past the cap (80 % of 1,024), the oldest unfinished ones were
    // closed; a client is still served while the rest are held.
    EXPECT_EQ(http_exchange(*port, "GET /health HTTP/1.1\r\n\r\n", ExchangeOptions{.timeout = 10s}).received,
              k_health);
    EXPECT_EQ(daemon.standard_error(),
              "local Zorla API: closed 1 unfinished connection at the limit of 819 connections\n");
    EXPECT_FALSE(daemon.wait_for_exit(0ms).has_value());
    EXPECT_TRUE(std::filesystem::exists(dir / "home" / "daemon.json"));
}

}  // namespace
}  // namespace zorla::daemon
