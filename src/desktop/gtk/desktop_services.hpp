#pragma once

// The service bootstrap as the shell's logic uses it: the start of the
// local services on the start-up thread and the tray's service actions on
// their action threads, behind the shell's `DesktopServices` port.

#include <memory>

#include "desktop/bootstrap/desktop_bootstrap.hpp"
#include "desktop/bootstrap/service_actions.hpp"
#include "desktop/core/ports.hpp"

namespace zorla::desktop::gtk {

class ShellDesktopServices final : public core::DesktopServices {
public:
    /// The dialog through `dialog`, the browser and sign-in through `hooks`.
    ShellDesktopServices(bootstrap::StartupDialogCommand dialog, bootstrap::ServiceActionHooks hooks)
        : m_dialog(std::move(dialog)), m_hooks(std::move(hooks)) {}

    Result<std::optional<std::string>> bootstrap_desktop_services(
        core::Shell& shell, const state::StateLayout& layout, const records::PartialZorlaConfig& overrides,
        const bootstrap::StartupStageObserver& on_stage) override;

    Result<std::string> run_desktop_service_action(core::Shell& shell, const state::StateLayout& layout,
                                                   const records::PartialZorlaConfig& overrides,
                                                   bootstrap::DesktopServiceAction action) override;

private:
    bootstrap::StartupDialogCommand m_dialog;
    bootstrap::ServiceActionHooks m_hooks;
};

/// The shell's own: the dialog of its program's helper mode, `xdg-open`
/// and the browser device flow.
std::shared_ptr<core::DesktopServices> shell_desktop_services();

}  // namespace zorla::desktop::gtk
