#pragma once

// A clock that moves only when the test moves it, for code that takes its
// time (and its pauses) from functions it is given.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace zorla::testing {

/// One instant that stands for the steady clock and for the system clock
/// alike (both count from their epoch by the same amount). Safe to read and
/// to move from any thread. The functions it hands out refer to it: the
/// clock must outlive them.
class FakeClock {
public:
    explicit FakeClock(std::chrono::nanoseconds since_epoch = {});
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    std::chrono::steady_clock::time_point steady_now() const;
    std::chrono::system_clock::time_point system_now() const;

    void set(std::chrono::nanoseconds since_epoch);
    void advance(std::chrono::nanoseconds by);

    /// `steady_now` and `system_now` as functions.
    std::function<std::chrono::steady_clock::time_point()> steady() const;
    std::function<std::chrono::system_clock::time_point()> system() const;

    /// A pause of the code under test that takes no time: it moves the
    /// clock on by the pause, counts it, then runs `on_pause` (if any).
    std::function<void(std::chrono::milliseconds)> pause(std::function<void()> on_pause = {});
    /// The pauses taken so far.
    int pauses() const { return m_pauses; }

private:
    std::atomic<std::int64_t> m_nanoseconds;
    std::atomic<int> m_pauses{0};
};

}  // namespace zorla::testing
