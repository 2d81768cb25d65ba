/*
 * Counts scheduler threads from the process's CPU affinity, then starts them, each running the
 * io_context until `shutdown` releases the work guard and stops it. Only after those threads are
 * joined does it stop and join the blocking pool.
 */
#include "platform/task_runtime.hpp"

#include <sched.h>

namespace zorla::platform {

std::size_t scheduler_threads() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

TaskRuntime::TaskRuntime(std::size_t scheduler_count, std::size_t blocking_count)
    : m_io(static_cast<int>(scheduler_count)),
      m_blocking(blocking_count),
      m_keep_running(asio::make_work_guard(m_io)) {
    m_threads.reserve(scheduler_count);
    // If a later thread cannot start, `shutdown` joins those already running before rethrowing; a
    // joinable std::thread destroyed during unwinding would terminate the program.
    try {
        for (std::size_t i = 0; i < scheduler_count; ++i) m_threads.emplace_back([this] { m_io.run(); });
    } catch (...) {
        shutdown();
        throw;
    }
}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::shutdown() {
    if (m_stopped) return;
    m_stopped = true;
    m_keep_running.reset();
    m_io.stop();
    for (auto& thread : m_threads) thread.join();
    // Blocking work that already runs is let finish (it cannot be
    // interrupted); work not yet started is dropped with the pool.
    m_blocking.stop();
    m_blocking.join();
}

}  // namespace zorla::platform
