/*
 * Pushes channel state to a local bridge web server with a single raw HTTP/1.1 POST over TCP and
 * returns only the answer's status code. sync_channels_with_bridge reads the bridge URL from the
 * web server record and accepts only plain http on a loopback host without user info. It checks
 * the ownership context before and after the post and calls post_loopback_json, which builds the
 * request text and runs a LoopbackPost. LoopbackPost owns a private io_context: a coroutine
 * resolves, connects, writes and reads until it finds a final status line, while a steady timer
 * closes the socket if the timeout passes first.
 */
#include "daemon/bridge_sync.hpp"

#include <asio.hpp>

#include <exception>
#include <optional>
#include <system_error>

#include "daemon/messages.hpp"
#include "json/record.hpp"
#include "platform/error_code.hpp"
#include "state/records.hpp"
#include "util/url.hpp"

namespace zorla::daemon {

namespace {

using asio::ip::tcp;

/// Bytes of an answer head (status line and headers) we are willing to
/// buffer while looking for its end.
constexpr std::size_t k_answer_head_limit = 65536;

/// The status code of an HTTP/1.x status line, if it is one.
std::optional<std::uint16_t> parse_status_line(std::string_view line) {
    // Takes the first space as the end of the version. "HTTP/1.1 204 No Content" and a bare
    // "HTTP/1.1 204" both give 204; "HTTP/1.1 20" is too short, "HTTP/1.1 2045" fails because the
    // fourth character is not a space, and "HTTP/1.1 099" is below 100.
    if (!line.starts_with("HTTP/1.")) return std::nullopt;
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
    const std::string_view code = line.substr(space + 1, 3);
    if (line.size() > space + 4 && line[space + 4] != ' ') return std::nullopt;
    std::uint16_t value = 0;
    for (const char c : code) {
        if (c < '0' || c > '9') return std::nullopt;
        value = static_cast<std::uint16_t>(value * 10 + (c - '0'));
    }
    if (value < 100) return std::nullopt;
    return value;
}

/// One exchange on its own I/O context; the deadline closes the socket,
/// which ends whichever step is waiting.
class LoopbackPost {
public:
    /// `host` as the URL writes it; `address` the same without IPv6 brackets.
    LoopbackPost(std::string host, std::string address, std::uint16_t port, std::string request)
        : m_host(std::move(host)), m_address(std::move(address)), m_port(port), m_request(std::move(request)),
          m_resolver(m_io), m_socket(m_io), m_deadline(m_io) {}

    Result<std::uint16_t> run(std::chrono::milliseconds timeout) {
        // The timer is armed before the coroutine is spawned; m_io.run() returns only after both
        // the exchange and the timer handler have completed.
        m_deadline.expires_after(timeout);
        m_deadline.async_wait([this](std::error_code code) {
            // An exchange that finished as the deadline passed keeps its outcome.
            if (code || m_outcome) return;
            m_timed_out = true;
            m_resolver.cancel();
            std::error_code ignored;
            m_socket.close(ignored);
        });
        asio::co_spawn(m_io, exchange(), asio::detached);
        try {
            m_io.run();
        } catch (const std::exception& failure) {
            return Error::message(failure.what());
        }
        // A timeout takes precedence over the socket error the forced close produced inside
        // talk().
        if (m_timed_out) return Error::message(std::string(messages::k_bridge_timed_out));
        if (!m_outcome) return Error::message(std::string(messages::k_invalid_http_response));
        return std::move(*m_outcome);
    }

private:
    asio::awaitable<void> exchange() {
        m_outcome = co_await talk();
        // Cancelling the deadline lets run() return as soon as the exchange ends instead of
        // waiting out the timer.
        m_deadline.cancel();
    }

