/*
 * Adapts the shell's `DesktopServices` port to the bootstrap functions, and neither method uses
 * the `Shell` argument. Start-up builds a `ProcessBootstrapHost` from the stored dialog command
 * and the caller's stage observer on each call. Service actions pass the stored hooks along
 * unchanged.
 */
#include "bootstrap/desktop_services.hpp"

namespace zorla::desktop::bootstrap {

Result<std::optional<std::string>> ShellDesktopServices::bootstrap_desktop_services(
    core::Shell&, const state::StateLayout& layout, const records::PartialZorlaConfig& overrides,
    const StartupStageObserver& on_stage) {
    ProcessBootstrapHost host(m_dialog, on_stage);
    return bootstrap::bootstrap_desktop_services(layout, overrides, host);
}

Result<std::string> ShellDesktopServices::run_desktop_service_action(core::Shell&, const state::StateLayout& layout,
                                                                     const records::PartialZorlaConfig& overrides,
                                                                     DesktopServiceAction action) {
    return bootstrap::run_desktop_service_action(layout, overrides, action, m_hooks);
}

// Builds the instance that `desktop_services.hpp` describes as the shell's own, with the
// helper-mode dialog command and the system action hooks.
std::shared_ptr<core::DesktopServices> shell_desktop_services() {
    return std::make_shared<ShellDesktopServices>(own_startup_dialog_command(), system_service_action_hooks());
}

}  // namespace zorla::desktop::bootstrap
