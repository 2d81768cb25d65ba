#pragma once

// The shell's application on the toolkit: the shell state over the
// toolkit's port, the tray icon with the tray's menu and clicks, the
// application loop, and the windows with web views, whose handlers it
// answers with the shell's logic. The tray program is this alone: its web
// UI opens in the browser, and its information windows take the web engine
// in from the module beside the program the first time one opens. The
// desktop shell links the web engine and builds `main` and its menus on it
// (`DesktopApp`).

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/ports.hpp"
#include "desktop/core/shell.hpp"
#include "desktop/gtk/app_port.hpp"
#include "desktop/gtk/page_calls.hpp"
#include "desktop/gtk/tray_icon.hpp"
#include "desktop/gtk/web_views.hpp"
#include "desktop/manifest/app_manifest.hpp"
#include "desktop/tray/tray_ports.hpp"

namespace zorla::desktop::gtk {

class ShellApp;

/// The tray's requests of the toolkit (`tray::TrayUi`), answered by the
/// shell's application once it is attached; before that, and after it is
/// gone, they fail. Callable from any thread: the work runs on the main
/// thread.
class GtkTrayUi final : public tray::TrayUi {
public:
    /// Attaches the application (or detaches it with null). Main thread.
    void attach(ShellApp* app) { m_app.store(app); }

    Result<void> set_tray_menu(std::string_view icon, const std::vector<tray::TrayMenuNode>& menu) override;
    Result<void> build_information_window(const tray::InformationWindowRequest& request) override;

private:
    std::atomic<ShellApp*> m_app{nullptr};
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

class ShellApp {
public:
    /// The setup of the tray program: the shell state with the tray's
    /// opener, no windows and no asynchronous runtime (nothing of it runs
    /// here), the tray icon with the tray's menu, and the tray refreshes
    /// against the web UI at `web_ui_address` (no service is brought up).
    /// Main thread, after the toolkit was initialised; `manifest` lives as
    /// long as the application.
    static Result<std::unique_ptr<ShellApp>> setup_tray_program(const manifest::DesktopAppManifest& manifest,
                                                                DesktopNeighbours neighbours,
                                                                std::string web_ui_address);
    virtual ~ShellApp();
    ShellApp(const ShellApp&) = delete;
    ShellApp& operator=(const ShellApp&) = delete;

    /// Runs the application loop; its exit status.
    int run();

    /// Builds the window of `request` with its web view (taking the web
    /// engine in first, if need be), shows it and registers it with the
    /// port. Errors: why the web engine could not be taken in. Main thread.
    Result<WebViewWindow> build_web_window(const core::WebWindowRequest& request);
    /// Builds, shows and presents the information window of `request`.
    /// Main thread.
    Result<void> build_information_window(const tray::InformationWindowRequest& request);
    /// Sets the menu of the tray icon `icon`. Main thread.
    Result<void> set_tray_menu(std::string_view icon, const std::vector<tray::TrayMenuNode>& nodes);

    GtkAppPort& app_port() { return *m_port; }
    const core::ShellRef& shell() const { return m_shell; }
    TrayIcon* tray_icon() { return m_tray.get(); }

protected:
    ShellApp(const manifest::DesktopAppManifest& manifest, DesktopNeighbours neighbours,
             std::shared_ptr<GtkAppPort> port);
    /// Creates the shell state over the port, with the exit handler;
    /// `with_runtime` gives it the asynchronous runtime of the bootstrap.
    Result<void> create_shell(std::optional<std::string> grant_token, bool with_runtime);
    /// The tray icon "main-tray", its menu rendered for the empty status.
    void build_tray();
    /// Makes the web views over `host`; here they come from the module
    /// beside the program, loaded on this first call. Main thread.
    virtual Result<std::unique_ptr<WebViews>> make_web_views_over(WebViewHost& host);
    /// Routes a page's admitted command call (see `BridgeRoute`); here no
    /// command has a route. Main thread.
    virtual bool route_page_call(std::string_view command, nlohmann::json arguments, std::string_view window_label,
                                 BridgeReply reply);

    const manifest::DesktopAppManifest& m_manifest;
    DesktopNeighbours m_neighbours;
    core::ShellRef m_shell;

private:
    class TrayServices;
    class ViewHost;

    std::shared_ptr<GtkAppPort> m_port;
    std::unique_ptr<TrayIcon> m_tray;
    std::unique_ptr<ViewHost> m_view_host;
    /// Made by the first window with a web view.
    std::unique_ptr<WebViews> m_views;
};

}  // namespace zorla::desktop::gtk
