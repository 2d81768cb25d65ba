/*
 * Implements the fake toolkit declared in fake_ui_port.hpp. One mutex guards the windows, failing
 * kinds, tray icons, menu items, log, task queue and exit lists, so shell threads and the test can
 * call in at the same time. Most UiPort requests first append a log line through record, which
 * also reports whether the test made that kind fail. Window requests then also need the label to
 * exist before they change anything. Pure queries such as has_window, is_window_visible and
 * webview_url leave no log line, and queued main-thread tasks wait until the test drains them with
 * run_main_thread.
 */
#include "desktop/support/fake_ui_port.hpp"

namespace zorla::testing {

namespace {

// Every failure carries the same text, k_refused, so tests can compare error strings without
// knowing which request or which cause refused.
Error refused() { return Error::message(std::string(FakeUiPort::k_refused)); }

}  // namespace

void FakeUiPort::add_window(std::string label, Window window) {
    std::lock_guard lock(m_mutex);
    // Assigning rather than emplacing means a second add with the same label replaces that
    // window's whole state.
    m_windows[std::move(label)] = std::move(window);
}

void FakeUiPort::remove_window(std::string_view label) {
    std::lock_guard lock(m_mutex);
    // An unknown label is ignored rather than reported; the same holds for the three setters
    // below.
    if (auto found = m_windows.find(label); found != m_windows.end()) m_windows.erase(found);
}

std::optional<FakeUiPort::Window> FakeUiPort::window(std::string_view label) const {
    std::lock_guard lock(m_mutex);
    auto found = m_windows.find(label);
    if (found == m_windows.end()) return std::nullopt;
    // Returned by value, so the test's copy does not change when the shell later acts on the
    // window.
    return found->second;
}

void FakeUiPort::set_webview_url(std::string_view label, std::optional<std::string> url) {
    std::lock_guard lock(m_mutex);
    // Setting nullopt here makes later webview_url queries for this window fail.
    if (auto found = m_windows.find(label); found != m_windows.end()) found->second.url = std::move(url);
}

void FakeUiPort::set_focused(std::string_view label, bool focused) {
    std::lock_guard lock(m_mutex);
    if (auto found = m_windows.find(label); found != m_windows.end()) found->second.focused = focused;
}

void FakeUiPort::set_visible(std::string_view label, bool visible) {
    std::lock_guard lock(m_mutex);
    if (auto found = m_windows.find(label); found != m_windows.end()) found->second.visible = visible;
}

void FakeUiPort::fail(std::string kind) {
    std::lock_guard lock(m_mutex);
    // Kinds only accumulate: nothing in this class removes one, so a kind stays failing for the
    // fake's lifetime.
    m_failing.insert(std::move(kind));
}

void FakeUiPort::add_tray_icon(std::string id) {
    std::lock_guard lock(m_mutex);
    m_tray_icons.insert(std::move(id));
}

std::set<std::string> FakeUiPort::tray_icons() const {
    std::lock_guard lock(m_mutex);
    // Copies into a std::set with the default comparator, because the stored set uses the
    // transparent std::less<>.
    return {m_tray_icons.begin(), m_tray_icons.end()};
}

void FakeUiPort::set_tray_host(bool present) {
    std::lock_guard lock(m_mutex);
    m_tray_host = present;
}

void FakeUiPort::add_menu_item(std::string id, bool enabled) {
    std::lock_guard lock(m_mutex);
    m_menu_items[std::move(id)] = enabled;
}

std::optional<bool> FakeUiPort::menu_item_enabled(std::string_view id) const {
    std::lock_guard lock(m_mutex);
    auto found = m_menu_items.find(id);
    if (found == m_menu_items.end()) return std::nullopt;
    return found->second;
}

std::vector<std::string> FakeUiPort::log() const {
    std::lock_guard lock(m_mutex);
    return m_log;
}

// The match needs the space or ": " right after the kind, so log_of("exit") on "exit: 0" gives "0"
// but skips "exit-now: 1", and log_of("script") on "script main: f()" gives "main: f()".
std::vector<std::string> FakeUiPort::log_of(std::string_view kind) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> found;
    const std::string with_label = std::string(kind) + " ";
    const std::string without_label = std::string(kind) + ": ";
    for (const std::string& line : m_log) {
        if (line.starts_with(without_label)) {
            found.push_back(line.substr(without_label.size()));
        } else if (line.starts_with(with_label)) {
            found.push_back(line.substr(with_label.size()));
        }
    }
    return found;
}

