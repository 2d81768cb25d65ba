/*
 * Takes the desktop shell from the service bootstrap to a loaded web UI, and runs the tray
 * program's timed refresh. run_startup_thread passes each bootstrap stage to the loading page. It
 * ends the application with status 1 on failure or 0 when no address comes back. Otherwise it
 * waits for the loading page, publishes bridge_url, takes any pending route once and loads the
 * resulting address. on_loading_page_shown, called on the main thread, sets the flag that
 * wait_for_loading_page polls. The tray program skips the bootstrap and loops in
 * refresh_tray_program instead of running the ownership watcher.
 */
#include "desktop/core/startup.hpp"

#include "desktop/core/messages.hpp"
#include "desktop/core/navigation.hpp"
#include "desktop/core/ownership_watcher.hpp"
#include "platform/standard_error.hpp"
#include "util/url.hpp"

namespace zorla::desktop::core {

namespace {

void tell_loading_page(Shell& shell, bootstrap::StartupStage stage) {
    // Without a main window there is no page to tell. The stage is also kept in startup_stage, so
    // on_loading_page_shown can repeat a blocked stage the page missed.
    if (!shell.ui().has_window(k_main_window)) return;
    best_effort(shell.ui().run_script(k_main_window, startup_stage_script(stage)));
}

/// Waits until the loading page has been on screen, the time is up, `main`
/// is not shown (nothing would be painted) or the shell stops.
void wait_for_loading_page(Shell& shell) {
    constexpr std::chrono::milliseconds k_step{25};
    Timer& timer = shell.timer();
    const auto deadline = timer.now() + k_loading_page_wait;
    // The loop polls every 25 ms. With the 10 s limit, that is at most about 400 sleeps.
    while (!shell.loading_page_shown.load() && !shell.stop_requested() && timer.now() < deadline) {
        auto visible = shell.ui().is_window_visible(k_main_window);
        // A hidden main window, or a failed visibility query, ends the wait at once, because
        // nothing would be painted to set the flag.
        if (!visible.ok() || !*visible) return;
        timer.sleep_for(k_step);
    }
}

void end_application(Shell& shell, int status) {
    // An orderly exit request is tried first. exit_now, with the same status, is used only when
    // that request fails.
    if (auto requested = shell.ui().request_exit(status); !requested.ok()) shell.ui().exit_now(status);
}

/// Loads the start address into `main` and decides the focus: a visible
/// quick-chat window keeps it; else a visible `main` gets it.
void open_web_ui(Shell& shell, const std::string& start) {
    UiPort& ui = shell.ui();
    if (!ui.has_window(k_main_window)) return;
    // An address that does not parse is not loaded, but focus is still decided below. When it does
    // parse, the window gets the re-serialized URL.
    if (auto url = util::parse_url(start); url.ok()) best_effort(ui.load_url(k_main_window, util::serialize_url(*url)));
    if (ui.has_window(k_quick_chat_window)) {
        auto visible = ui.is_window_visible(k_quick_chat_window);
        // A visible quick-chat window keeps the focus, so main is not focused even if it is
        // visible.
        if (visible.ok() && *visible) return;
    }
    auto visible = ui.is_window_visible(k_main_window);
    if (visible.ok() && *visible) best_effort(ui.focus_window(k_main_window));
}

}  // namespace

std::string startup_address(std::string_view address, const std::optional<std::string>& pending_route) {
    const std::string plain(address);
    if (!pending_route) return plain;
    const std::string& route = *pending_route;
    if (address.find_first_of("?#") != std::string_view::npos) return plain;
    if (!route.starts_with("/marketplace/agents/") && !route.starts_with("/marketplace/teams/")) return plain;
    const std::size_t separator = address.find("://");
    if (separator == std::string_view::npos) return plain;
    const std::string_view scheme = address.substr(0, separator);
    if (scheme != "http" && scheme != "https") return plain;
    std::string_view authority = address.substr(separator + 3);
    const std::size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
        // The slash must be the authority's last byte. "host/" becomes "host", while "host/app"
        // keeps the plain address.
        if (slash + 1 != authority.size()) return plain;
        authority.remove_suffix(1);
    }
    if (authority.empty()) return plain;
    std::string start(scheme);
    start += "://";
    start += authority;
    start += route;
    return start;
}

