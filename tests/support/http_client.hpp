#pragma once

// A tiny blocking HTTP peer for tests of local servers: it sends raw bytes
// and collects raw bytes, so a test sees exactly what went over the wire.

#include <chrono>
#include <cstdint>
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
/// tests that need a peer which stays silent.
class SilentConnection {
public:
    explicit SilentConnection(std::uint16_t port, const std::string& host = "127.0.0.1");
    ~SilentConnection();
    SilentConnection(const SilentConnection&) = delete;
    SilentConnection& operator=(const SilentConnection&) = delete;
    bool connected() const { return m_fd >= 0; }
    /// Ends the silence: sends `request` and reads the answer as
    /// `http_exchange` does; the connection is closed afterwards.
    Exchange finish(std::string_view request, const ExchangeOptions& options = {});

private:
    int m_fd = -1;
};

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
