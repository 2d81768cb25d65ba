#pragma once

// The asynchronous runtime of a program: a multi-threaded scheduler that
// drives I/O, timers and every task, and a separate pool for blocking work,
// so that no scheduler thread ever blocks on a file, a process or a slow
// peer.

#include <cstddef>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio.hpp>

namespace zorla::platform {

/// The executor of the pool for blocking work.
using BlockingExecutor = asio::thread_pool::executor_type;

/// Threads of the pool for blocking work. Tasks hold a thread while they
/// wait on files, processes or remote services, so the pool is wider than
/// the processor count.
inline constexpr std::size_t k_blocking_threads = 32;

/// One scheduler thread per logical processor this process may run on (its
/// CPU affinity, so a process confined to two cores runs two threads).
std::size_t scheduler_threads();

/// Built on the main thread; `shutdown` (or the destructor) stops the
/// scheduler, waits for its threads and for blocking work already running,
/// then drops every task still pending at its suspension point.
class TaskRuntime {
public:
    /// Starts the threads. Throws std::system_error when a thread or the
    /// scheduler cannot be created (the one exception that leaves this
    /// module: there is no runtime to report it through yet).
    TaskRuntime() : TaskRuntime(scheduler_threads(), k_blocking_threads) {}
    TaskRuntime(std::size_t scheduler_count, std::size_t blocking_count);
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    asio::io_context::executor_type io() { return m_io.get_executor(); }
    BlockingExecutor blocking() { return m_blocking.get_executor(); }

    /// Idempotent. Must not be called from a thread of the runtime.
    void shutdown();

private:
    asio::io_context m_io;
    // Declared after m_io: its pending jobs hold work on m_io and resume
    // tasks of m_io, so it must go first.
    asio::thread_pool m_blocking;
    asio::executor_work_guard<asio::io_context::executor_type> m_keep_running;
    std::vector<std::thread> m_threads;
    bool m_stopped = false;
};

namespace detail {
/// The completion signature of a blocking job that returns `R`.
template <class R>
struct BlockingSignature {
    using type = void(R);
};
template <>
struct BlockingSignature<void> {
    using type = void();
};
}  // namespace detail

/// Runs `work()` on the blocking pool and resumes the awaiting task on its
/// own executor with the result (nothing for a `work` that returns void).
/// `work` must not throw (turn failures into a `Result`); it may block. The
/// awaiting task's executor is kept busy until the result is delivered.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingExecutor blocking, F work) {
    using R = std::invoke_result_t<F&>;
    using Signature = typename detail::BlockingSignature<R>::type;
    auto initiate = [blocking](auto handler, F job) {
        auto resume = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(blocking, [job = std::move(job), handler = std::move(handler), resume = std::move(resume)]() mutable {
            auto executor = resume.get_executor();
            if constexpr (std::is_void_v<R>) {
                job();
                asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
            } else {
                R result = job();
                asio::post(executor, [result = std::move(result), handler = std::move(handler)]() mutable {
                    std::move(handler)(std::move(result));
                });
            }
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(std::move(initiate),
                                                                                        asio::use_awaitable,
                                                                                        std::move(work));
}

}  // namespace zorla::platform
