#pragma once

// A scripted HTTP server on 127.0.0.1 with an ephemeral port, standing in
// for a remote service (the product API, the release feed, a collector):
// one request per connection, each recorded and answered by the script.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zorla::testing {

/// One request as the fake server read it.
struct SeenRequest {
    /// The request line and the header lines as received, without the
    /// blank line that ends them.
    std::string head;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    /// The request as it went over the wire: head, blank line, body.
    std::string bytes() const { return head + "\r\n\r\n" + body; }
};

/// What the server sends back: raw bytes (in pieces `pause` apart when
/// `pieces` > 1), or nothing while it holds the connection until the client
/// gives up (`hang`).
struct Script {
    std::string bytes;
    bool hang = false;
    std::size_t pieces = 1;
    std::chrono::milliseconds pause{0};
};

/// A whole answer with `Content-Length` and `Connection: close`.
/// `extra_headers` are complete lines, each ending in "\r\n".
Script answer(int status, std::string_view body = "", std::string_view extra_headers = "");

class FakeHttpServer {
public:
    /// Answers each request with what `script` gives for it. The script runs
    /// on the request's own thread and may block it.
    explicit FakeHttpServer(std::function<Script(const SeenRequest&)> script);
    /// Answers every request alike.
    explicit FakeHttpServer(Script script);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    /// "http://127.0.0.1:<port>".
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::uint16_t port() const { return m_port; }

    std::vector<SeenRequest> requests() const;
    /// The requests whose target starts with `prefix`.
    std::vector<SeenRequest> requests_to(std::string_view prefix) const;
    /// The most requests that were being answered at one time.
    int most_in_flight() const { return m_most_in_flight; }
    /// Connections accepted so far, and the most that were open at once
    /// (a connection counts until the server closes it).
    int connections() const { return m_connection_count; }
    int most_open() const { return m_most_open; }

private:
    void accept_loop();
    bool read_some(int fd, std::string& received);
    void serve(int fd);
    void answer_request(int fd);

    std::function<Script(const SeenRequest&)> m_script;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    std::vector<std::thread> m_connections;  // touched by the acceptor, then the destructor
    std::atomic<int> m_in_flight{0};
    std::atomic<int> m_most_in_flight{0};
    std::atomic<int> m_connection_count{0};
    std::atomic<int> m_open{0};
    std::atomic<int> m_most_open{0};
    mutable std::mutex m_mutex;
    std::vector<SeenRequest> m_requests;  // guarded by m_mutex
};

}  // namespace zorla::testing
