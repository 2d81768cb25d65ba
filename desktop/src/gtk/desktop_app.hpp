#pragma once

// The desktop shell on GTK: the setup of the shell state, the `main`
// window with its loading page, the tray icon, the application menu and
// the start-up thread; the quick-chat and information windows; second
// launches; the command bridge into the command router. Every handler
// turns a toolkit event into a call of the shell's logic.

#include <asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_router.hpp"
#include "core/ports.hpp"
#include "core/shell.hpp"
#include "gtk/gtk_ui_port.hpp"
#include "gtk/single_instance.hpp"
#include "gtk/tray_icon.hpp"
#include "manifest/app_manifest.hpp"

namespace zorla::desktop::gtk {

/// The main window's attributes.
inline constexpr const char* k_main_title = "Varnholt Zorla";
inline constexpr int k_main_width = 1280;
inline constexpr int k_main_height = 840;
inline constexpr int k_main_min_width = 960;
inline constexpr int k_main_min_height = 640;

/// What the shell is built with besides the toolkit.
struct DesktopNeighbours {
    /// The service bootstrap and the service actions.
    std::shared_ptr<core::DesktopServices> services;
    /// One tray status poll (on the thread the shell started for it); none
    /// leaves the tray as it is.
    std::function<void(const core::ShellRef&)> poll_tray_status;
    /// A click on a tray menu item (main thread).
    std::function<void(const core::ShellRef&, std::string_view id)> on_tray_click;
    /// The tray entries for an empty status, in the toolkit-neutral tree.
    std::function<std::vector<tray::TrayMenuNode>(core::Shell&)> empty_tray_menu;
};

/// The tray menu for an empty status: nothing known yet, no context.
std::vector<tray::TrayMenuNode> empty_tray_menu(const state::StateLayout& layout);

/// What the program builds the shell with: the local services through the
/// start sequence, the empty tray menu, and the tray's clicks.
DesktopNeighbours program_neighbours();

class DesktopApp {
public:
    /// The setup: creates the shell state (with the grant token that
    /// `core::prepare_shell_environment` took out of the environment before
    /// the toolkit started its threads), routes the first launch link of
    /// `launch_links` that gives a route, builds `main` with the loading
    /// page, the tray icon and the application menu, and starts the start-up
    /// thread. Main thread, after the toolkit was initialised; `manifest`
    /// lives as long as the application.
    static Result<std::unique_ptr<DesktopApp>> setup(const manifest::DesktopAppManifest& manifest,
                                                     DesktopNeighbours neighbours,
                                                     const std::vector<std::string>& launch_links,
                                                     std::optional<std::string> grant_token);
    ~DesktopApp();
    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;

    /// Runs the application loop; its exit status.
    int run();

    /// A second launch handed over its arguments. Main thread.
    void on_second_instance(const LaunchMessage& message);

    /// Builds the quick-chat window at `url` unless it exists; shows it.
    /// (The web UI's window requests are not granted by the access list, so
    /// no page opens it yet.) Main thread.
    Result<void> open_quick_chat(const std::string& url);
    /// Opens (or brings forward) the information window of `section`.
    /// Main thread.
    Result<void> open_information_window(core::InformationSection section);
    /// Sets the tray icon's menu. Main thread.
    void set_tray_menu(const std::vector<tray::TrayMenuNode>& nodes);

    GtkUiPort& port() { return *m_port; }
    const core::ShellRef& shell() const { return m_shell; }
    TrayIcon* tray_icon() { return m_tray.get(); }

private:
    class TrayServices;
    DesktopApp(const manifest::DesktopAppManifest& manifest, DesktopNeighbours neighbours);

    struct WebWindow {
        std::string label;
        std::string title;
        int width = 0;
        int height = 0;
        int min_width = 0;
        int min_height = 0;
        bool resizable = true;
        std::string address;
        /// The main window's handlers (else the information window's).
        bool information = false;
    };
    /// Builds a window with a bridged web view and registers it. Main thread.
    GtkWindow* build_web_window(const WebWindow& spec, GtkWidget** view_out);
    Result<void> build_main_window();
    void build_tray();
    void build_app_menu();
    bool route_call(std::string_view command, nlohmann::json arguments, std::string_view window_label,
                    std::function<void(Result<nlohmann::json>)> reply);

    const manifest::DesktopAppManifest& m_manifest;
    DesktopNeighbours m_neighbours;
    std::shared_ptr<GtkUiPort> m_port;
    core::ShellRef m_shell;
    std::unique_ptr<core::CommandRouter> m_router;
    asio::thread_pool m_commands{4};
    std::unique_ptr<TrayIcon> m_tray;
    GtkWidget* m_main_box = nullptr;
};

}  // namespace zorla::desktop::gtk
