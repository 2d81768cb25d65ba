#pragma once

// The web-view toolkit as the shell's logic uses it: windows and their web
// views looked up by label, scripts run in pages, the application menu and
// tray icons by identifier, work posted to the main thread, the exit
// request and the system's opener. The program plugs the real toolkit in;
// tests use a fake.
//
// Threads: the main thread owns every window, menu and tray object. Any
// thread may call this port; a call made off the main thread is carried out
// on the main thread and its answer waited for (except `post_to_main_thread`
// and `request_exit`, which only hand work over). An absent window is never
// an error of the shell's: `has_window` says false and every other request
// for it fails.

#include <functional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zorla::desktop::core {

inline constexpr std::string_view k_main_window = "main";
inline constexpr std::string_view k_quick_chat_window = "quick-chat";
/// The tray icon of the shell.
inline constexpr std::string_view k_main_tray_icon = "main-tray";

class UiPort {
public:
    virtual ~UiPort() = default;

    // ---- windows, by label ------------------------------------------------
    virtual bool has_window(std::string_view label) = 0;
    virtual Result<void> show_window(std::string_view label) = 0;
    virtual Result<void> unminimize_window(std::string_view label) = 0;
    virtual Result<void> focus_window(std::string_view label) = 0;
    virtual Result<void> hide_window(std::string_view label) = 0;
    /// Closes the window without a close request, so that it is gone.
    virtual Result<void> destroy_window(std::string_view label) = 0;
    virtual Result<bool> is_window_visible(std::string_view label) = 0;
    virtual Result<bool> is_window_focused(std::string_view label) = 0;

    // ---- the web view of a window -------------------------------------------
    /// Runs a script in the window's page.
    virtual Result<void> run_script(std::string_view label, std::string_view script) = 0;
    /// Loads an address in the window's web view (a full load, not a
    /// history change).
    virtual Result<void> load_url(std::string_view label, std::string_view url) = 0;
    /// The current address of the window's web view.
    virtual Result<std::string> webview_url(std::string_view label) = 0;

    // ---- menus and tray icons -------------------------------------------------
    /// Sets the enabled state of the plain item of the application menu
    /// whose id is `id`, inside one of its submenus; nothing when there is
    /// none.
    virtual void set_menu_item_enabled(std::string_view id, bool enabled) = 0;
    virtual bool has_tray_icon(std::string_view id) = 0;
    virtual Result<void> remove_tray_icon(std::string_view id) = 0;
    /// Whether the desktop shows tray icons: a status notifier host runs on
    /// the session bus. Without one the tray icon, and its Quit, is not
    /// seen.
    virtual bool has_tray_host() = 0;

    // ---- the application --------------------------------------------------------
    /// Queues `task` to run once on the main thread, after the work queued
    /// before it. A task that cannot be queued is dropped (with what it
    /// holds) and the call fails.
    virtual Result<void> post_to_main_thread(std::function<void()> task) = 0;
    /// Asks the application loop to end with `status`; the run-event
    /// handler sees it as an exit request. Fails when the loop can no longer
    /// take it.
    virtual Result<void> request_exit(int status) = 0;
    /// Ends the process with `status` after the application's exit clean-up,
    /// for when `request_exit` could not be delivered.
    virtual void exit_now(int status) = 0;

    /// Hands `address` to the system's default handler as one argument
    /// (never through a shell). The shell checks what it opens first.
    virtual Result<void> open_with_system(std::string_view address) = 0;
};

/// Takes the outcome of a window, script or menu request whose failure the
/// shell leaves alone: the window stays as it was and nothing is reported
/// (the shell never shows a dialog for these).
inline void best_effort(const Result<void>& outcome) {
    if (!outcome.ok()) return;
}

}  // namespace zorla::desktop::core
