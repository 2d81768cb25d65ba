/*
 * Runs one background thread that serves short messages on a local listener. The thread accepts
 * connections from this user only and reads each until the peer ends its stream. It then passes
 * the bytes to on_message, sends back any answer and closes the connection. It waits in poll on a
 * wake pipe, the listener and every held connection, bounded by the nearest deadline. The
 * destructor writes to the pipe to stop the thread and then joins it; every early end of a
 * connection, and a poll failure that stops the thread, is reported to on_dropped.
 */
#include "platform/local_message_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/local_socket.hpp"

namespace zorla::platform {

namespace {

using Clock = std::chrono::steady_clock;

/// One connection being read.
struct Held {
    UniqueFd connection;
    std::string bytes;
    // Accept time plus limits.per_connection; a connection still held at that moment is dropped.
    Clock::time_point deadline;
};

}  // namespace

struct LocalMessageServer::State {
    UniqueFd listener;
    UniqueFd wake_read;
    UniqueFd wake_write;
    LocalMessageLimits limits;
    OnMessage on_message;
    OnDropped on_dropped;
    std::thread thread;

    void run();
    void accept_waiting(std::deque<Held>& held);
    /// Reads what `one` has sent; true when it is done with (answered or
    /// dropped).
    bool read_from(Held& one);
    // Failures are only reported; with no on_dropped set they are ignored.
    void drop(const Error& why) {
        if (on_dropped) on_dropped(why);
    }
};

void LocalMessageServer::State::run() {
    std::deque<Held> held;
    std::vector<pollfd> watched;
    while (true) {
        const Clock::time_point now = Clock::now();
        // Expired connections are dropped before each wait, so a deadline that has passed never
        // sets the poll time-out.
        std::erase_if(held, [&](const Held& one) {
            if (one.deadline > now) return false;
            drop(Error::message("timed out"));
            return true;
        });
        // -1 makes poll wait without limit when nothing is held. Otherwise it waits until the
        // nearest deadline, rounded up so poll does not wake just before it: 2.3 ms left waits 3
        // ms.
        int wait_ms = -1;
        for (const Held& one : held) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(one.deadline - now).count();
            wait_ms = wait_ms < 0 ? static_cast<int>(left) : std::min(wait_ms, static_cast<int>(left));
        }
        watched.clear();
        // Slot 0 is the wake pipe, slot 1 the listener, and slot 2 onward the held connections in
        // deque order.
        watched.push_back({wake_read.get(), POLLIN, 0});
        watched.push_back({listener.get(), POLLIN, 0});
        for (const Held& one : held) watched.push_back({one.connection.get(), POLLIN, 0});
        if (::poll(watched.data(), watched.size(), wait_ms) < 0) {
            if (errno == EINTR) continue;
            drop(Error::os(errno).context("poll"));
            return;
        }
        // Any event on the wake pipe, its closing included, ends the thread before any other work.
        if (watched[0].revents != 0) return;
        // The reads come first: `watched` follows `held` as it was polled.
        std::deque<Held> still;
        for (std::size_t i = 0; i < held.size(); ++i) {
            // Connections that were not ready, or whose message is not complete yet, are kept in
            // their order.
            if (watched[i + 2].revents != 0 && read_from(held[i])) continue;
            still.push_back(std::move(held[i]));
        }
        held = std::move(still);
        // New connections are accepted after the reads, so they do not shift this round's indexes;
        // they are first polled in the next round.
        if (watched[1].revents != 0) accept_waiting(held);
    }
}

void LocalMessageServer::State::accept_waiting(std::deque<Held>& held) {
    while (true) {
        auto connection = accept_local_connection(listener.get());
        if (!connection.ok()) {
            const int code = connection.error().os_code();
            // The loop ends quietly once no connection is waiting; any other accept error is
            // reported.
            if (code != EAGAIN && code != EWOULDBLOCK) drop(connection.error());
            return;
        }
        auto peer = local_peer_uid(connection->get());
        if (!peer.ok()) {
            drop(peer.error());
            continue;
        }
        if (*peer != ::getuid()) {
            drop(Error::message("the peer is not this user"));
            continue;
        }
        // At least one connection is held even when the limit is 0. When the limit is reached, the
        // oldest connection is closed to make room.
        if (held.size() >= std::max<std::size_t>(limits.held_connections, 1)) {
            held.pop_front();
            drop(Error::message("closed for a newer connection"));
        }
        // The deadline starts at accept, so a peer that sends slowly still gets only
        // per_connection in all.
        held.push_back(Held{std::move(*connection), {}, Clock::now() + limits.per_connection});
    }
}

bool LocalMessageServer::State::read_from(Held& one) {
    char buffer[4096];
    const ssize_t got = ::read(one.connection.get(), buffer, sizeof buffer);
    if (got < 0) {
        // Nothing to read right now keeps the connection held.
        if (errno == EINTR || errno == EAGAIN) return false;
        drop(Error::os(errno).context("read"));
        return true;
    }
    if (got > 0) {
        // The size is checked before appending, so a message of exactly message_bytes is accepted
        // and one byte more is dropped.
        if (one.bytes.size() + static_cast<std::size_t>(got) > limits.message_bytes) {
            drop(Error::message("message too long"));
            return true;
        }
        one.bytes.append(buffer, static_cast<std::size_t>(got));
        return false;
    }
    // A read of 0 means the peer ended its stream, so the whole message has arrived. With no
    // answer, the connection is closed without sending anything.
    std::optional<std::string> answer = on_message ? on_message(std::move(one.bytes)) : std::nullopt;
    if (answer) {
        if (auto sent = send_local_message(one.connection.get(), *answer); !sent.ok()) drop(sent.error());
    }
    return true;
}

LocalMessageServer::LocalMessageServer(std::unique_ptr<State> state) : m_state(std::move(state)) {}

LocalMessageServer::~LocalMessageServer() {
    if (!m_state->thread.joinable()) return;
    const char stop = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const bool woken = write_all(m_state->wake_write.get(), std::string_view(&stop, 1));
    m_state->thread.join();
}

Result<std::unique_ptr<LocalMessageServer>> LocalMessageServer::start(UniqueFd listener, LocalMessageLimits limits,
                                                                      OnMessage on_message, OnDropped on_dropped) {
    auto state = std::make_unique<State>();
    int ends[2] = {-1, -1};
    // Both pipe ends are non-blocking, so the destructor's write can never hang.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return Error::os(errno).context("pipe");
    state->wake_read = UniqueFd(ends[0]);
    state->wake_write = UniqueFd(ends[1]);
    state->listener = std::move(listener);
    state->limits = limits;
    state->on_message = std::move(on_message);
    state->on_dropped = std::move(on_dropped);
    try {
        // The thread gets the raw State pointer; the server owns State and joins the thread in its
        // destructor before State is freed.
        state->thread = std::thread([raw = state.get()] { raw->run(); });
    } catch (const std::system_error& error) {
        // std::thread reports a failed start by throwing std::system_error; State is then freed
        // with no thread running.
        return Error::message(error.what()).context("start the local message thread");
    }
    return std::unique_ptr<LocalMessageServer>(new LocalMessageServer(std::move(state)));
}

}  // namespace zorla::platform
