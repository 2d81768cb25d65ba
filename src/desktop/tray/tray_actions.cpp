/*
 * Handles the tray on the main thread. `apply_tray_update` takes what a status poll posted, drops
 * it when the poll's context is no longer current, renders the summary and hands the menu to the
 * icon through `attach_menu`; `show_empty_tray` does the same for no summary and stays silent on
 * failure. A click arrives at `on_tray_menu_event` with the item id, `tray_click_for` maps the id
 * to a `TrayClick` through a fixed table and three prefixes, and a switch turns that into a shell
 * action. Member items carry the menu's generation, which `member_route` checks against the
 * current context before navigating.
 */
#include "desktop/tray/tray_actions.hpp"

#include <array>
#include <utility>

#include "cli/launch.hpp"
#include "desktop/core/bridge_routes.hpp"
#include "desktop/core/context_guards.hpp"
#include "desktop/core/messages.hpp"
#include "desktop/core/navigation.hpp"
#include "desktop/core/quick_chat.hpp"
#include "desktop/core/service_actions.hpp"
#include "platform/standard_error.hpp"
#include "state/ownership.hpp"
#include "desktop/tray/about_window.hpp"
#include "desktop/tray/rendering.hpp"

namespace zorla::desktop::tray {

namespace {

using bootstrap::DesktopServiceAction;

// One row of the click table: an item id matched byte for byte and the click it yields.
struct ClickRow {
    std::string_view id;
    TrayClick click;
};

// The service action is left at its default, so only `service` rows carry a meaningful action.
TrayClick click(TrayClickKind kind, std::string argument = {}) { return TrayClick{kind, std::move(argument), {}}; }

TrayClick service(DesktopServiceAction action) { return TrayClick{TrayClickKind::service_action, {}, action}; }

// Built once on first use. The lookup takes the first matching row, so ids must stay unique. Two
// ids, "manage-plan" and "upgrade-plan", share the pricing-page click on purpose.
const std::array<ClickRow, 20>& click_rows() {
    static const std::array<ClickRow, 20> rows{{
        {"open", click(TrayClickKind::show_main_window)},
        {"settings", click(TrayClickKind::navigate, "/settings")},
        {"needs-you", click(TrayClickKind::navigate, "/work")},
        {"usage-settings", click(TrayClickKind::navigate, "/settings/quick-chat")},
        {"about", click(TrayClickKind::about)},
        {"update", click(TrayClickKind::menu_action, "check-upgrades")},
        {"refresh", click(TrayClickKind::refresh)},
        {"add-member", click(TrayClickKind::add_member)},
        {"report-bug", click(TrayClickKind::feedback, "bug")},
        {"give-feedback", click(TrayClickKind::feedback, "feedback")},
        {"manage-plan", click(TrayClickKind::pricing_page)},
        {"upgrade-plan", click(TrayClickKind::pricing_page)},
        {"logs", click(TrayClickKind::logs_folder)},
        {"login", service(DesktopServiceAction::login)},
        {"logout", service(DesktopServiceAction::logout)},
        {"start", service(DesktopServiceAction::start)},
        {"stop", service(DesktopServiceAction::stop)},
        {"restart", service(DesktopServiceAction::restart)},
        {"launch-at-login", service(DesktopServiceAction::launch_at_login)},
        {"quit", click(TrayClickKind::quit)},
    }};
    return rows;
}

// Does nothing while the shell has no tray icon. `report` selects whether a refused menu is
// written to standard error; either way the icon keeps its previous menu.
void attach_menu(core::Shell& shell, const TrayNeighbours& neighbours, const std::vector<TrayMenuNode>& menu,
                 bool report) {
    shell.tray_icon.with([&](const std::optional<std::string>& icon) {
        if (!icon) return;
        auto attached = neighbours.ui->set_tray_menu(*icon, menu);
        if (!attached.ok() && report) {
            platform::write_error_line("tray menu update failed: " + attached.error().to_string());
        }
    });
}

}  // namespace

void apply_tray_update(core::Shell& shell, const TrayNeighbours& neighbours, const TrayUpdate& update) {
    // A poll may finish after the context changed. Its summary and generation would then describe
    // another data set, and member items built from them would fail `member_route`.
    if (!core::context_still_current(shell.layout(), update.context)) return;
    const RenderedTray rendered =
        refresh_tray(shell, update.summary, update.generation, unix_seconds(neighbours.system_now()));
    // The tray program has neither a quick-chat window nor a menu bar for
    // the preferences to change.
    if (!shell.web_ui_in_browser()) core::apply_quick_chat_preferences(shell, update.context);
    attach_menu(shell, neighbours, rendered.menu, true);
}

void show_empty_tray(core::Shell& shell, const TrayNeighbours& neighbours) {
    const RenderedTray rendered =
        refresh_tray(shell, TraySummary{}, std::nullopt, unix_seconds(neighbours.system_now()));
    // Errors are not reported here, unlike in `apply_tray_update`.
    attach_menu(shell, neighbours, rendered.menu, false);
}

TrayClick tray_click_for(std::string_view id) {
    for (const ClickRow& row : click_rows())
        if (row.id == id) return row.click;
    // Usage-window items carry a suffix, but every one opens the same settings page.
    if (id.starts_with("usage-window:")) return click(TrayClickKind::navigate, "/settings/quick-chat");
    for (const std::string_view prefix : {std::string_view("needs:"), std::string_view("member:")}) {
        // Only the prefix is stripped. Example: "member:g7:abc" yields a member route with
        // argument "g7:abc", which `member_route` splits later.
        if (id.starts_with(prefix)) return click(TrayClickKind::member_route, std::string(id.substr(prefix.size())));
    }
    return {};
}

std::optional<std::string> member_route(const state::StateLayout& layout, std::string_view rest) {
    // The split is at the first colon, so any further colons stay in the member id and are left to
    // `is_valid_member_id`.
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view generation = rest.substr(0, colon);
    const std::string_view member_id = rest.substr(colon + 1);
    auto context = state::resolve_ownership_context(layout);
    // Both a failed resolution and the absence of a context reject the item. So does a menu built
    // for an older generation, whose member may no longer belong to the current data set.
    if (!context.ok() || !context->has_value() || (*context)->generation != generation) return std::nullopt;
    if (!core::is_valid_member_id(member_id)) return std::nullopt;
    return "/conversations/new?member=" + std::string(member_id);
}

void on_tray_menu_event(const core::ShellRef& shell, std::string_view id, const TrayNeighbours& neighbours) {
    // During a pending reset every item, including quit and service actions, only brings up the
    // main window.
    if (core::reset_pending_for_current_context(*shell)) {
        core::show_main_window(*shell);
        return;
    }
    const state::StateLayout& layout = shell->layout();
    const TrayClick action = tray_click_for(id);
    switch (action.kind) {
    case TrayClickKind::nothing: return;
    case TrayClickKind::show_main_window: core::show_main_window(*shell); return;
    case TrayClickKind::navigate: core::navigate_main_window(*shell, action.argument); return;
    case TrayClickKind::about:
        if (auto opened = open_about_window(*shell, *neighbours.ui, core::InformationSection::about); !opened.ok()) {
            platform::write_error_line(std::string(core::messages::k_about_window_failed) +
                                       opened.error().to_string());
        }
        return;
    case TrayClickKind::menu_action: core::dispatch_menu_action(*shell, action.argument); return;
    case TrayClickKind::refresh: core::spawn_tray_refresh(shell, core::UsageRefresh::yes); return;
    case TrayClickKind::add_member: core::show_main_window_with_menu_action(*shell, "new-agent"); return;
    case TrayClickKind::feedback: {
        // The neighbour may provide no URL builder; the fallback then builds, for example,
        // "/mission-control?feedback=bug".
        const std::string route = neighbours.mission_control_url
                                      ? neighbours.mission_control_url(layout, "feedback", action.argument)
                                      : "/mission-control?feedback=" + action.argument;
        core::navigate_main_window(*shell, route);
        return;
    }
    case TrayClickKind::pricing_page: core::best_effort(shell->ui().open_with_system(k_pricing_page)); return;
    case TrayClickKind::logs_folder:
        // The file manager gets the folder itself, as the start-up dialog's
        // Ignore opens it: the toolkit's opener takes addresses only.
        if (auto opened = cli::open_folder_in_file_manager(layout.root); !opened.ok()) {
            platform::write_error_line(std::string(core::messages::k_logs_folder_failed) +
                                       opened.error().to_string());
        }
        return;
    case TrayClickKind::service_action:
        // The raw item id is passed along with the action, and the work runs on its own thread so
        // the main thread does not wait on the service.
        core::start_service_action_thread(shell, layout, std::string(id), action.action);
        return;
    case TrayClickKind::quit: core::start_quit_thread(shell, layout); return;
    case TrayClickKind::member_route:
        if (auto route = member_route(layout, action.argument)) core::navigate_main_window(*shell, *route);
        return;
    }
}

}  // namespace zorla::desktop::tray
