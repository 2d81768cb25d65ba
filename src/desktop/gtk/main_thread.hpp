#pragma once

// The toolkit's main thread: every window, web view, menu and tray object
// is made and changed on it. Other threads hand work over here and, when
// they need an answer, wait for it; once the application loop has ended,
// nothing more is taken and waiting callers get their "closed" answer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "util/error.hpp"

namespace zorla::desktop::gtk {

class MainThread {
public:
    /// The calling thread is the main thread.
    MainThread();
    MainThread(const MainThread&) = delete;
    MainThread& operator=(const MainThread&) = delete;

    bool is_current() const { return std::this_thread::get_id() == m_main; }

    /// Queues `task` to run once on the main thread, after the work queued
    /// before it. Fails (dropping the task) once the loop has ended.
    Result<void> post(std::function<void()> task);

    /// Runs `work` on the main thread and gives its answer: at once when
    /// called there, else posted and waited for. `closed` is the answer when
    /// the loop has ended before the work ran.
    template <class T>
    T call(std::function<T()> work, T closed) {
        if (is_current()) return work();
        struct Waiting {
            std::mutex mutex;
            std::condition_variable done;
            std::optional<T> answer;
        };
        auto waiting = std::make_shared<Waiting>();
        auto posted = post([waiting, work = std::move(work)] {
            T answer = work();
            std::lock_guard lock(waiting->mutex);
            waiting->answer.emplace(std::move(answer));
            waiting->done.notify_all();
        });
        if (!posted.ok()) return closed;
        std::unique_lock lock(waiting->mutex);
        while (!waiting->answer) {
            // The loop may end with the task still queued: look again now
            // and then rather than wait for ever.
            waiting->done.wait_for(lock, std::chrono::milliseconds(50));
            if (!waiting->answer && m_closed.load()) return closed;
        }
        return std::move(*waiting->answer);
    }

    /// The application loop has ended: nothing more is taken.
    void close() { m_closed.store(true); }
    bool closed() const { return m_closed.load(); }

private:
    std::thread::id m_main;
    std::atomic<bool> m_closed{false};
};

}  // namespace zorla::desktop::gtk