std::string startup_stage_script(bootstrap::StartupStage stage) {
    // Every stage other than blocked is reported as "starting".
    const std::string_view name = stage == bootstrap::StartupStage::blocked ? "blocked" : "starting";
    return "window.dispatchEvent(new CustomEvent('zorla:startup', { detail: { stage: '" + std::string(name) +
           "' } }))";
}

void run_startup_thread(const ShellRef& shell) {
    const state::StateLayout layout = shell->layout();
    const records::PartialZorlaConfig overrides{};
    // The lambda captures shell by reference and is used only during the bootstrap call below.
    const auto on_stage = [&shell](bootstrap::StartupStage stage) {
        shell->startup_stage.set(stage);
        tell_loading_page(*shell, stage);
    };
    auto outcome = shell->services().bootstrap_desktop_services(*shell, layout, overrides, on_stage);
    if (!outcome.ok()) {
        platform::write_error_line(std::string(messages::k_bootstrap_failed) + outcome.error().to_string());
        end_application(*shell, 1);
        return;
    }
    // A successful outcome that carries no address ends the application with status 0, not 1.
    if (!outcome->has_value()) {
        end_application(*shell, 0);
        return;
    }
    const std::string& address = **outcome;
    // Deep links arriving meanwhile are still held as the pending route.
    wait_for_loading_page(*shell);
    shell->bridge_url.set(address);
    // Exchanging the pending route for nullopt clears it, so it shapes this start address only
    // once.
    const std::string start = shell->pending_start_route.with([&](std::optional<std::string>& pending) {
        std::optional<std::string> route = std::exchange(pending, std::nullopt);
        return startup_address(address, route);
    });
    open_web_ui(*shell, start);
    start_tray_refreshes(shell);
}

void on_loading_page_shown(Shell& shell) {
    // The flag is stored before the stage is read, which lets the waiting start-up thread go on.
    shell.loading_page_shown.store(true);
    // A stage told before the page had loaded went nowhere.
    const bootstrap::StartupStage stage = shell.startup_stage.get();
    // Only a blocked stage is repeated. A missed "starting" is not sent again.
    if (stage == bootstrap::StartupStage::blocked) tell_loading_page(shell, stage);
}

void start_tray_refreshes(const ShellRef& shell) {
    spawn_tray_refresh(shell, UsageRefresh::yes);
    // The lambda captures its own copy of shell, so the watcher thread does not depend on the
    // caller's reference.
    if (!shell->threads().start([shell] { run_ownership_watcher_thread(shell); })) {
        // The shell keeps running without the watcher.
        platform::write_error_line("failed to spawn thread");
    }
}

void start_tray_program(const ShellRef& shell, std::string web_ui_address) {
    shell->bridge_url.set(std::move(web_ui_address));
    spawn_tray_refresh(shell, UsageRefresh::yes);
    if (!shell->threads().start([shell] { refresh_tray_program(shell); })) {
        platform::write_error_line("failed to spawn thread");
    }
}

void refresh_tray_program(const ShellRef& shell) {
    // The header gives tray refreshes every 5 s and usage every 300 s, so this is 60, and every
    // 60th refresh includes usage.
    const std::uint32_t usage_every = k_usage_refresh_checks / k_tray_refresh_checks;
    // The counter starts at 1, so the loop's first usage refresh is the 60th one.
    // start_tray_program has already requested the initial usage refresh.
    for (std::uint32_t refreshes = 1; !shell->stop_requested(); ++refreshes) {
        shell->timer().sleep_for(k_ownership_check_interval * k_tray_refresh_checks);
        // Stop is checked again after the sleep, so no refresh starts once stop has been
        // requested.
        if (shell->stop_requested()) return;
        refresh_tray_here(shell, refreshes % usage_every == 0 ? UsageRefresh::yes : UsageRefresh::no);
    }
}

void start_startup_thread(const ShellRef& shell) {
    // Unlike the watcher in start_tray_refreshes, a start-up thread that cannot start is fatal.
    if (!shell->threads().start([shell] { run_startup_thread(shell); })) fail_to_spawn_thread();
}

}  // namespace zorla::desktop::core
