#pragma once

// What a local service allows the connections it holds: how many it keeps
// open at once, and how long a request may take to arrive. A peer that
// opens connections and sends nothing, or half a request, must not take
// every descriptor of the service nor keep one for good.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio.hpp>

namespace zorla::http {

/// How long a connection may wait, from the moment it was taken, until its
/// request has fully arrived.
inline constexpr std::chrono::milliseconds k_request_deadline{30000};

/// The deadline the services use: `k_request_deadline`, or, as a test seam
/// only, the shorter time in milliseconds that the environment variable
/// VARNHOLT_ZORLA_TEST_REQUEST_DEADLINE_MS gives (an unsigned number from 1
/// to 29999; anything else is ignored), so that a test of the deadline
/// does not wait half a minute. Reads the environment.
std::chrono::milliseconds request_deadline();

/// The most connections a service holds with `open_file_limit` descriptors:
/// 80 % of them (at least 1), the rest left for its files, pipes and
/// children.
std::size_t connection_cap(std::uint64_t open_file_limit);

/// How often at most each kind of closing is said in the log.
inline constexpr std::chrono::seconds k_closing_report_interval{60};

class ConnectionLimits;

/// One held connection, counted from the moment it was taken until this
/// goes (with the connection's descriptor). It does not keep the limits
/// alive: their owner, the service, drops them when it ends, with the
/// event loop of their timer still there. Move-only; move it only before it
/// is watched.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    explicit ConnectionSlot(std::weak_ptr<ConnectionLimits> limits);
    ~ConnectionSlot() { release(); }
    ConnectionSlot(ConnectionSlot&& other) noexcept;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    const std::weak_ptr<ConnectionLimits>& limits() const { return m_limits; }

private:
    friend class ConnectionLimits;
    enum State : std::uint8_t { none, held, closing };

    /// Stops counting the connection (once). Any thread.
    void release();

    std::weak_ptr<ConnectionLimits> m_limits;
    std::atomic<std::uint8_t> m_state{none};
};

/// The limits of one service, owned by the service and used by its accept
/// loop and its connections. Thread-safe.
///
/// Every connection taken (`taken`) counts until its slot goes. The accept
/// loop takes a connection only while fewer than the cap are counted
/// (`make_room`); at the cap it closes the oldest watched connection and
/// waits for room. A connection is watched (`UnfinishedRequest`) while its
/// request has not fully arrived; one still watched its deadline after it
/// began to be watched is closed. A closed connection gets no answer. Each
/// kind of closing is said on standard error, at most once per
/// `k_closing_report_interval`, with the count since the last such line:
/// "<label>: closed <n> connection(s) whose request was not complete
/// within <deadline>" and "<label>: closed <n> unfinished connection(s) at
/// the limit of <cap> connections".
class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
public:
    /// `sweeper` runs the deadline timer; it must run one handler at a time
    /// (a strand, or a loop of one thread). `label` names the service in
    /// the log lines ("local Zorla API").
    static std::shared_ptr<ConnectionLimits> create(asio::any_io_executor sweeper, std::size_t cap,
                                                    std::chrono::milliseconds deadline, std::string label);

    /// Whether one more connection may be taken: fewer than the cap are
    /// counted (those being closed included, as their descriptors are still
    /// open). When not, closes the oldest watched connection (unless one is
    /// closing already) and calls `wake` once, from any thread, when there
    /// is room again; the caller waits for that (with a time-out of its
    /// own: nothing may ever free a slot). One caller: the accept loop.
    bool make_room(std::function<void()> wake);

    /// A connection was taken off the listener: counts it. Any thread.
    ConnectionSlot taken();

    /// The connections counted, those being closed included.
    std::size_t held() const;
    std::size_t cap() const { return m_cap; }
    std::chrono::milliseconds deadline() const { return m_deadline; }

    /// What an `UnfinishedRequest` shares with the limits.
    struct Watch {
        /// The socket to cancel: touched only on its executor.
        asio::ip::tcp::socket* socket = nullptr;
        asio::any_io_executor executor;
        bool cut_off = false;
        /// The connection's slot, marked as closing when the connection is
        /// chosen to be closed.
        ConnectionSlot* slot = nullptr;  // GUARDED_BY(m_mutex)
        std::chrono::steady_clock::time_point since;  // GUARDED_BY(m_mutex)
        /// Where it sits in the list of watched connections, while there.
        std::optional<std::list<std::weak_ptr<Watch>>::iterator> listed;  // GUARDED_BY(m_mutex)
    };

private:
    friend class ConnectionSlot;
    friend class UnfinishedRequest;

    enum class Closing { deadline, cap };

    ConnectionLimits(asio::any_io_executor sweeper, std::size_t cap, std::chrono::milliseconds deadline,
                     std::string label);

    /// A slot went: `was_closing` when its connection had been chosen to be
    /// closed. Wakes the accept loop when that made room.
    void released(bool was_closing);
    void watch(const std::shared_ptr<Watch>& watch);
    void forget(Watch& watch);
    /// Takes `watch` off the list and marks its connection as closing.
    /// REQUIRES: m_mutex held; `watch` listed.
    void unlist_locked(Watch& watch);
    /// Cancels the socket of `watch` on its executor.
    static void cut(const std::weak_ptr<Watch>& watch);
    /// Arms the deadline timer for `when`. REQUIRES: m_mutex held.
    void arm_locked(std::chrono::steady_clock::time_point when);
    void on_timer();
    /// Counts one closing and says it when due.
    void report(Closing kind);

    const std::size_t m_cap;
    const std::chrono::milliseconds m_deadline;
    const std::string m_label;
    asio::steady_timer m_timer;  // touched on the sweeper's executor only

    /// Counted connections, and of them those chosen to be closed.
    std::atomic<std::size_t> m_held{0};
    std::atomic<std::size_t> m_closing{0};
    /// Whether the accept loop waits for room (`m_wake` is set).
    std::atomic<bool> m_waiting{false};

    mutable std::mutex m_mutex;
    std::function<void()> m_wake;                  // GUARDED_BY(m_mutex)
    std::list<std::weak_ptr<Watch>> m_watched;     // GUARDED_BY(m_mutex), oldest first
    bool m_armed = false;                          // GUARDED_BY(m_mutex)
    struct Report {
        std::uint64_t unsaid = 0;
        std::optional<std::chrono::steady_clock::time_point> last;
    };
    Report m_reports[2];                           // GUARDED_BY(m_mutex), by Closing
};

/// A connection whose request has not fully arrived yet, watched by the
/// limits of its slot from construction until destruction. Construct and
/// destroy it on the socket's executor, and destroy it before the socket.
/// When the limits close the connection, they cancel the socket's pending
/// operations and `cut_off` turns true: the reader stops and the
/// connection is dropped without an answer.
class UnfinishedRequest {
public:
    /// `slot` must outlive this; without limits (an empty slot) nothing is
    /// watched.
    UnfinishedRequest(ConnectionSlot& slot, asio::ip::tcp::socket& socket);
    ~UnfinishedRequest();
    UnfinishedRequest(const UnfinishedRequest&) = delete;
    UnfinishedRequest& operator=(const UnfinishedRequest&) = delete;

    bool cut_off() const { return m_watch->cut_off; }

private:
    std::weak_ptr<ConnectionLimits> m_limits;
    std::shared_ptr<ConnectionLimits::Watch> m_watch;
};

}  // namespace zorla::http
