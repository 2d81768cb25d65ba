/*
 * Exercises the loopback HTTP client against real sockets. Listener opens a loopback listening
 * socket on an ephemeral port. ScriptedPeer runs one accepting thread on it that records the
 * request bytes and plays back a scripted answer. The tests pin down the exact request text, the
 * host and context rules, how the answer's status line and body are split and decoded, the size
 * cap, time-outs and refusals, and the status-only JSON POST. Each ScriptedPeer serves a single
 * connection, and received() joins its thread, so call it only after the client call has returned.
 */
#include "api/loopback_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "records/service_records.hpp"

namespace zorla::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listening socket on a loopback address with an ephemeral port.
class Listener {
public:
    // Binding a zeroed address leaves the port at 0, so the kernel picks a free one, and
    // getsockname then reads it back. Any failed step closes the socket, leaving ok() false and
    // port() 0.
    explicit Listener(int family = AF_INET) {
        m_fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) return;
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* address = reinterpret_cast<sockaddr_in*>(&storage);
            address->sin_family = AF_INET;
            address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *address;
        } else {
            auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
            address->sin6_family = AF_INET6;
            address->sin6_addr = in6addr_loopback;
            length = sizeof *address;
        }
        // getsockname overwrites storage and length with the address actually bound.
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(m_fd, 8) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
            close();
            return;
        }
        // The port is kept in host byte order for building Host headers and URLs.
        m_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    }
    ~Listener() { close(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    std::uint16_t port() const { return m_port; }
    /// Whether a client connected (a connection waits in the backlog).
    bool has_pending_connection() const {
        // A zero time-out makes poll return at once. A listening socket reads as ready only while
        // a connection waits to be accepted.
        pollfd entry{m_fd, POLLIN, 0};
        return ::poll(&entry, 1, 0) == 1;
    }
    void close() {
        // Resetting to -1 makes a later close, including the destructor's, a no-op.
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// A fake local service: accepts one connection, records the request, writes
// scripted bytes back and then closes, keeps the connection open, or stays
// silent until the client hangs up. Every wait is bounded, so a broken
// client cannot hang the test.
class ScriptedPeer {
public:
    // close ends the connection after the answer. keep_open and say_nothing both hold it until the
    // client hangs up; they differ only in the answer the tests pass. read_nothing skips reading
    // the request and waits on the release pipe instead.
    enum class After { close, keep_open, say_nothing, read_nothing };

    explicit ScriptedPeer(std::string answer, After after = After::close, int family = AF_INET)
        : m_listener(family), m_answer(std::move(answer)), m_after(after) {
        // The thread starts only when the listener and the release pipe both exist, so ok() covers
        // both.
        if (m_listener.ok() && ::pipe2(m_release, O_CLOEXEC) == 0) m_thread = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        // A byte on the release pipe wakes a serve thread parked in read_nothing; the other modes
        // never look at it. The write result is discarded.
        if (m_release[1] >= 0) (void)!::write(m_release[1], "x", 1);
        // The join comes before the pipe is closed, so the thread never polls a closed descriptor.
        // The listener closes afterwards, since members are destroyed after this body.
        if (m_thread.joinable()) m_thread.join();
        for (const int fd : m_release) {
            if (fd >= 0) ::close(fd);
        }
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    bool ok() const { return m_thread.joinable(); }
    std::uint16_t port() const { return m_listener.port(); }
    /// Waits for the peer to finish, then gives what it received.
    std::string received() {
        // Joining first means the stored request is complete before it is copied out.
        if (m_thread.joinable()) m_thread.join();
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    // Bounds every poll in serve, so a client that never connects, sends or closes releases the
    // thread after at most 10 s per wait.
    static constexpr int k_guard_ms = 10000;

    static bool wait(int fd, short events) {
        pollfd entry{fd, events, 0};
        return ::poll(&entry, 1, k_guard_ms) == 1;
    }

    void serve() {
        // If no client arrives within the guard, nothing is recorded and the thread ends.
        if (!wait(m_listener.fd(), POLLIN)) return;
        const int connection = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        std::string request;
        char buffer[16384];
        if (m_after != After::read_nothing) {
            // Reads until the head and the declared body are in, the client stays quiet for the
            // guard time, or it closes its end.
            while (!complete(request) && wait(connection, POLLIN)) {
                const ssize_t n = ::read(connection, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
        }
        {
            std::lock_guard lock(m_mutex);
            m_received = request;
        }
        std::string_view rest = m_answer;
        while (!rest.empty()) {
            // MSG_NOSIGNAL turns a write to a closed client into an error instead of SIGPIPE, so
            // the loop can stop.
            const ssize_t n = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) break;  // the client gave up (answer too large)
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        if (m_after == After::read_nothing) {
            // Leave the request unread until the test is over.
            wait(m_release[0], POLLIN);
        } else if (m_after != After::close) {
            // Hold the connection until the client closes its end.
            while (wait(connection, POLLIN) && ::read(connection, buffer, sizeof buffer) > 0) {
            }
        }
        ::close(connection);
    }

    // The request counts as whole once the blank line after the head is present and the body holds
    // Content-Length bytes. The header is matched case-sensitively and only inside the head.
    // Example: a head ending at offset 60 with Content-Length: 7 is complete at 60 + 4 + 7 = 71
    // bytes.
    static bool complete(const std::string& request) {
        const std::size_t head_end = request.find("\r\n\r\n");
        if (head_end == std::string::npos) return false;
        std::size_t length = 0;
        const std::size_t at = request.find("Content-Length: ");
        // Adding 16 skips the matched header name, colon and space.
        if (at != std::string::npos && at < head_end) length = std::stoul(request.substr(at + 16));
        return request.size() >= head_end + 4 + length;
    }

    Listener m_listener;
    std::string m_answer;
    After m_after;
    // Read end at index 0, write end at index 1; both stay -1 if pipe2 fails.
    int m_release[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_mutex;
    std::string m_received;
};

// Returns a fixed placeholder on success, so an EXPECT_EQ against an error text still prints what
// came back.
std::string error_text(const auto& result) {
    return result.ok() ? std::string("(no error)") : result.error().to_string();
}

std::string port_text(const ScriptedPeer& peer) { return std::to_string(peer.port()); }

// ---- the request text --------------------------------------------------------

TEST(LoopbackRequest, GetWithoutBodySendsTheFixedHeadOnly) {
    // The answer has no Content-Length; the peer closing after it is what ends the body.
    ScriptedPeer peer("HTTP/1.1 200 OK\r\n\r\n{}");
    ASSERT_TRUE(peer.ok());
    const Result<json::Value> result = send_loopback_request("127.0.0.1", peer.port(), "GET", "/status?x=1");
    ASSERT_TRUE(result.ok()) << error_text(result);
    EXPECT_EQ(*result, json::Value::object());
    // Content-Length: 0 and Connection: close are written even without a body, and no context
    // header appears when none is given.
    EXPECT_EQ(peer.received(), "GET /status?x=1 HTTP/1.1\r\n"
                               "Host: 127.0.0.1:" + port_text(peer) + "\r\n"
                               "Accept: application/json\r\n"
                               "Content-Length: 0\r\n"
                               "Connection: close\r\n"
                               "\r\n");
}

TEST(LoopbackRequest, PostWithBodyAndContextToLocalhost) {
    // A 201 counts as success, and whitespace around the JSON body is accepted.
    ScriptedPeer peer("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n\r\n {\"ok\":true}\n");
    ASSERT_TRUE(peer.ok());
    // Content-Length counts the body's 19 bytes.
    const std::string body = "{\"prompt\":\"gr\xc3\xbc\xc3\x9f\"}";
    const Result<json::Value> result =
        send_loopback_request("localhost", peer.port(), "POST", "/runs", body, "abc-123-XYZ");
    ASSERT_TRUE(result.ok()) << error_text(result);
    EXPECT_EQ(*result, json::Value({{"ok", true}}));
    EXPECT_EQ(peer.received(), "POST /runs HTTP/1.1\r\n"
                               "Host: localhost:" + port_text(peer) + "\r\n"
                               "Accept: application/json\r\n"
                               "X-Zorla-Context: abc-123-XYZ\r\n"
                               "Content-Length: 19\r\n"
                               "Connection: close\r\n"
                               "\r\n" + body);
}

TEST(LoopbackRequest, Ipv6HostIsWrittenWithoutBrackets) {
    ScriptedPeer peer("HTTP/1.1 200 OK\r\n\r\n[1]", ScriptedPeer::After::close, AF_INET6);
    // Skipped where no IPv6 loopback socket can be bound.
    if (!peer.ok()) GTEST_SKIP() << "no IPv6 loopback here";
    const Result<json::Value> result = send_loopback_request("::1", peer.port(), "GET", "/health", {}, "g1");
    ASSERT_TRUE(result.ok()) << error_text(result);
    EXPECT_EQ(peer.received(), "GET /health HTTP/1.1\r\n"
                               "Host: ::1:" + port_text(peer) + "\r\n"
                               "Accept: application/json\r\n"
                               "X-Zorla-Context: g1\r\n"
                               "Content-Length: 0\r\n"
                               "Connection: close\r\n"
                               "\r\n");
}

TEST(LoopbackRequest, WithoutContextAnyHostIsAcceptedAndNoContextLineIsWritten) {
    // The fields are, in order: host, port, method, path, body and context. Formatting alone
    // applies no host rule, so a non-loopback host is written as given.
    const std::string text = format_loopback_request({"example.com", 80, "GET", "/", {}, {}});
    EXPECT_EQ(text, "GET / HTTP/1.1\r\nHost: example.com:80\r\nAccept: application/json\r\n"
                    "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

// ---- the context rule ----------------------------------------------------------

TEST(LoopbackContextRule, LoopbackHosts) {
    const struct {
        const char* host;
        bool loopback;
    } cases[] = {
        {"localhost", true},        {"127.0.0.1", true},       {"127.8.9.10", true},
        {"127.255.255.255", true},  {"::1", true},             {"0:0:0:0:0:0:0:1", true},
        {"LOCALHOST", false},       {"[::1]", false},          {"0.0.0.0", false},
        {"::ffff:127.0.0.1", false}, {"128.0.0.1", false},     {"10.0.0.1", false},
        {"localhost.", false},      {"example.com", false},    {"", false},
        {"127.1", false},           {"::2", false},
    };
    // Only lower-case localhost, four-part 127.x.y.z addresses and ::1 in short or full form pass.
    // Brackets, mapped IPv4, a trailing dot, short IPv4 forms and the unspecified address fail.
    for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(LoopbackContextRule, RefusalsComeBeforeAnyConnection) {
    Listener listener;
    ASSERT_TRUE(listener.ok());
    const struct {
        const char* host;
        const char* context;
        const char* error;
    } cases[] = {
        // The host rule comes first, even for an invalid context.
        {"0.0.0.0", "", "Private Zorla requests require a loopback address"},
        {"LOCALHOST", "abc", "Private Zorla requests require a loopback address"},
        {"[::1]", "abc", "Private Zorla requests require a loopback address"},
        {"::ffff:127.0.0.1", "abc", "Private Zorla requests require a loopback address"},
        {"127.0.0.1", "", "Invalid Zorla context generation"},
        {"127.0.0.1", "abc_123", "Invalid Zorla context generation"},
        {"127.0.0.1", "abc 123", "Invalid Zorla context generation"},
        {"127.0.0.1", "abc\r\nX-Evil: 1", "Invalid Zorla context generation"},
        {"localhost", "gr\xc3\xbc\xc3\x9f", "Invalid Zorla context generation"},
    };
    // An empty context, or one with an underscore, a space, a line break or non-ASCII bytes, is
    // refused. Letters, digits and hyphens pass, as in the POST test above.
    for (const auto& c : cases) {
        const Result<json::Value> result =
            send_loopback_request(c.host, listener.port(), "GET", "/status", {}, c.context);
        EXPECT_EQ(error_text(result), c.error) << c.host << " / " << c.context;
    }
    // Nothing is ever accepted here, so a waiting connection would show that a refused request
    // still dialled out.
    EXPECT_FALSE(listener.has_pending_connection());
}

// ---- the answer --------------------------------------------------------------------

TEST(LoopbackAnswer, StatusLineAndSplit) {
    // The body is everything after the first CRLF CRLF. Content-Length 99 neither trims nor waits,
    // and later blank lines stay in the body. A missing blank line is a protocol error.
    const struct {
        std::string answer;
        std::string expected;  // the body, or "error: " and the message
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 99\r\n\r\n{\"a\":1}", "{\"a\":1}"},
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n{\"a\":1}", "error: invalid HTTP response"},
        {"HTTP/1.1 200 OK\r\n\r\n{}\r\n\r\nmore", "{}\r\n\r\nmore"},
        {"HTTP/1.1 204 No Content\r\n\r\n", ""},
        {"HTTP/1.1 +299 \r\n\r\nx", "x"},
        {"HTTP/1.1 0201\nX-A: b\r\n\r\n[]", "[]"},
        {"HTTP/1.1\t202\r\n\r\n1", "1"},
        {"HTTP/1.1 200", "error: invalid HTTP response"},
        {"", "error: invalid HTTP response"},
        {"HTTP/1.1 503 Service Unavailable\r\n\r\n{}", "error: /status request failed with HTTP 503"},
        {"HTTP/1.1 404 Not Found\r\n\r\n{}", "error: /status request failed with HTTP 404"},
        {"HTTP/1.1 199\r\n\r\n{}", "error: /status request failed with HTTP 199"},
        {"HTTP/1.1 300\r\n\r\n{}", "error: /status request failed with HTTP 300"},
        {"HTTP/1.1\r\n\r\n{}", "error: /status request failed with HTTP 0"},
        {"\r\n\r\n{}", "error: /status request failed with HTTP 0"},
        {"HTTP/1.1 ++200\r\n\r\n{}", "error: /status request failed with HTTP 0"},
        {"HTTP/1.1 -200\r\n\r\n{}", "error: /status request failed with HTTP 0"},
        {"HTTP/1.1 200x\r\n\r\n{}", "error: /status request failed with HTTP 0"},
        {"HTTP/1.1 65536\r\n\r\n{}", "error: /status request failed with HTTP 0"},
        // The status is on the first line only.
        {"HTTP/1.1\r\nX 200\r\n\r\n{}", "error: /status request failed with HTTP 0"},
        // UTF-8 is checked over the whole answer, before anything else.
        {"HTTP/1.1 200 OK\r\n\r\n\"\xff\"", "error: stream did not contain valid UTF-8"},
        {"HTTP/1.1 200 \xc3", "error: stream did not contain valid UTF-8"},
    };
    // Statuses 200 to 299 succeed, including 204 with an empty body, and others are reported by
    // number. A status that is not one optional plus sign and digits fitting in 16 bits becomes 0.
    // A leading zero, a tab separator and a bare LF after the status are all accepted.
    for (const auto& c : cases) {
        const Result<std::string_view> body = loopback_answer_body(c.answer, "/status");
        const std::string got = body.ok() ? std::string(*body) : "error: " + body.error().to_string();
        EXPECT_EQ(got, c.expected) << c.answer;
    }
}

TEST(LoopbackAnswer, BodyIsReadAsOneJsonDocument) {
    const struct {
        std::string answer;
        std::string expected;
    } cases[] = {
        {"HTTP/1.1 204 No Content\r\n\r\n",
         "parse /api/health response: EOF while parsing a value at line 1 column 0"},
        {"HTTP/1.1 200 OK\r\n\r\n{} {}", "parse /api/health response: trailing characters at line 1 column 4"},
        // Chunked transfer encoding is not decoded.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         "parse /api/health response: trailing characters at line 2 column 1"},
        {"HTTP/1.1 200 OK\r\n\r\n\t{\"success\":true}\r\n", "{\"success\":true}"},
    };
    // The full request parses the body as exactly one JSON value. An empty body fails, a second
    // value fails, and a chunked body is read raw, so its size line parses as a number followed by
    // trailing text.
    for (const auto& c : cases) {
        ScriptedPeer peer(c.answer);
        ASSERT_TRUE(peer.ok());
        const Result<json::Value> result = send_loopback_request("127.0.0.1", peer.port(), "GET", "/api/health");
        // dump() prints the compact form, which is why the surrounding tab and CRLF are gone.
        EXPECT_EQ(result.ok() ? result->dump() : error_text(result), c.expected) << c.answer;
    }
}

TEST(LoopbackAnswer, BodyIsDecodedIntoTheCallersRecord) {
    {
        ScriptedPeer peer("HTTP/1.1 200 OK\r\n\r\n{\"pid\":1}");
        ASSERT_TRUE(peer.ok());
        const Result<records::DaemonRecord> result =
            send_loopback_request_as<records::DaemonRecord>({"127.0.0.1", peer.port(), "GET", "/status", {}, {}});
        // The decode error names the path and the first missing field; column 9 is the end of the
        // 9-byte body.
        EXPECT_EQ(error_text(result), "parse /status response: missing field `host` at line 1 column 9");
    }
    {
        ScriptedPeer peer("HTTP/1.1 200 OK\r\n\r\n{\"pid\":7,\"host\":\"127.0.0.1\",\"port\":19821,"
                          "\"url\":\"http://127.0.0.1:19821\",\"acceptingWork\":true,\"startedAt\":\"s\"}");
        ASSERT_TRUE(peer.ok());
        const Result<records::DaemonRecord> result =
            send_loopback_request_as<records::DaemonRecord>({"127.0.0.1", peer.port(), "GET", "/status", {}, {}});
        ASSERT_TRUE(result.ok()) << error_text(result);
        EXPECT_EQ(result->pid, 7u);
        EXPECT_EQ(result->port, 19821);
    }
}

TEST(LoopbackAnswer, SizeIsCapped) {
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    // Builds an answer of exactly size bytes: the 19-byte head, spaces, then {}. The cap counts
    // head and body together.
    const auto answer_of_size = [&](std::size_t size) {
        return head + std::string(size - head.size() - 2, ' ') + "{}";
    };
    {
        // An answer of exactly the limit still parses.
        ScriptedPeer peer(answer_of_size(k_loopback_answer_limit));
        ASSERT_TRUE(peer.ok());
        const Result<json::Value> result = send_loopback_request("127.0.0.1", peer.port(), "GET", "/metrics");
        ASSERT_TRUE(result.ok()) << error_text(result);
        EXPECT_EQ(*result, json::Value::object());
    }
    {
        ScriptedPeer peer(answer_of_size(k_loopback_answer_limit + 1));
        ASSERT_TRUE(peer.ok());
        const Result<json::Value> result = send_loopback_request("127.0.0.1", peer.port(), "GET", "/metrics");
        // One byte over the limit fails, and the message names the limit.
        EXPECT_EQ(error_text(result), "HTTP response exceeds 4194304 bytes");
    }
    {
        // A peer that streams without end is cut off too.
        ScriptedPeer peer(head + std::string(3 * k_loopback_answer_limit, 'x'), ScriptedPeer::After::keep_open);
        ASSERT_TRUE(peer.ok());
        // keep_open never ends the stream, so only the cap can stop the read, long before the
        // peer's guard.
        const Result<json::Value> result = send_loopback_request("127.0.0.1", peer.port(), "GET", "/metrics");
        EXPECT_EQ(error_text(result), "HTTP response exceeds 4194304 bytes");
    }
}

// ---- connection failures and time-outs -------------------------------------------------

TEST(LoopbackConnection, RefusedConnectionNamesTheAddress) {
    Listener listener;
    ASSERT_TRUE(listener.ok());
    const std::uint16_t port = listener.port();
    // Binding and then closing frees a port that nothing listens on, so connect is refused at
    // once.
    listener.close();
    const Result<json::Value> result = send_loopback_request("127.0.0.1", port, "GET", "/status");
    // The OS text is prefixed with the target URL, while os_code still gives the raw errno.
    EXPECT_EQ(error_text(result),
              "connect http://127.0.0.1:" + std::to_string(port) + ": " + Error::os(ECONNREFUSED).to_string());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().os_code(), ECONNREFUSED);
}

// Each case: the peer misbehaves, the call must fail with a time-out after
// at least the 800 ms limit and well before the peer's own guard.
TEST(LoopbackConnection, SilentPeersTimeOut) {
    const struct {
        const char* name;
        std::string answer;
        ScriptedPeer::After after;
        std::size_t body_size;
    } cases[] = {
        {"never answers", "", ScriptedPeer::After::say_nothing, 0},
        {"complete answer, connection kept open", "HTTP/1.1 200 OK\r\n\r\n{}", ScriptedPeer::After::keep_open, 0},
        {"half an answer", "HTTP/1.1 200 OK\r\n", ScriptedPeer::After::keep_open, 0},
        // The body cannot fit into the socket buffers of a peer that never
        // reads, so the write stalls.
        {"never reads", "", ScriptedPeer::After::read_nothing, 64 * 1024 * 1024},
    };
    for (const auto& c : cases) {
        // A new peer per case, since each one serves a single connection.
        ScriptedPeer peer(c.answer, c.after);
        ASSERT_TRUE(peer.ok());
        const std::string body(c.body_size, 'x');
        const std::optional<std::string_view> sent_body =
            c.body_size == 0 ? std::nullopt : std::optional<std::string_view>(body);
        const Clock::time_point start = Clock::now();
        const Result<json::Value> result = send_loopback_request("127.0.0.1", peer.port(), "POST", "/stop", sent_body);
        const auto elapsed = Clock::now() - start;
        // The time-out comes back as the bare OS error, with no connect prefix.
        EXPECT_EQ(error_text(result), Error::os(ETIMEDOUT).to_string()) << c.name;
        EXPECT_GE(elapsed, k_loopback_io_timeout) << c.name;
        // 5 s stays below the peer's 10 s guard, so a pass means the client ended the wait, not
        // the peer.
        EXPECT_LT(elapsed, std::chrono::seconds(5)) << c.name;
    }
}


// What a failed request is, by the kind callers branch on and the text
// they print.
TEST(LoopbackRequest, FailuresHaveAKind) {
    const struct {
        const char* name;
        std::string answer;
        ErrorKind kind;
        std::string error;
    } cases[] = {
        {"refused", "HTTP/1.1 409 Conflict\r\n\r\n{}", ErrorKind::http_status, "/x request failed with HTTP 409"},
        {"no head", "HTTP/1.1 200 OK\r\n", ErrorKind::protocol, "invalid HTTP response"},
        {"not text", "HTTP/1.1 200 OK\r\n\r\n\xff", ErrorKind::protocol, "stream did not contain valid UTF-8"},
        {"over the cap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(k_loopback_answer_limit, 'x'), ErrorKind::too_large,
         "HTTP response exceeds 4194304 bytes"},
    };
    // send_loopback_request_for_body gives the body text without JSON parsing, so these failures
    // come from the status, the head split, UTF-8 and the cap. The over-cap answer is the 19-byte
    // head plus limit bytes, 19 over.
    for (const auto& c : cases) {
        ScriptedPeer peer(c.answer);
        ASSERT_TRUE(peer.ok());
        const Result<std::string> body =
            send_loopback_request_for_body({"127.0.0.1", peer.port(), "GET", "/x", std::nullopt, std::nullopt});
        ASSERT_FALSE(body.ok()) << c.name;
        EXPECT_EQ(body.error().kind(), c.kind) << c.name;
        EXPECT_EQ(body.error().to_string(), c.error) << c.name;
    }
}

// ---- the status-only POST ---------------------------------------------------------------

std::string status_text(const Result<std::uint16_t>& status) {
    return status.ok() ? std::to_string(*status) : "error: " + status.error().to_string();
}

TEST(PostLoopbackJson, SendsOneRequestAndReadsTheStatus) {
    ScriptedPeer peer("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}");
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(status_text(post_loopback_json("127.0.0.1", peer.port(), "/api/channels/sync",
                                             {{"x-zorla-context", "gen-1"}}, R"({"a":1})", 5000ms)),
              "201");
    EXPECT_EQ(peer.received(), "POST /api/channels/sync HTTP/1.1\r\nHost: 127.0.0.1:" + port_text(peer) +
                                   "\r\nContent-Type: application/json\r\nAccept: */*\r\nx-zorla-context: gen-1\r\n"
                                   "Content-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}");
}

TEST(PostLoopbackJson, AnswersThatAreNotAStatus) {
    // A 100 Continue head is skipped and the next status is read, and HTTP/1.0 is accepted.
    // Statuses such as 500 and 418 come back as values, not errors. Other protocol names,
    // non-digits, four digits and values below 100 are protocol errors.
    const std::pair<std::string, std::string> cases[] = {
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", "204"},
        {"HTTP/1.0 500 Broken\r\n\r\n", "500"},
        {"HTTP/1.1 418\r\n\r\n", "418"},
        {"HTTP/1.1 200 OK\r\n", "error: invalid HTTP response"},
        {"SPDY/3 200 OK\r\n\r\n", "error: invalid HTTP response"},
        {"HTTP/1.1 20x OK\r\n\r\n", "error: invalid HTTP response"},
        {"HTTP/1.1 2000 OK\r\n\r\n", "error: invalid HTTP response"},
        {"HTTP/1.1 099 Low\r\n\r\n", "error: invalid HTTP response"},
    };
    for (const auto& [answer, expected] : cases) {
        ScriptedPeer peer(answer);
        ASSERT_TRUE(peer.ok());
        EXPECT_EQ(status_text(post_loopback_json("localhost", peer.port(), "/", {}, "{}", 5000ms)), expected)
            << answer;
    }
}

TEST(PostLoopbackJson, TimeOutAndRefusal) {
    {
        ScriptedPeer silent("", ScriptedPeer::After::say_nothing);
        ASSERT_TRUE(silent.ok());
        const auto started = Clock::now();
        // The call's own 300 ms limit applies here; 3 s leaves room but stays below the peer's
        // guard.
        const Result<std::uint16_t> status = post_loopback_json("127.0.0.1", silent.port(), "/", {}, "{}", 300ms);
        EXPECT_EQ(status_text(status), "error: operation timed out");
        EXPECT_TRUE(!status.ok() && status.error().kind() == ErrorKind::timed_out);
        EXPECT_LT(Clock::now() - started, 3s);
    }
    Listener listener;
    ASSERT_TRUE(listener.ok());
    const std::uint16_t port = listener.port();
    listener.close();
    EXPECT_EQ(status_text(post_loopback_json("127.0.0.1", port, "/", {}, "{}", 5000ms)),
              "error: connect http://127.0.0.1:" + std::to_string(port) + ": Connection refused (os error 111)");
}

TEST(PostLoopbackJson, HeadersThatCouldStartAnotherAreRefusedBeforeConnecting) {
    Listener listener;
    ASSERT_TRUE(listener.ok());
    // A CR or LF in a value, a space in a name and an empty name are all refused, and the error
    // names the offending header.
    const std::vector<std::pair<std::string, std::string>> cases[] = {
        {{"x-zorla-context", "gen\r\nX-Evil: 1"}},
        {{"x-zorla-context", "gen\n"}},
        {{"x zorla", "gen"}},
        {{"", "gen"}},
    };
    for (const auto& headers : cases) {
        EXPECT_EQ(status_text(post_loopback_json("127.0.0.1", listener.port(), "/", headers, "{}", 5000ms)),
                  "error: invalid HTTP header " + headers[0].first);
    }
    // No connection waits, so the header check runs before dialling.
    EXPECT_FALSE(listener.has_pending_connection());
}

}  // namespace
}  // namespace zorla::api
