#pragma once

// The tray as the shell's core sees it (`core::TrayServices`): the status
// poll, the empty tray of a context reset and the information window; and
// the click handler that the program registers on the tray icon.

#include <memory>
#include <string_view>

#include "desktop/core/ports.hpp"
#include "desktop/core/shell.hpp"
#include "desktop/tray/tray_ports.hpp"

namespace zorla::desktop::tray {

class ShellTray final : public core::TrayServices {
public:
    /// `neighbours.ui` must be set; `mission_control_url` should be (without
    /// it the report and feedback items open "/mission-control" with their
    /// query pair).
    explicit ShellTray(TrayNeighbours neighbours);

    void poll_tray_status(const std::shared_ptr<core::Shell>& shell) override;
    void show_empty_tray(core::Shell& shell) override;
    Result<void> open_information_window(core::Shell& shell, core::InformationSection section) override;

    /// The tray icon's menu handler: a click on the item `id`. Main thread.
    void on_menu_event(const core::ShellRef& shell, std::string_view id);

    const TrayNeighbours& neighbours() const { return *m_neighbours; }

private:
    std::shared_ptr<const TrayNeighbours> m_neighbours;
};

}  // namespace zorla::desktop::tray
