/*
 * Runs the tray's service actions and the quit path on threads of their own, reporting results on
 * standard output and standard error rather than in a window. Each thread holds a `ShellRef` copy,
 * which keeps the shell alive. The layout and action name are moved into the thread, so nothing
 * refers to the caller's stack. A thread that cannot start ends the process through
 * `fail_to_spawn_thread`.
 */
#include "desktop/core/service_actions.hpp"

#include "desktop/core/messages.hpp"
#include "desktop/core/navigation.hpp"
#include "platform/standard_error.hpp"

namespace zorla::desktop::core {

void run_service_action_thread(const ShellRef& shell, const state::StateLayout& layout, const std::string& action_name,
                               bootstrap::DesktopServiceAction action) {
    // Empty overrides: the action runs on the stored configuration alone.
    auto outcome = shell->services().run_desktop_service_action(*shell, layout, records::PartialZorlaConfig{}, action);
    if (outcome.ok()) {
        platform::write_output_line(*outcome);
    } else {
        platform::write_error_line(action_name + std::string(messages::k_action_failed) + outcome.error().to_string());
    }
    // Decided by the name string, not by the `action` value, so the reload and usage refresh
    // follow whatever name the caller passed.
    const bool account_changed = action_name == "login" || action_name == "logout";
    if (account_changed && shell->ui().has_window(k_main_window)) {
        // The reload runs whether the action succeeded or failed, and a failed script is ignored.
        best_effort(shell->ui().run_script(k_main_window, k_reload_script));
    }
    spawn_tray_refresh(shell, account_changed ? UsageRefresh::yes : UsageRefresh::no);
}

void run_blocking_service_action(const ShellRef& shell, const state::StateLayout& layout) {
    // The application ends whatever the stop achieved; only a failure is
    // worth a line, as the services then outlive the program.
    const auto stopped = shell->services().run_desktop_service_action(*shell, layout, records::PartialZorlaConfig{},
                                                                      bootstrap::DesktopServiceAction::stop);
    if (!stopped.ok()) {
        platform::write_error_line(std::string(messages::k_quit_left_services_running) + stopped.error().to_string());
    }
    // `request_exit` leaves the exit to the UI loop. When that request fails, `exit_now` ends the
    // process at once with the same status 0.
    if (auto requested = shell->ui().request_exit(0); !requested.ok()) shell->ui().exit_now(0);
}

void start_service_action_thread(const ShellRef& shell, state::StateLayout layout, std::string action_name,
                                 bootstrap::DesktopServiceAction action) {
    const bool started = shell->threads().start(
        [shell, layout = std::move(layout), action_name = std::move(action_name), action] {
            run_service_action_thread(shell, layout, action_name, action);
        });
    if (!started) fail_to_spawn_thread();
}

void start_quit_thread(const ShellRef& shell, state::StateLayout layout) {
    if (!shell->threads().start([shell, layout = std::move(layout)] { run_blocking_service_action(shell, layout); })) {
        fail_to_spawn_thread();
    }
}

}  // namespace zorla::desktop::core
