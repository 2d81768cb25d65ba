#pragma once

// A stand-in for the web bridge: a real HTTP server on 127.0.0.1 with an
// ephemeral port that takes exactly one request, remembers it, and answers
// with a fixed text (or not at all).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace zorla::daemon::testing {

class FakeBridge {
public:
    /// `answer` is written back verbatim after `on_request` ran; an empty
    /// `answer` means: say nothing and wait until the client hangs up.
    explicit FakeBridge(std::string answer, std::function<void()> on_request = {})
        : m_answer(std::move(answer)), m_on_request(std::move(on_request)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 4);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }

    ~FakeBridge() {
        m_thread.join();
        ::close(m_listener);
    }

    FakeBridge(const FakeBridge&) = delete;
    FakeBridge& operator=(const FakeBridge&) = delete;

    std::uint16_t port() const { return m_port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    /// The whole request as it arrived (head and body).
    std::string received() const {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    static bool wait_readable(int fd, int milliseconds) {
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, milliseconds) == 1;
    }

    void serve() {
        // Give up after a while so a test that never connects cannot hang.
        if (!wait_readable(m_listener, 10000)) return;
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        std::string request;
        char buffer[4096];
        while (!complete(request) && wait_readable(connection, 10000)) {
            const ssize_t n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(m_mutex);
            m_received = request;
        }
        if (m_on_request) m_on_request();
        if (m_answer.empty()) {
            while (wait_readable(connection, 10000) && ::read(connection, buffer, sizeof buffer) > 0) {
            }
        } else {
            (void)::write(connection, m_answer.data(), m_answer.size());
        }
        ::close(connection);
    }

    static bool complete(const std::string& request) {
        const std::size_t head_end = request.find("\r\n\r\n");
        if (head_end == std::string::npos) return false;
        std::size_t length = 0;
        const std::size_t at = request.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(request.substr(at + 16));
        return request.size() >= head_end + 4 + length;
    }

    std::string m_answer;
    std::function<void()> m_on_request;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::string m_received;
};

}  // namespace zorla::daemon::testing
