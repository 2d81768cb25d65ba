/*
 * Implements the connection cap and the request deadline shared by a service's accept loop and its
 * connections. A `ConnectionSlot` counts one connection in the limits' atomics and uncounts it
 * once, when it goes. `UnfinishedRequest` puts a `Watch` on an oldest-first list kept under the
 * mutex. A watch leaves the list when its request arrives, when the timer finds it overdue, or
 * when `make_room` picks it at the cap. A picked connection is cancelled on its socket's executor
 * and its slot marked closing. Freed slots wake a waiting accept loop, and closings are logged at
 * a limited rate.
 */
#include "http/connection_limits.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/standard_error.hpp"

namespace zorla::http {

namespace {

using Clock = std::chrono::steady_clock;

std::string deadline_text(std::chrono::milliseconds deadline) {
    // 30000 ms reads "30 s", and 1500 ms reads "1500 ms".
    if (deadline.count() % 1000 == 0) return std::to_string(deadline.count() / 1000) + " s";
    return std::to_string(deadline.count()) + " ms";
}

}  // namespace

std::chrono::milliseconds request_deadline() {
    const char* text = std::getenv("VARNHOLT_ZORLA_TEST_REQUEST_DEADLINE_MS");
    if (text == nullptr) return k_request_deadline;
    const std::string_view value(text);
    std::uint64_t milliseconds = 0;
    const auto parsed = std::from_chars(value.data(), value.data() + value.size(), milliseconds);
    // "5000" gives 5 s. Empty text, trailing characters as in "12x", zero, overflow, or 30000 and
    // above keep the default.
    if (value.empty() || parsed.ec != std::errc() || parsed.ptr != value.data() + value.size() || milliseconds == 0 ||
        milliseconds >= static_cast<std::uint64_t>(k_request_deadline.count())) {
        return k_request_deadline;
    }
    return std::chrono::milliseconds(milliseconds);
}

std::size_t connection_cap(std::uint64_t open_file_limit) {
    // Computes floor(n × 4 / 5) without forming n × 4, so a huge limit cannot overflow. For
    // example, 1024 gives 204 × 4 + 4 × 4 / 5 = 816 + 3 = 819. A limit of 0 or 1 gives 0, raised
    // to 1.
    const std::uint64_t cap = open_file_limit / 5 * 4 + open_file_limit % 5 * 4 / 5;
    return cap == 0 ? 1 : static_cast<std::size_t>(cap);
}

// ---- slots ------------------------------------------------------------------

ConnectionSlot::ConnectionSlot(std::weak_ptr<ConnectionLimits> limits)
    : m_limits(std::move(limits)), m_state(m_limits.expired() ? none : held) {}

// Exchanging the state leaves the source at none, so only the new slot releases.
ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : m_limits(std::move(other.m_limits)), m_state(other.m_state.exchange(none)) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        // The slot this one held is released before it takes over the other's.
        release();
        m_limits = std::move(other.m_limits);
        m_state = other.m_state.exchange(none);
    }
    return *this;
}

void ConnectionSlot::release() {
    // The exchange makes the release happen once, even when two threads race. A closing state also
    // lowers the count of closings.
    const std::uint8_t state = m_state.exchange(none);
    if (state == none) return;
    if (auto limits = m_limits.lock()) limits->released(state == closing);
}

// ---- limits -----------------------------------------------------------------

namespace {

/// How many connections the cap closes at once at most: enough to keep up
/// with a flood of new ones, few enough never to close more than needed.
constexpr std::size_t k_parallel_closings = 16;

}  // namespace

ConnectionLimits::ConnectionLimits(asio::any_io_executor sweeper, std::size_t cap, std::chrono::milliseconds deadline,
                                   std::string label)
    : m_cap(cap), m_deadline(deadline), m_label(std::move(label)), m_timer(std::move(sweeper)) {}

std::shared_ptr<ConnectionLimits> ConnectionLimits::create(asio::any_io_executor sweeper, std::size_t cap,
                                                           std::chrono::milliseconds deadline, std::string label) {
    // Built with new because the constructor is private. The limits must live in a shared_ptr for
    // `weak_from_this` in `taken` and `arm_locked`.
    return std::shared_ptr<ConnectionLimits>(
        new ConnectionLimits(std::move(sweeper), cap, deadline, std::move(label)));
}

