/*
 * Adapts the shell's `DesktopServices` port to the bootstrap functions. Service start-up runs
 * through a process bootstrap host made from the stored dialog command and the caller's stage
 * observer, and tray service actions run with the stored hooks. Neither method uses its `Shell`
 * argument.
 */
#include "desktop/gtk/desktop_services.hpp"

namespace zorla::desktop::gtk {

Result<std::optional<std::string>> ShellDesktopServices::bootstrap_desktop_services(
    core::Shell&, const state::StateLayout& layout, const records::PartialZorlaConfig& overrides,
    const bootstrap::StartupStageObserver& on_stage) {
    // The host is built anew for each call and goes out of scope once the bootstrap returns.
    bootstrap::ProcessBootstrapHost host(m_dialog, on_stage);
    return bootstrap::bootstrap_desktop_services(layout, overrides, host);
}

Result<std::string> ShellDesktopServices::run_desktop_service_action(core::Shell&, const state::StateLayout& layout,
                                                                     const records::PartialZorlaConfig& overrides,
                                                                     bootstrap::DesktopServiceAction action) {
    return bootstrap::run_desktop_service_action(layout, overrides, action, m_hooks);
}

std::shared_ptr<core::DesktopServices> shell_desktop_services() {
    return std::make_shared<ShellDesktopServices>(bootstrap::own_startup_dialog_command(),
                                                  bootstrap::system_service_action_hooks());
}

}  // namespace zorla::desktop::gtk
