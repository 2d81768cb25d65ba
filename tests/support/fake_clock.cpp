/*
 * Keeps one atomic nanosecond count, and builds both the steady and the system time points from
 * it. Code under test reads this test-controlled time through the functions that steady(),
 * system() and pause() hand out. pause moves the count on instead of sleeping.
 */
#include "support/fake_clock.hpp"

#include <utility>

namespace zorla::testing {

FakeClock::FakeClock(std::chrono::nanoseconds since_epoch) : m_nanoseconds(since_epoch.count()) {}

std::chrono::steady_clock::time_point FakeClock::steady_now() const {
    // duration_cast truncates when the clock's duration is coarser than nanoseconds.
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(m_nanoseconds)));
}

std::chrono::system_clock::time_point FakeClock::system_now() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(m_nanoseconds)));
}

void FakeClock::set(std::chrono::nanoseconds since_epoch) { m_nanoseconds = since_epoch.count(); }

void FakeClock::advance(std::chrono::nanoseconds by) { m_nanoseconds += by.count(); }

std::function<std::chrono::steady_clock::time_point()> FakeClock::steady() const {
    return [this] { return steady_now(); };
}

std::function<std::chrono::system_clock::time_point()> FakeClock::system() const {
    return [this] { return system_now(); };
}

std::function<void(std::chrono::milliseconds)> FakeClock::pause(std::function<void()> on_pause) {
    return [this, on_pause = std::move(on_pause)](std::chrono::milliseconds duration) {
        // The clock moves before on_pause runs: from 0, a 100 ms pause lets on_pause read 100 ms.
        advance(duration);
        ++m_pauses;
        if (on_pause) on_pause();
    };
}

}  // namespace zorla::testing
