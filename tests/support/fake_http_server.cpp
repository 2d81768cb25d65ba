/*
 * Runs a loopback HTTP/1.1 server. The constructor opens a listener and starts an acceptor thread,
 * which starts one thread per accepted connection. Each connection thread reads one request head
 * and its Content-Length body, then records the request under the mutex. It then asks the script
 * for a reply, which it sends in pieces or withholds while it holds the connection. Atomic
 * counters track open connections and requests in flight, with their peaks. The destructor sets
 * the stop flag, which every poll loop checks at least every 20 ms, then joins all threads.
 */
#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "support/loopback_listener.hpp"

namespace zorla::testing {

namespace {

// The cast to unsigned char keeps std::tolower away from negative char values, which it is not
// defined for.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

std::optional<std::string> SeenRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // The match is exact: names are stored lower-cased, so name must be given lower-case, and
        // the first of duplicate headers wins.
        if (key == name) return value;
    }
    return std::nullopt;
}

Script answer(int status, std::string_view body, std::string_view extra_headers) {
    // The reason phrase is a fixed "X": answer(204) gives "HTTP/1.1 204 X" with Content-Length: 0.
    return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n" + std::string(body)};
}

FakeHttpServer::FakeHttpServer(std::function<Script(const SeenRequest&)> script) : m_script(std::move(script)) {
    // Port 0 asks for an ephemeral port, so a port still 0 afterwards means listening failed.
    LoopbackListener listener(0, 64);
    if (listener.port() == 0) {
        ADD_FAILURE() << "cannot listen on 127.0.0.1";
        // No thread starts and m_listener stays -1, so the destructor has nothing to join or
        // close.
        return;
    }
    m_port = listener.port();
    // The server takes the descriptor over; the destructor closes it.
    m_listener = listener.release();
    // Started last, once m_port and m_listener are set, because the loop reads m_listener.
    m_acceptor = std::thread([this] { accept_loop(); });
}

FakeHttpServer::FakeHttpServer(Script script)
    : FakeHttpServer([script = std::move(script)](const SeenRequest&) { return script; }) {}

FakeHttpServer::~FakeHttpServer() {
    m_stopping = true;
    // The acceptor is joined before m_connections is walked, because only the acceptor appends to
    // that vector.
    if (m_acceptor.joinable()) m_acceptor.join();
    for (auto& connection : m_connections) connection.join();
    if (m_listener >= 0) ::close(m_listener);
}

std::vector<SeenRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<SeenRequest> FakeHttpServer::requests_to(std::string_view prefix) const {
    std::vector<SeenRequest> matching;
    // Iterates a copy, so matching requests can be moved out of it.
    for (auto& request : requests()) {
        if (request.target.starts_with(prefix)) matching.push_back(std::move(request));
    }
    return matching;
}

void FakeHttpServer::accept_loop() {
    while (!m_stopping) {
        pollfd ready{m_listener, POLLIN, 0};
        // The 20 ms poll timeout bounds how long a stop request waits to be seen.
        if (::poll(&ready, 1, 20) <= 0) continue;
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++m_connection_count;
        const int open_now = ++m_open;
        int most = m_most_open;
        // Raises the peak only while this count is higher; compare_exchange_weak reloads most on
        // failure, so a concurrent peak of 5 ends a retry with 4.
        while (open_now > most && !m_most_open.compare_exchange_weak(most, open_now)) {
        }
        // Each connection thread is kept and joined in the destructor.
        m_connections.emplace_back([this, fd] { serve(fd); });
    }
}

// Returns true after one chunk is appended; returns false on close, error or stop.
bool FakeHttpServer::read_some(int fd, std::string& received) {
    while (!m_stopping) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 20) <= 0) continue;
        char buffer[16384];
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) return false;
        received.append(buffer, static_cast<std::size_t>(count));
        return true;
    }
    return false;
}

void FakeHttpServer::serve(int fd) {
    answer_request(fd);
    --m_open;
    ::close(fd);
}

void FakeHttpServer::answer_request(int fd) {
    std::string received;
    std::size_t head_end = std::string::npos;
    // A peer that closes before the blank line leaves the request unrecorded.
    while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
        if (!read_some(fd, received)) return;
    }
    SeenRequest request;
    request.head = received.substr(0, head_end);
    std::size_t start = 0;
    bool first = true;
    while (start < head_end) {
        std::size_t end = received.find("\r\n", start);
        const std::string line = received.substr(start, end - start);
        // end + 2 skips CR LF; the last header line ends at head_end, whose CR LF starts the blank
        // line.
        start = end + 2;
        if (first) {
            first = false;
            const std::size_t space = line.find(' ');
            request.method = line.substr(0, space);
            // The target lies between the first and the last space: "GET /a b HTTP/1.1" gives "/a
            // b".
            request.target = line.substr(space + 1, line.rfind(' ') - space - 1);
            continue;
        }
        const std::size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        // Only leading spaces go; tabs and trailing spaces stay in the value.
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(lower(line.substr(0, colon)), value);
    }
    const std::size_t length = std::stoul(request.header("content-length").value_or("0"));
    // The body starts 4 bytes past head_end, so head_end 40 with length 10 needs 54 bytes.
    while (received.size() < head_end + 4 + length) {
        if (!read_some(fd, received)) return;
    }
    request.body = received.substr(head_end + 4, length);

    const int in_flight = ++m_in_flight;
    int most = m_most_in_flight;
    while (in_flight > most && !m_most_in_flight.compare_exchange_weak(most, in_flight)) {
    }
    {
        std::lock_guard lock(m_mutex);
        // The request is recorded before the script runs, so requests() sees it while a script
        // blocks.
        m_requests.push_back(request);
    }
    const Script script = m_script(request);
    // Counted out before the answer leaves, so a client that waits for the
    // answer can never see this request still in flight.
    --m_in_flight;
    if (script.hang) {
        // Reads and discards until the client closes or the server stops.
        while (read_some(fd, received)) {
        }
    } else {
        const std::size_t pieces = std::max<std::size_t>(script.pieces, 1);
        // Ceiling division: 10 bytes in 3 pieces gives pieces of 4, 4 and 2.
        const std::size_t piece = (script.bytes.size() + pieces - 1) / pieces;
        for (std::size_t at = 0; at < script.bytes.size() && !m_stopping; at += piece) {
            // The pause falls only between pieces, never before the first.
            if (at > 0) std::this_thread::sleep_for(script.pause);
            const std::size_t size = std::min(piece, script.bytes.size() - at);
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a failed send ends the
            // answer.
            if (::send(fd, script.bytes.data() + at, size, MSG_NOSIGNAL) < 0) break;
        }
    }
}

}  // namespace zorla::testing