void FakeUiPort::clear_log() {
    std::lock_guard lock(m_mutex);
    m_log.clear();
}

// Each task is popped under the lock but run after the lock is released. A task may therefore post
// further tasks, which this same call picks up, or call other fake methods without deadlocking on
// the non-recursive mutex.
int FakeUiPort::run_main_thread() {
    int ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(m_mutex);
            if (m_tasks.empty()) return ran;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
        ++ran;
    }
}

void FakeUiPort::drop_main_thread_tasks() {
    // The queue is swapped into a local so the dropped tasks and their captured state are
    // destroyed after the lock is released.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_tasks);
    }
}

std::size_t FakeUiPort::queued_tasks() const {
    std::lock_guard lock(m_mutex);
    return m_tasks.size();
}

std::vector<int> FakeUiPort::exit_requests() const {
    std::lock_guard lock(m_mutex);
    return m_exit_requests;
}

std::vector<int> FakeUiPort::immediate_exits() const {
    std::lock_guard lock(m_mutex);
    return m_immediate_exits;
}

// Builds "<kind>[ <label>][: <detail>]": record("script", "main", "f()") logs "script main: f()"
// and record("exit", "", "0") logs "exit: 0". The line is logged even when the request is about to
// fail.
bool FakeUiPort::record(std::string_view kind, std::string_view label, std::string_view detail) {
    std::string line(kind);
    if (!label.empty()) {
        line += ' ';
        line += label;
    }
    if (!detail.empty()) {
        line += ": ";
        line += detail;
    }
    m_log.push_back(std::move(line));
    return m_failing.contains(kind);
}

// Logging happens before the lookup, so failing requests and those for unknown labels still appear
// in the log. The change runs with the lock held and only when neither applies.
Result<void> FakeUiPort::window_request(std::string_view kind, std::string_view label,
                                        const std::function<void(Window&)>& change) {
    std::lock_guard lock(m_mutex);
    const bool failing = record(kind, label);
    auto found = m_windows.find(label);
    if (failing || found == m_windows.end()) return refused();
    change(found->second);
    return {};
}

// Not logged and not subject to fail().
bool FakeUiPort::has_window(std::string_view label) {
    std::lock_guard lock(m_mutex);
    return m_windows.contains(label);
}

Result<void> FakeUiPort::show_window(std::string_view label) {
    // Only sets visible; a minimized window stays minimized until unminimize_window.
    return window_request("show", label, [](Window& w) { w.visible = true; });
}

Result<void> FakeUiPort::unminimize_window(std::string_view label) {
    return window_request("unminimize", label, [](Window& w) { w.minimized = false; });
}

Result<void> FakeUiPort::focus_window(std::string_view label) {
    return window_request("focus", label, [](Window& w) { w.focused = true; });
}

Result<void> FakeUiPort::hide_window(std::string_view label) {
    // Hiding also drops focus, so a later is_window_focused reads false.
    return window_request("hide", label, [](Window& w) {
        w.visible = false;
        w.focused = false;
    });
}

Result<void> FakeUiPort::destroy_window(std::string_view label) {
    std::lock_guard lock(m_mutex);
    const bool failing = record("destroy", label);
    auto found = m_windows.find(label);
    if (failing || found == m_windows.end()) return refused();
    // Erasing the window makes every later request for this label refused until the test adds it
    // again.
    m_windows.erase(found);
    return {};
}