    asio::awaitable<Result<std::uint16_t>> talk() {
        std::error_code code;
        // Failures are reported through `code` rather than thrown, so each step can turn them into
        // a Result.
        auto with_code = asio::redirect_error(asio::use_awaitable, code);
        const auto endpoints = co_await m_resolver.async_resolve(m_address, std::to_string(m_port), with_code);
        if (code) co_return platform::error_from_code(code);
        co_await asio::async_connect(m_socket, endpoints, with_code);
        if (code) co_return platform::error_from_code(code).context("connect http://" + m_host + ":" + std::to_string(m_port));
        co_await asio::async_write(m_socket, asio::buffer(m_request), with_code);
        if (code) co_return platform::error_from_code(code);

        std::string received;
        char chunk[4096];
        for (;;) {
            // The buffer is searched before each read, so bytes that follow an interim head,
            // already buffered, are parsed without another read.
            const std::size_t head_end = received.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const auto status = parse_status_line(std::string_view(received).substr(0, received.find("\r\n")));
                if (!status) co_return Error::message(std::string(messages::k_invalid_http_response));
                // An interim answer (100 Continue and its like) precedes the real one.
                if (*status >= 200 || *status == 101) co_return *status;
                received.erase(0, head_end + 4);
                continue;
            }
            // The size is checked before each read, so the buffer can pass the limit by at most
            // one 4096-byte chunk.
            if (received.size() > k_answer_head_limit) {
                co_return Error::message(std::string(messages::k_invalid_http_response));
            }
            const std::size_t n = co_await m_socket.async_read_some(asio::buffer(chunk), with_code);
            // An end of stream before a final head counts as an invalid answer rather than a
            // socket error.
            if (code == asio::error::eof) co_return Error::message(std::string(messages::k_invalid_http_response));
            if (code) co_return platform::error_from_code(code);
            received.append(chunk, n);
        }
    }

    std::string m_host;
    std::string m_address;
    std::uint16_t m_port;
    std::string m_request;
    // m_io is declared before the resolver, socket and timer, so it is built before them and
    // destroyed after them, as they require.
    asio::io_context m_io;
    tcp::resolver m_resolver;
    tcp::socket m_socket;
    asio::steady_timer m_deadline;
    bool m_timed_out = false;
    std::optional<Result<std::uint16_t>> m_outcome;
};

bool is_loopback_bridge_host(std::string_view host) {
    // Compared as the URL writes the host, brackets included for IPv6.
    return host == "[::1]" || host == "127.0.0.1" || host == "localhost";
}

}  // namespace

Result<std::uint16_t> post_loopback_json(std::string_view host, std::uint16_t port, std::string_view path,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         std::string_view body, std::chrono::milliseconds timeout) {
    std::string request = "POST ";
    request += path;
    request += " HTTP/1.1\r\nHost: ";
    request += host;
    request += ':';
    request += std::to_string(port);
    // The Host header always names the port, even the default one.
    request += "\r\nContent-Type: application/json\r\nAccept: */*\r\n";
    for (const auto& [name, value] : headers) {
        request += name;
        request += ": ";
        request += value;
        request += "\r\n";
    }
    request += "Content-Length: ";
    request += std::to_string(body.size());
    // Connection: close, so the server is not asked to keep the connection open after the answer.
    request += "\r\nConnection: close\r\n\r\n";
    request += body;

    std::string address(host);
    // The resolver takes a bare IPv6 address: "[::1]" becomes "::1".
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    // Constructing the asio objects can throw, so that is caught as well as run().
    try {
        LoopbackPost post(std::string(host), std::move(address), port, std::move(request));
        return post.run(timeout);
    } catch (const std::exception& failure) {
        return Error::message(failure.what());
    }
}

Result<std::uint16_t> sync_channels_with_bridge(const ServiceContext& context, const state::OwnershipContext& ownership,
                                                const records::ChannelsState& state,
                                                std::chrono::milliseconds timeout) {
    auto record = state::read_web_server_record(context.layout);
    if (!record.ok()) return std::move(record).error();
    // A record that reads successfully but holds nothing means no bridge is running.
    if (!record->has_value()) return Error::message(std::string(messages::k_bridge_unavailable));

    auto url = util::parse_url((*record)->url);
    if (!url.ok()) return std::move(url).error();
    if (url->scheme != "http" || !is_loopback_bridge_host(url->host) || !url->username.empty() ||
        !url->password.empty()) {
        return Error::message(std::string(messages::k_invalid_bridge_origin));
    }

    // The context must be writable and unchanged before anything is sent.
    if (!ownership.can_write || !state::ownership_context_unchanged(context.layout, ownership)) {
        return Error::message(std::string(messages::k_context_changed_short));
    }

    // Without an explicit port the http default is used, with 80 as the fallback.
    const std::uint16_t port = url->port.value_or(util::default_port("http").value_or(80));
    auto status = post_loopback_json(url->host, port, k_bridge_channels_sync_path,
                                     {{"x-zorla-context", ownership.generation}}, json::to_compact(state), timeout);
    // The status is passed back as is; a non-2xx code is not treated as a failure here.
    if (!status.ok()) return status;
    // Checked again after the post, so a context change during the exchange is reported even
    // though the bridge answered.
    if (!state::ownership_context_unchanged(context.layout, ownership)) {
        return Error::message(std::string(messages::k_context_changed_short));
    }
    return status;
}

}  // namespace zorla::daemon
