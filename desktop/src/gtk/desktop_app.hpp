#pragma once

// The desktop shell on GTK: the setup of the shell state, the `main`
// window with its loading page, the tray icon, the application menu and
// the start-up thread; the quick-chat and information windows; second
// launches; the command bridge into the command router. Every handler
// turns a toolkit event into a call of the shell's logic. The tray program
// is the same application without `main`, its menu and the start-up
// thread.

#include <asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_router.hpp"
#include "core/ports.hpp"
#include "core/shell.hpp"
#include "core/web_window.hpp"
#include "gtk/gtk_ui_port.hpp"
#include "gtk/single_instance.hpp"
#include "gtk/tray_icon.hpp"
#include "manifest/app_manifest.hpp"
#include "tray/tray_ports.hpp"

namespace zorla::desktop::gtk {

/// The main window's attributes.
inline constexpr const char* k_main_title = "Varnholt Zorla";
inline constexpr int k_main_width = 1280;
inline constexpr int k_main_height = 840;
inline constexpr int k_main_min_width = 960;
inline constexpr int k_main_min_height = 640;

class DesktopApp;

/// The tray's requests of the toolkit (`tray::TrayUi`), answered by the
/// shell's application once it is attached; before that, and after it is
/// gone, they fail. Callable from any thread: the work runs on the main
/// thread.
class GtkTrayUi final : public tray::TrayUi {
public:
    /// Attaches the application (or detaches it with null). Main thread.
    void attach(DesktopApp* app) { m_app.store(app); }

    Result<void> set_tray_menu(std::string_view icon, const std::vector<tray::TrayMenuNode>& menu) override;
    Result<void> build_information_window(const tray::InformationWindowRequest& request) override;

private:
    std::atomic<DesktopApp*> m_app{nullptr};
};

/// What the shell is built with besides the toolkit.
struct DesktopNeighbours {
    /// The service bootstrap and the service actions.
    std::shared_ptr<core::DesktopServices> services;
    /// The tray's side of the toolkit; the application attaches itself.
    std::shared_ptr<GtkTrayUi> tray_ui;
    /// The tray as the shell's logic sees it (status poll, empty tray,
    /// information windows); none leaves the tray as it is.
    std::shared_ptr<core::TrayServices> tray;
    /// One tray status poll (on the thread the shell started for it); none
    /// leaves the tray as it is.
    std::function<void(const core::ShellRef&)> poll_tray_status;
    /// A click on a tray menu item (main thread).
    std::function<void(const core::ShellRef&, std::string_view id)> on_tray_click;
    /// The tray program's opener of the web UI in the browser (see
    /// `core::ShellPorts::open_in_browser`); the desktop shell has none.
    std::function<Result<void>(std::string_view url)> open_in_browser;
};

/// What the program builds the shell with: the service bootstrap's local
/// services and the tray (its status poll, menu and click table) over the
/// toolkit's tray side.
DesktopNeighbours program_neighbours();

/// The same for the tray program, with the service actions' browser
/// opener for the web UI.
DesktopNeighbours tray_program_neighbours();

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
    /// The setup of the tray program: the shell state with the tray's
    /// opener and no `main` window, the tray icon with the tray's menu, and
    /// the tray refreshes against the web UI at `web_ui_address` (no
    /// service is brought up). Main thread, after the toolkit was
    /// initialised; `manifest` lives as long as the application.
    static Result<std::unique_ptr<DesktopApp>> setup_tray_program(const manifest::DesktopAppManifest& manifest,
                                                                  DesktopNeighbours neighbours,
                                                                  std::string web_ui_address);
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
    /// Builds and shows the information window of `request`. Main thread.
    Result<void> build_information_window(const tray::InformationWindowRequest& request);
    /// Sets the menu of the tray icon `icon`. Main thread.
    Result<void> set_tray_menu(std::string_view icon, const std::vector<tray::TrayMenuNode>& nodes);

    GtkUiPort& port() { return *m_port; }
    const core::ShellRef& shell() const { return m_shell; }
    TrayIcon* tray_icon() { return m_tray.get(); }

private:
    class TrayServices;
    DesktopApp(const manifest::DesktopAppManifest& manifest, DesktopNeighbours neighbours);
    /// The shell state, the command router and the exit handler.
    Result<void> create_shell(std::optional<std::string> grant_token);

    /// Builds a window with a bridged web view and registers it. Main thread.
    GtkWindow* build_web_window(const core::WebWindowRequest& request, GtkWidget** view_out);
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
