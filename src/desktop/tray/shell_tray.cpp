/*
 * Implements core::TrayServices by forwarding each call to the tray's free functions. The
 * neighbours passed to the constructor are held in one shared, immutable object.
 */
#include "desktop/tray/shell_tray.hpp"

#include <utility>

#include "desktop/tray/about_window.hpp"
#include "desktop/tray/status_poll.hpp"
#include "desktop/tray/tray_actions.hpp"

namespace zorla::desktop::tray {

ShellTray::ShellTray(TrayNeighbours neighbours)
    : m_neighbours(std::make_shared<const TrayNeighbours>(std::move(neighbours))) {}

void ShellTray::poll_tray_status(const std::shared_ptr<core::Shell>& shell) {
    tray::poll_tray_status(shell, m_neighbours);
}

void ShellTray::show_empty_tray(core::Shell& shell) { tray::show_empty_tray(shell, *m_neighbours); }

Result<void> ShellTray::open_information_window(core::Shell& shell, core::InformationSection section) {
    return open_about_window(shell, *m_neighbours->ui, section);
}

void ShellTray::on_menu_event(const core::ShellRef& shell, std::string_view id) {
    on_tray_menu_event(shell, id, *m_neighbours);
}

}  // namespace zorla::desktop::tray
