/*
 * Moves the main window's single-page web UI by running scripts in it, brings that window forward,
 * and starts tray status refreshes. Most entry points first try open_web_ui_in_browser, which acts
 * only when the shell serves the web UI in a browser and no main window exists. Otherwise they
 * drive main through UiPort, and each step's failure is dropped by best_effort. While a system
 * reset is pending for the current context, navigation and menu actions only show main. Tray
 * refreshes are serialised by the atomic tray_refresh_running flag, which every refresh path
 * clears when it ends.
 */
#include "desktop/core/navigation.hpp"

#include <exception>

#include "desktop/bootstrap/ui_addresses.hpp"
#include "desktop/core/context_guards.hpp"
#include "desktop/core/messages.hpp"
#include "json/writer.hpp"
#include "platform/standard_error.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorla::desktop::core {

namespace {

/// `text` as a JSON string literal, or `fallback` (already a literal) when
/// it is not text that can be written.
std::string json_string_or(std::string_view text, std::string_view fallback) {
    // Text that is not valid UTF-8 cannot be escaped into a JSON string, so the caller's
    // ready-quoted fallback is used instead.
    if (!util::is_valid_utf8(text)) return std::string(fallback);
    std::string out;
    // The escaped text is spliced into the script without added quotes, just like the
    // already-quoted fallbacks "\"/\"" and "\"\"".
    json::append_escaped(out, text);
    return out;
}

}  // namespace

std::string route_script(std::string_view route) {
    // For "/settings" this yields history.pushState({}, '', "/settings"); window.dispatchEvent(new
    // PopStateEvent('popstate'));. pushState fires no popstate by itself, so the explicit event is
    // what makes the page's router react.
    return "history.pushState({}, '', " + json_string_or(route, "\"/\"") +
           "); window.dispatchEvent(new PopStateEvent('popstate'));";
}

std::string menu_action_script(std::string_view action) {
    return "window.dispatchEvent(new CustomEvent('varnholt-zorla:menu', { detail: { action: " +
           json_string_or(action, "\"\"") + " } }))";
}

bool open_web_ui_in_browser(Shell& shell, std::string_view route) {
    // Returns false both in the desktop shell and whenever a main window exists, letting callers
    // continue with the window.
    if (!shell.web_ui_in_browser() || shell.ui().has_window(k_main_window)) return false;
    const std::optional<std::string> bridge = shell.bridge_url.get();
    // Starts out as the "still starting" error so that an unknown address is reported through the
    // same error line as a failed open.
    Result<void> opened = Error::message(std::string(messages::k_still_starting));
    // An empty route opens the address itself; otherwise "/inbox" is joined to it as a path.
    if (bridge) opened = shell.open_in_browser(route.empty() ? *bridge : bootstrap::join_url_path(*bridge, route));
    if (!opened.ok()) {
        platform::write_error_line(std::string(messages::k_web_ui_open_failed) + opened.error().to_string());
    }
    // True even after a failed open, so callers do not fall back to a window that does not exist.
    return true;
}

void show_main_window(Shell& shell) {
    if (open_web_ui_in_browser(shell, "")) return;
    UiPort& ui = shell.ui();
    // Without a main window there is nothing to show, so the window steps are skipped.
    if (!ui.has_window(k_main_window)) return;
    best_effort(ui.show_window(k_main_window));
    best_effort(ui.unminimize_window(k_main_window));
    best_effort(ui.focus_window(k_main_window));
}

void navigate_main_window(Shell& shell, std::string_view route) {
    // During a pending reset the page must not move away from the confirmation; main is only
    // shown.
    if (reset_pending_for_current_context(shell)) {
        show_main_window(shell);
        return;
    }
    if (open_web_ui_in_browser(shell, route)) return;
    UiPort& ui = shell.ui();
    if (!ui.has_window(k_main_window)) return;
    // Without a web UI address, no route is pushed and main is only shown.
    if (!shell.bridge_url.get()) {
        show_main_window(shell);
        return;
    }
    // The route script runs before the window is shown, so it appears already on the new page.
    best_effort(ui.run_script(k_main_window, route_script(route)));
    show_main_window(shell);
}

void dispatch_menu_action(Shell& shell, std::string_view action) {
    if (reset_pending_for_current_context(shell)) {
        show_main_window(shell);
        return;
    }
    // Exact match only. This comes before the browser check, so "about" opens the information
    // window in the tray program too.
    if (action == "about") {
        if (auto opened = shell.tray().open_information_window(shell, InformationSection::about); !opened.ok()) {
            platform::write_error_line(std::string(messages::k_about_window_failed) + opened.error().to_string());
        }
        return;
    }
    // The page in the browser cannot be handed an action: the web UI's
    // start page is where the user takes it up.
    if (open_web_ui_in_browser(shell, "")) return;
    UiPort& ui = shell.ui();
    if (!ui.has_window(k_main_window)) return;
    // Unlike show_main_window, a minimised window is not restored here.
    best_effort(ui.show_window(k_main_window));
    best_effort(ui.focus_window(k_main_window));
    best_effort(ui.run_script(k_main_window, menu_action_script(action)));
}

void show_main_window_with_menu_action(Shell& shell, std::string_view action) {
    // In the browser, the web UI is opened once and dispatch_menu_action is not reached, so there
    // is no second open.
    if (open_web_ui_in_browser(shell, "")) return;
    show_main_window(shell);
    dispatch_menu_action(shell, action);
}

void open_route_in_main_window(Shell& shell, std::string route) {
    if (shell.bridge_url.get()) {
        navigate_main_window(shell, route);
        return;
    }
    // Replaces any earlier pending route; only the most recent request survives until the address
    // is known.
    shell.pending_start_route.set(std::move(route));
    show_main_window(shell);
}

namespace {

/// One tray status poll, for a caller that set `tray_refresh_running`;
/// clears it on every path.
void run_tray_refresh(const ShellRef& shell) {
    // A guard object clears the running flag in its destructor, so the flag drops even when the
    // poll throws.
    struct ClearRunning {
        Shell& shell;
        ~ClearRunning() { shell.tray_refresh_running.store(false); }
    } clear{*shell};
    try {
        shell->tray().poll_tray_status(shell);
    } catch (...) {
        platform::write_error_line("tray refresh failed: " + describe_exception(std::current_exception()));
    }
}

}  // namespace

void spawn_tray_refresh(const ShellRef& shell, UsageRefresh usage) {
    // Set before the running check, so a refresh already in progress can still pick up the usage
    // request.
    if (usage == UsageRefresh::yes) shell->usage_refresh_requested.store(true);
    // exchange returns the previous value: true means another refresh owns the flag, and this call
    // does nothing more.
    if (shell->tray_refresh_running.exchange(true)) return;
    if (!shell->threads().start([shell] { run_tray_refresh(shell); })) {
        // The flag is released before the fatal exit, leaving it consistent with no refresh
        // running.
        shell->tray_refresh_running.store(false);
        fail_to_spawn_thread();
    }
}

void refresh_tray_here(const ShellRef& shell, UsageRefresh usage) {
    if (usage == UsageRefresh::yes) shell->usage_refresh_requested.store(true);
    if (shell->tray_refresh_running.exchange(true)) return;
    // Runs inline. The flag still serialises this call with any spawned refresh.
    run_tray_refresh(shell);
}

}  // namespace zorla::desktop::core
