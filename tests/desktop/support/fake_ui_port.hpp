#pragma once

// A stand-in for the web-view toolkit: windows with a visibility, a focus
// and a web view address, a log of every request the shell made, failures
// on demand, and a main-thread queue that the test drains itself.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/ui_port.hpp"

namespace zorla::testing {

/// One window of the fake toolkit.
struct FakeWindow {
    bool visible = true;
    bool focused = false;
    bool minimized = false;
    /// The web view's current address; absent makes the query fail.
    std::optional<std::string> url;
};

class FakeUiPort final : public desktop::core::UiPort {
public:
    using Window = FakeWindow;

    /// The text of every failure this fake gives.
    static constexpr std::string_view k_refused = "refused by the toolkit";

    // ---- the test's side ------------------------------------------------------
    void add_window(std::string label, Window window = {});
    void remove_window(std::string_view label);
    std::optional<Window> window(std::string_view label) const;
    void set_webview_url(std::string_view label, std::optional<std::string> url);
    void set_focused(std::string_view label, bool focused);
    void set_visible(std::string_view label, bool visible);
    /// Makes every request of this kind fail ("show", "unminimize",
    /// "focus", "hide", "destroy", "visible", "focused", "script", "load",
    /// "post", "exit", "open").
    void fail(std::string kind);
    void add_tray_icon(std::string id);
    std::set<std::string> tray_icons() const;
    /// Whether a tray host shows the icons (it does unless told).
    void set_tray_host(bool present);
    void add_menu_item(std::string id, bool enabled);
    std::optional<bool> menu_item_enabled(std::string_view id) const;

    /// Every request, in order, as "<kind>[ <label>][: <detail>]" ("script
    /// main: <script>", "open: <address>", "exit: 0", …).
    std::vector<std::string> log() const;
    /// The requests of one kind, each without its "<kind> " or "<kind>: ".
    std::vector<std::string> log_of(std::string_view kind) const;
    void clear_log();

    /// Runs the queued main-thread tasks, and those they queue, in order;
    /// gives how many ran.
    int run_main_thread();
    /// Drops the queued tasks without running them.
    void drop_main_thread_tasks();
    std::size_t queued_tasks() const;

    /// The statuses passed to `request_exit` and `exit_now`.
    std::vector<int> exit_requests() const;
    std::vector<int> immediate_exits() const;

    // ---- UiPort ---------------------------------------------------------------------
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

private:
    /// Logs the request and tells whether it is to fail; REQUIRES m_mutex.
    bool record(std::string_view kind, std::string_view label, std::string_view detail = {});
    Result<void> window_request(std::string_view kind, std::string_view label,
                                const std::function<void(Window&)>& change);

    mutable std::mutex m_mutex;
    std::map<std::string, Window, std::less<>> m_windows;
    std::set<std::string, std::less<>> m_failing;
    std::set<std::string, std::less<>> m_tray_icons;
    std::map<std::string, bool, std::less<>> m_menu_items;
    bool m_tray_host = true;
    std::vector<std::string> m_log;
    std::deque<std::function<void()>> m_tasks;
    std::vector<int> m_exit_requests;
    std::vector<int> m_immediate_exits;
};

}  // namespace zorla::testing
