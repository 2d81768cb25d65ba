#pragma once

// The tray on the main thread: the update that each status poll posts
// (render the menu from the poll's summary, re-apply the quick-chat
// preferences, give the icon its new menu) and the handler of every click
// on a tray item, which turns the item's id into an action of the shell.
// Nothing here waits on a service: service actions and quitting run on
// threads of their own.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/bootstrap/service_action.hpp"
#include "desktop/core/shell.hpp"
#include "state/layout.hpp"
#include "desktop/tray/status_poll.hpp"
#include "desktop/tray/tray_ports.hpp"

namespace zorla::desktop::tray {

/// The maker's pricing page, opened by the plan items.
inline constexpr std::string_view k_pricing_page = "https://varnholt.com/pricing";

/// Renders the poll's summary and gives the tray icon the new menu, unless
/// the poll's context is no longer current (then nothing happens). The
/// quick-chat preferences are re-applied whenever it renders; a menu the
/// toolkit refuses is reported as "tray menu update failed: <error>" and
/// the icon keeps its previous menu. Main thread.
void apply_tray_update(core::Shell& shell, const TrayNeighbours& neighbours, const TrayUpdate& update);

/// Renders the tray for no status and no context and gives it to the tray
/// icon; failures are dropped. Main thread.
void show_empty_tray(core::Shell& shell, const TrayNeighbours& neighbours);

/// What a click on a tray item does.
enum class TrayClickKind {
    nothing,
    show_main_window,
    /// `navigate_main_window` to `argument`.
    navigate,
    /// The information window at "about".
    about,
    /// `dispatch_menu_action` with `argument`.
    menu_action,
    /// A tray refresh with a usage refresh.
    refresh,
    /// Show the main window, then the menu action "new-agent".
    add_member,
    /// The web UI route with the query pair `feedback` = `argument`.
    feedback,
    pricing_page,
    logs_folder,
    /// A service action thread running `action`.
    service_action,
    quit,
    /// The chat of a member: `argument` is the id after "needs:" or
    /// "member:" (generation, ":", member id).
    member_route,
};

struct TrayClick {
    TrayClickKind kind = TrayClickKind::nothing;
    std::string argument;
    bootstrap::DesktopServiceAction action = bootstrap::DesktopServiceAction::open;

    friend bool operator==(const TrayClick&, const TrayClick&) = default;
};

/// The click table: the first row that matches `id` byte for byte (or by
/// its prefix, for "usage-window:", "needs:" and "member:") decides; any
/// other id does nothing.
TrayClick tray_click_for(std::string_view id);

/// The route of a member item: `rest` split at its first ":" into the
/// generation the menu was built for and a member id; "/conversations/new?member="
/// + the id when that generation is the current context's and the id is a
/// valid member id; nothing otherwise (no ":", no context, another
/// generation, an invalid id).
std::optional<std::string> member_route(const state::StateLayout& layout, std::string_view rest);

/// The handler of every click on the tray menu, with the clicked item's
/// id. While a system reset is pending for the current context it only
/// shows the main window. Main thread.
void on_tray_menu_event(const core::ShellRef& shell, std::string_view id, const TrayNeighbours& neighbours);

}  // namespace zorla::desktop::tray
