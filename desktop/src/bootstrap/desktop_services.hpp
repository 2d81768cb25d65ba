#pragma once

// The service bootstrap as the shell's logic uses it: the start of the
// local services on the start-up thread and the tray's service actions on
// their action threads, behind the shell's `DesktopServices` port.

#include <memory>

#include "bootstrap/desktop_bootstrap.hpp"
#include "bootstrap/service_actions.hpp"
#include "core/ports.hpp"

namespace zorla::desktop::bootstrap {

class ShellDesktopServices final : public core::DesktopServices {
public:
    /// The dialog through `dialog`, the browser and sign-in through `hooks`.
    ShellDesktopServices(StartupDialogCommand dialog, ServiceActionHooks hooks)
        : m_dialog(std::move(dialog)), m_hooks(std::move(hooks)) {}

    Result<std::optional<std::string>> bootstrap_desktop_services(core::Shell& shell, const state::StateLayout& layout,
                                                                  const records::PartialZorlaConfig& overrides,
                                                                  const StartupStageObserver& on_stage) override;

    Result<std::string> run_desktop_service_action(core::Shell& shell, const state::StateLayout& layout,
                                                   const records::PartialZorlaConfig& overrides,
                                                   DesktopServiceAction action) override;

private:
    StartupDialogCommand m_dialog;
    ServiceActionHooks m_hooks;
};

/// The shell's own: the dialog of its program's helper mode, `xdg-open`
/// and the browser device flow.
std::shared_ptr<core::DesktopServices> shell_desktop_services();

}  // namespace zorla::desktop::bootstrap