Result<bool> FakeUiPort::is_window_visible(std::string_view label) {
    std::lock_guard lock(m_mutex);
    auto found = m_windows.find(label);
    // Queries are not logged; only the "visible" kind or an unknown label makes them fail.
    if (m_failing.contains("visible") || found == m_windows.end()) return refused();
    return found->second.visible;
}

Result<bool> FakeUiPort::is_window_focused(std::string_view label) {
    std::lock_guard lock(m_mutex);
    auto found = m_windows.find(label);
    if (m_failing.contains("focused") || found == m_windows.end()) return refused();
    return found->second.focused;
}

Result<void> FakeUiPort::run_script(std::string_view label, std::string_view script) {
    std::lock_guard lock(m_mutex);
    // The script is only logged and nothing runs, so the window's state never changes here.
    if (record("script", label, script) || !m_windows.contains(label)) return refused();
    return {};
}

Result<void> FakeUiPort::load_url(std::string_view label, std::string_view url) {
    std::lock_guard lock(m_mutex);
    const bool failing = record("load", label, url);
    auto found = m_windows.find(label);
    if (failing || found == m_windows.end()) return refused();
    // Storing the address lets a later webview_url return it.
    found->second.url = std::string(url);
    return {};
}

Result<std::string> FakeUiPort::webview_url(std::string_view label) {
    std::lock_guard lock(m_mutex);
    auto found = m_windows.find(label);
    // No failure kind applies here: it fails only for an unknown label or a window without an
    // address.
    if (found == m_windows.end() || !found->second.url) return refused();
    return *found->second.url;
}

void FakeUiPort::set_menu_item_enabled(std::string_view id, bool enabled) {
    std::lock_guard lock(m_mutex);
    // The record result is dropped, so marking "menu" as failing changes nothing. Unknown ids are
    // logged but not added.
    record("menu", id, enabled ? "enabled" : "disabled");
    if (auto found = m_menu_items.find(id); found != m_menu_items.end()) found->second = enabled;
}

bool FakeUiPort::has_tray_icon(std::string_view id) {
    std::lock_guard lock(m_mutex);
    return m_tray_icons.contains(id);
}

Result<void> FakeUiPort::remove_tray_icon(std::string_view id) {
    std::lock_guard lock(m_mutex);
    // Logged as "remove-tray <id>"; the record result is dropped, so only a missing id makes it
    // fail.
    record("remove-tray", id);
    auto found = m_tray_icons.find(id);
    if (found == m_tray_icons.end()) return refused();
    m_tray_icons.erase(found);
    return {};
}

bool FakeUiPort::has_tray_host() {
    std::lock_guard lock(m_mutex);
    return m_tray_host;
}

// Not logged; only the "post" kind refuses. Accepted tasks wait for run_main_thread or
// drop_main_thread_tasks.
Result<void> FakeUiPort::post_to_main_thread(std::function<void()> task) {
    std::lock_guard lock(m_mutex);
    if (m_failing.contains("post")) return refused();
    m_tasks.push_back(std::move(task));
    return {};
}

Result<void> FakeUiPort::request_exit(int status) {
    std::lock_guard lock(m_mutex);
    // The status is kept in exit_requests only when the "exit" kind is not failing.
    if (record("exit", "", std::to_string(status))) return refused();
    m_exit_requests.push_back(status);
    return {};
}

// Cannot fail: the status is always logged and kept, and nothing actually stops.
void FakeUiPort::exit_now(int status) {
    std::lock_guard lock(m_mutex);
    record("exit-now", "", std::to_string(status));
    m_immediate_exits.push_back(status);
}

Result<void> FakeUiPort::open_with_system(std::string_view address) {
    std::lock_guard lock(m_mutex);
    // Only logs the address; nothing is opened.
    if (record("open", "", address)) return refused();
    return {};
}

}  // namespace zorla::testing