bool ConnectionLimits::make_room(std::function<void()> wake) {
    if (m_held.load() < m_cap) return true;
    std::shared_ptr<Watch> oldest;
    {
        const std::lock_guard lock(m_mutex);
        // The callback is stored before the flag is set, so `released`, which checks both under
        // the lock, takes it only once it is there.
        m_wake = std::move(wake);
        m_waiting.store(true);
        // A slot that went before the wait was set up finds no one to wake:
        // look again now that it is.
        if (m_held.load() < m_cap) {
            m_waiting.store(false);
            m_wake = nullptr;
            return true;
        }
        // At most 16 connections are closed at once; past that none is picked and the loop only
        // waits. Entries whose watch has gone are dropped while looking for the oldest live one.
        if (m_closing.load() < k_parallel_closings) {
            while (!m_watched.empty() && !oldest) {
                oldest = m_watched.front().lock();
                if (oldest) {
                    unlist_locked(*oldest);
                } else {
                    m_watched.pop_front();
                }
            }
        }
    }
    // Cutting and logging run after the lock is released, because `report` takes the same
    // non-recursive mutex.
    if (oldest) {
        cut(oldest);
        report(Closing::cap);
    }
    // Still false after picking a connection: room comes only when its slot goes, and `released`
    // then calls `wake`.
    return false;
}

ConnectionSlot ConnectionLimits::taken() {
    m_held.fetch_add(1);
    return ConnectionSlot(weak_from_this());
}

std::size_t ConnectionLimits::held() const { return m_held.load(); }

void ConnectionLimits::released(bool was_closing) {
    if (was_closing) m_closing.fetch_sub(1);
    m_held.fetch_sub(1);
    // The unlocked check spares the mutex while no one waits. The cap and the callback are checked
    // again under the lock, so only one of several slots going at once takes `wake`.
    if (!m_waiting.load()) return;
    std::function<void()> wake;
    {
        const std::lock_guard lock(m_mutex);
        if (m_held.load() >= m_cap || !m_wake) return;
        wake = std::move(m_wake);
        m_wake = nullptr;
        m_waiting.store(false);
    }
    // `wake` runs without m_mutex held, so it may use the limits again.
    wake();
}

void ConnectionLimits::watch(const std::shared_ptr<Watch>& watch) {
    const std::lock_guard lock(m_mutex);
    // Taken under the lock, so the list stays in the order of its times.
    watch->since = Clock::now();
    watch->listed = m_watched.insert(m_watched.end(), watch);
    // One timer serves the whole list. When it is already armed for an earlier entry, `on_timer`
    // re-arms it for the next front.
    if (!m_armed) arm_locked(watch->since + m_deadline);
}

void ConnectionLimits::forget(Watch& watch) {
    const std::lock_guard lock(m_mutex);
    // `listed` is already empty when the timer or the cap took the watch off the list. Clearing
    // `slot` keeps the limits from marking a slot whose request has arrived.
    if (watch.listed) m_watched.erase(*watch.listed);
    watch.listed.reset();
    watch.slot = nullptr;
}

void ConnectionLimits::unlist_locked(Watch& watch) {
    m_watched.erase(*watch.listed);
    watch.listed.reset();
    // The slot outlives the watch, whose end needs this lock: it is there.
    if (watch.slot != nullptr) {
        std::uint8_t expected = ConnectionSlot::held;
        // Only a slot still held turns closing, so `m_closing` rises once per slot and falls back
        // in `released`.
        if (watch.slot->m_state.compare_exchange_strong(expected, ConnectionSlot::closing)) m_closing.fetch_add(1);
    }
    watch.slot = nullptr;
}

