#pragma once

// The desktop shell on GTK and WebKitGTK: on top of the shell's
// application (`ShellApp`), with the web views linked in, the `main` window
// with its loading page, the application menu and the start-up thread; the
// quick-chat window; second launches; the pages' commands into the command
// router.

#include <asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/command_router.hpp"
#include "desktop/core/single_instance.hpp"
#include "desktop/core/web_window.hpp"
#include "desktop/gtk/gtk_ui_port.hpp"
#include "desktop/gtk/shell_app.hpp"

namespace zorla::desktop::gtk {

/// The main window's attributes.
inline constexpr const char* k_main_title = "Varnholt Zorla";
inline constexpr int k_main_width = 1280;
inline constexpr int k_main_height = 840;
inline constexpr int k_main_min_width = 960;
inline constexpr int k_main_min_height = 640;

class DesktopApp final : public ShellApp {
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
    ~DesktopApp() override;

    /// A second launch handed over its arguments. Main thread.
    void on_second_instance(const core::LaunchMessage& message);

    /// Builds the quick-chat window at `url` unless it exists; shows it.
    /// (The web UI's window requests are not granted by the access list, so
    /// no page opens it yet.) Main thread.
    Result<void> open_quick_chat(const std::string& url);

    GtkUiPort& port() { return *m_port; }

private:
    DesktopApp(const manifest::DesktopAppManifest& manifest, DesktopNeighbours neighbours,
               std::shared_ptr<GtkUiPort> port);

    /// The web views linked into the shell.
    Result<std::unique_ptr<WebViews>> make_web_views_over(WebViewHost& host) override;
    /// The command router's route.
    bool route_page_call(std::string_view command, nlohmann::json arguments, std::string_view window_label,
                         BridgeReply reply) override;
    Result<void> build_main_window();
    void build_app_menu();

    std::shared_ptr<GtkUiPort> m_port;
    std::unique_ptr<core::CommandRouter> m_router;
    asio::thread_pool m_commands{4};
    GtkWidget* m_main_box = nullptr;
};

}  // namespace zorla::desktop::gtk
