#include "desktop/gtk/main_thread.hpp"

#include <glib.h>

namespace zorla::desktop::gtk {

MainThread::MainThread() : m_main(std::this_thread::get_id()) {}

Result<void> MainThread::post(std::function<void()> task) {
    if (m_closed.load()) return Error::message("the application loop has ended");
    auto* queued = new std::function<void()>(std::move(task));
    // An idle source is queued even when the caller is the main thread
    // (an invoke would run the task at once).
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        queued, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return {};
}

}  // namespace zorla::desktop::gtk
