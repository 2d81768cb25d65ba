#pragma once

// The shell's port over GTK: windows by label, the application menu's
// items, tray icons, the main thread, the exit of the application loop,
// the system's opener and whether a tray host shows tray icons. Any thread
// may call it; what touches the toolkit runs on the main thread (waited
// for, or only posted where the port says so). A window's web view is the
// business of the program's web views (`WebViews`), which the port is given
// once they exist; until then no window has a web view.

#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/core/ui_port.hpp"
#include "desktop/core/window_events.hpp"
#include "desktop/gtk/main_thread.hpp"
#include "desktop/gtk/web_views.hpp"

namespace zorla::desktop::gtk {

class GtkAppPort : public core::UiPort {
public:
    /// Decides on an exit request (the run-event handler); proceed ends the
    /// loop.
    using ExitHandler = std::function<core::EventDecision()>;

    /// Made on the main thread, after the toolkit was initialised; starts
    /// watching the session bus for a tray host.
    GtkAppPort();
    ~GtkAppPort() override;
    GtkAppPort(const GtkAppPort&) = delete;
    GtkAppPort& operator=(const GtkAppPort&) = delete;

    MainThread& main_thread() { return m_main; }

    // ---- what the application registers (main thread) ---------------------
    /// Registers a window (and the widget of its web view, if it has one)
    /// under `label`; the registration ends when the window is destroyed.
    void add_window(std::string label, GtkWindow* window, GtkWidget* view);
    GtkWindow* window(std::string_view label) const;
    /// The own items of the application menu, by id.
    void add_menu_item(std::string id, GtkWidget* item);
    /// A tray icon by id; `remove` takes it away.
    void add_tray_icon(std::string id, std::function<void()> remove);
    void set_exit_handler(ExitHandler handler) { m_exit_handler = std::move(handler); }
    /// The web views of the windows' views; `views` outlives the port's use
    /// of them.
    void set_web_views(WebViews* views) { m_views = views; }

    /// Runs the application loop until an exit request is let through (or
    /// `quit` is called); gives the loop's exit status. Main thread.
    int run();
    /// Ends the loop with `status` at once, without the exit request.
    void quit(int status);
    /// What a user's quit asks for: the exit handler decides. Main thread.
    void exit_requested(int status);

    // ---- core::UiPort ------------------------------------------------------
    bool has_window(std::string_view label) override;
    Result<void> show_window(std::string_view label) override;
    Result<void> unminimize_window(std::string_view label) override;
    Result<void> focus_window(std::string_view label) override;
    Result<void> hide_window(std::string_view label) override;
    Result<void> destroy_window(std::string_view label) override;
    Result<bool> is_window_visible(std::string_view label) override;
    Result<bool> is_window_focused(std::string_view label) override;
    Result<void> run_script(std::string_view label, std::string_view script) override;
    Result<void> load_url(std::string_view label, std::string_view url) override;
    Result<std::string> webview_url(std::string_view label) override;
    void set_menu_item_enabled(std::string_view id, bool enabled) override;
    bool has_tray_icon(std::string_view id) override;
    Result<void> remove_tray_icon(std::string_view id) override;
    bool has_tray_host() override;
    Result<void> post_to_main_thread(std::function<void()> task) override;
    Result<void> request_exit(int status) override;
    void exit_now(int status) override;
    Result<void> open_with_system(std::string_view address) override;

protected:
    /// The web view's widget of `label`, null without one. Main thread.
    GtkWidget* view_widget(std::string_view label) const;

private:
    struct Window {
        GtkWindow* window = nullptr;
        GtkWidget* view = nullptr;
    };

    /// Runs `step` with the window of `label` on the main thread; an absent
    /// window (or a closed loop) is the error.
    Result<void> with_window(std::string_view label, std::function<Result<void>(const Window&)> step);

    MainThread m_main;
    std::map<std::string, Window, std::less<>> m_windows;
    std::map<std::string, GtkWidget*, std::less<>> m_menu_items;
    std::map<std::string, std::function<void()>, std::less<>> m_tray_icons;
    ExitHandler m_exit_handler;
    WebViews* m_views = nullptr;
    GMainLoop* m_loop = nullptr;
    int m_exit_status = 0;
    /// The bus name of the status notifier host is owned; written by the
    /// bus watch on the main thread.
    std::atomic<bool> m_tray_host{false};
    guint m_tray_host_watch = 0;
};

}  // namespace zorla::desktop::gtk
