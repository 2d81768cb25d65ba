#pragma once

// A one-shot channel between two threads: the sender delivers one value or
// goes away without one, and the receiver waits for either.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zorla::desktop::core {

template <class T>
class OneShotReceiver;

template <class T>
struct OneShotState {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;       // guarded by mutex
    bool sender_gone = false;     // guarded by mutex
    bool receiver_gone = false;   // guarded by mutex
};

/// The sending end. Dropping it without sending closes the channel.
template <class T>
class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<OneShotState<T>> state) : m_state(std::move(state)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&&) = delete;
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { close(); }

    /// Delivers `value`; it is dropped when the receiver has gone. Only
    /// the first send counts.
    void send(T value) {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        if (m_state->receiver_gone || m_state->value || m_state->sender_gone) return;
        m_state->value = std::move(value);
        m_state->changed.notify_all();
    }

private:
    void close() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->sender_gone = true;
        m_state->changed.notify_all();
    }

    std::shared_ptr<OneShotState<T>> m_state;
};

/// The receiving end.
template <class T>
class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> state) : m_state(std::move(state)) {}
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&&) = delete;
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;
    ~OneShotReceiver() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_gone = true;
    }

    /// Blocks until a value arrives (it is given) or the sender went away
    /// without one (nothing). No time-out.
    std::optional<T> wait() {
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait(lock, [&] { return m_state->value.has_value() || m_state->sender_gone; });
        return std::move(m_state->value);
    }

private:
    std::shared_ptr<OneShotState<T>> m_state;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
    auto state = std::make_shared<OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace zorla::desktop::core