void ConnectionLimits::cut(const std::weak_ptr<Watch>& watch) {
    auto alive = watch.lock();
    if (!alive) return;
    // Posted to the socket's executor, the only place the socket is touched. The handler keeps a
    // weak pointer, so a request that finished first is left alone.
    asio::post(alive->executor, [watch] {
        // The request may have completed (and its watch gone) meanwhile.
        auto still = watch.lock();
        if (!still || still->socket == nullptr) return;
        // `cut_off` is set before the cancel, so the reader, woken by the aborted operation,
        // already sees it.
        still->cut_off = true;
        std::error_code ignored;
        still->socket->cancel(ignored);
    });
}

void ConnectionLimits::arm_locked(Clock::time_point when) {
    m_armed = true;
    // `m_timer` is set only on the sweeper's executor. The weak pointer lets the limits go while a
    // wait is pending, and any wait error ends the handler.
    asio::post(m_timer.get_executor(), [weak = weak_from_this(), when] {
        auto self = weak.lock();
        if (!self) return;
        self->m_timer.expires_at(when);
        self->m_timer.async_wait([weak](const std::error_code& error) {
            if (error) return;
            if (auto alive = weak.lock()) alive->on_timer();
        });
    });
}

void ConnectionLimits::on_timer() {
    std::vector<std::weak_ptr<Watch>> expired;
    {
        const std::lock_guard lock(m_mutex);
        const Clock::time_point now = Clock::now();
        // The list is in `since` order, so the walk stops at the first entry not yet due. With a
        // 30 s deadline and watches from 0 s and 10 s, a timer at 30 s cuts the first and re-arms
        // for 40 s.
        while (!m_watched.empty()) {
            auto front = m_watched.front().lock();
            if (!front) {
                m_watched.pop_front();
                continue;
            }
            if (front->since + m_deadline > now) break;
            unlist_locked(*front);
            expired.push_back(front);
        }
        m_armed = false;
        if (!m_watched.empty()) {
            if (auto next = m_watched.front().lock()) arm_locked(next->since + m_deadline);
        }
    }
    // Each expired connection is cut and counted once, outside the lock.
    for (const auto& watch : expired) {
        cut(watch);
        report(Closing::deadline);
    }
}

void ConnectionLimits::report(Closing kind) {
    std::string line;
    {
        const std::lock_guard lock(m_mutex);
        Report& counts = m_reports[static_cast<std::size_t>(kind)];
        // Every closing is counted, but a line is written only when none of this kind was written
        // in the last 60 s. Closings within that interval are added to the next line written.
        ++counts.unsaid;
        const Clock::time_point now = Clock::now();
        if (counts.last && now - *counts.last < k_closing_report_interval) return;
        const std::uint64_t count = counts.unsaid;
        counts.unsaid = 0;
        counts.last = now;
        const std::string connections = std::to_string(count) + (count == 1 ? " connection" : " connections");
        if (kind == Closing::deadline) {
            line = m_label + ": closed " + connections + " whose request was not complete within " +
                   deadline_text(m_deadline);
        } else {
            line = m_label + ": closed " + std::to_string(count) + " unfinished" +
                   (count == 1 ? " connection" : " connections") + " at the limit of " + std::to_string(m_cap) +
                   " connections";
        }
    }
    // Written after the lock is released.
    platform::write_error_line(line);
}

// ---- unfinished requests ----------------------------------------------------

UnfinishedRequest::UnfinishedRequest(ConnectionSlot& slot, asio::ip::tcp::socket& socket)
    : m_limits(slot.limits()), m_watch(std::make_shared<ConnectionLimits::Watch>()) {
    // Socket, executor and slot are recorded before the watch is listed, since another thread may
    // pick it as soon as it is listed.
    m_watch->socket = &socket;
    m_watch->executor = socket.get_executor();
    m_watch->slot = &slot;
    // An empty slot has no limits, so nothing is watched and `cut_off` stays false.
    if (auto limits = m_limits.lock()) limits->watch(m_watch);
}

UnfinishedRequest::~UnfinishedRequest() {
    // Clearing the socket first means a cut already posted to this executor finds nothing to
    // cancel.
    m_watch->socket = nullptr;
    if (auto limits = m_limits.lock()) limits->forget(*m_watch);
}

}  // namespace zorla::http
