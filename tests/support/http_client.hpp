#pragma once

// A tiny blocking HTTP peer for tests of local servers: it sends raw bytes
// and collects raw bytes, so a test sees exactly what went over the wire.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorla::testing {

struct ExchangeOptions {
    /// A numeric address: an IPv4 or an IPv6 literal (without brackets).
    std::string host = "127.0.0.1";
    /// Close the sending side after the request (the peer then sees the end
    /// of the stream).
    bool half_close = true;
    /// How long the whole read may take before the exchange gives up.
    std::chrono::milliseconds timeout{15000};
};

/// What one exchange came to.
struct Exchange {
    bool connected = false;
    /// Every byte received until the peer closed (or reset) the connection.
    std::string received;
    /// The read ended by the timeout rather than by the peer.
    bool timed_out = false;
};

/// Connects to `host`:`port`, sends `request` whole (a send that fails
/// because the peer already closed is not an error), optionally closes the
/// sending side, and reads until the peer closes, resets the connection or
/// the timeout passes.
Exchange http_exchange(std::uint16_t port, std::string_view request, const ExchangeOptions& options = {});

/// A connected socket that has sent nothing; closed when destroyed. For
/// tests that need a peer which stays silent, or which sends its request
/// in parts and watches what comes back in between.
class SilentConnection {
public:
    explicit SilentConnection(std::uint16_t port, const std::string& host = "127.0.0.1");
    ~SilentConnection();
    SilentConnection(const SilentConnection&) = delete;
    SilentConnection& operator=(const SilentConnection&) = delete;
    bool connected() const { return m_fd >= 0; }
    /// Sends part of a request; false when the peer no longer takes it.
    bool send(std::string_view bytes);
    /// Reads until what arrived ends with `ending`, the peer closes or
    /// resets the connection, or `timeout` passes; what arrived.
    std::string read_until(std::string_view ending, std::chrono::milliseconds timeout = std::chrono::seconds(15));
    /// Waits up to `timeout` for the peer to close (or reset) the
    /// connection: what arrived before, or nothing when it is still open.
    std::optional<std::string> wait_for_close(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    /// Ends the silence: sends `request` and reads the answer as
    /// `http_exchange` does; the connection is closed afterwards.
    Exchange finish(std::string_view request, const ExchangeOptions& options = {});

private:
    int m_fd = -1;
};

/// `count` connections to 127.0.0.1:`port` that stay idle: every other one
/// has sent half a request head, the rest nothing. Stops at the first that
/// cannot connect.
std::vector<std::unique_ptr<SilentConnection>> hold_idle_connections(std::uint16_t port, std::size_t count);

/// `http_exchange` from a child process that runs as user and group `uid`
/// (a user other than the test's, as a neighbour on the same machine
/// would): the child drops its identity before it connects. Needs root.
Exchange http_exchange_as_user(std::uint32_t uid, std::uint16_t port, std::string_view request,
                               const ExchangeOptions& options = {});

/// Raises the test's own soft limit of open files to `needed` when it is
/// lower; false when the hard limit does not allow that many.
bool allow_open_files(std::uint64_t needed);

/// A port on 127.0.0.1 that was free a moment ago: bound to port 0, then
/// released. Nobody listens on it (connections are refused) unless another
/// program takes it in between.
std::uint16_t released_loopback_port();

/// An HTTP answer split up: status 0 when the bytes are not one.
struct HttpAnswer {
    int status = 0;
    /// The status line and the header lines, without the blank line.
    std::string head;
    std::string body;
};

/// Splits the bytes of a whole answer (as `http_exchange` received them).
HttpAnswer parse_http_answer(const std::string& received);

/// One request to 127.0.0.1:`port`, its answer split up. `headers` are
/// whole header lines without the line end; a Host header naming
/// 127.0.0.1 and `port` is added unless `headers` brings one, then
/// `Content-Length` and `Connection: close`.
HttpAnswer send_request(std::uint16_t port, const std::string& method, const std::string& path,
                        const std::vector<std::string>& headers = {}, const std::string& body = {});

}  // namespace zorla::testing
