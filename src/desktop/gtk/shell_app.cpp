/*
 * Builds the shell's application on the toolkit and wires it to the shell's logic.
 * `program_neighbours` assembles the services, the tray side of the toolkit and a `ShellTray`
 * whose poll and click the shell calls. `create_shell` attaches the application to the tray UI,
 * whose calls from other threads run on the main thread through the port. The nested
 * `TrayServices` and `ViewHost` forward core ports and web-view questions to core functions with
 * the shared shell state. Web views are loaded lazily by the first window. The shell must exist
 * before `build_tray`, which reads its layout and tray.
 */
#include "desktop/gtk/shell_app.hpp"

#include <chrono>
#include <utility>

#include "desktop/bootstrap/service_actions.hpp"
#include "desktop/bootstrap/ui_addresses.hpp"
#include "desktop/core/environment.hpp"
#include "desktop/core/preferences.hpp"
#include "desktop/core/startup.hpp"
#include "desktop/core/window_events.hpp"
#include "desktop/gtk/desktop_services.hpp"
#include "desktop/tray/shell_tray.hpp"
#include "install/siblings.hpp"
#include "platform/loadable_library.hpp"
#include "platform/state_files.hpp"
#include "state/layout.hpp"

namespace zorla::desktop::gtk {

namespace {

constexpr const char* k_tray_title = "Varnholt Zorla";
constexpr const char* k_tray_icon_name = "varnholt-zorla";

}  // namespace

DesktopNeighbours program_neighbours() {
    DesktopNeighbours neighbours;
    neighbours.services = shell_desktop_services();
    neighbours.tray_ui = std::make_shared<GtkTrayUi>();
    // The tray gets the tray UI, the mission control URL builder and the system clock as its time
    // source.
    auto tray = std::make_shared<tray::ShellTray>(
        tray::TrayNeighbours{neighbours.tray_ui, &bootstrap::build_mission_control_url,
                             [] { return std::chrono::system_clock::now(); }});
    neighbours.tray = tray;
    // Both entries capture the tray's shared pointer, so each copy of these functions keeps the
    // tray alive.
    neighbours.poll_tray_status = [tray](const core::ShellRef& shell) { tray->poll_tray_status(shell); };
    neighbours.on_tray_click = [tray](const core::ShellRef& shell, std::string_view id) {
        tray->on_menu_event(shell, id);
    };
    return neighbours;
}

DesktopNeighbours tray_program_neighbours() {
    DesktopNeighbours neighbours = program_neighbours();
    // Only the tray program gets a browser opener; `program_neighbours` leaves it empty.
    neighbours.open_in_browser = bootstrap::system_service_action_hooks().open_url;
    return neighbours;
}

// ---- the tray side of the shell --------------------------------------------------------

Result<void> GtkTrayUi::set_tray_menu(std::string_view icon, const std::vector<tray::TrayMenuNode>& menu) {
    // The attached application is read atomically because this may run on any thread; null means
    // it was never attached or the destructor has detached it.
    ShellApp* app = m_app.load();
    if (app == nullptr) return Error::message("the tray is not shown");
    // Posted to the main thread and waited for; when the loop has ended before the work ran, the
    // caller gets the "application has ended" error.
    return app->app_port().main_thread().call<Result<void>>(
        [app, icon = std::string(icon), menu]() -> Result<void> { return app->set_tray_menu(icon, menu); },
        Error::message("the application has ended"));
}

Result<void> GtkTrayUi::build_information_window(const tray::InformationWindowRequest& request) {
    ShellApp* app = m_app.load();
    if (app == nullptr) return Error::message("the shell has no windows");
    return app->app_port().main_thread().call<Result<void>>(
        [app, request]() -> Result<void> { return app->build_information_window(request); },
        Error::message("the application has ended"));
}

/// The tray port of the shell's logic: the program's tray, with the poll
/// of the neighbours when one is given.
class ShellApp::TrayServices final : public core::TrayServices {
public:
    explicit TrayServices(ShellApp& app) : m_app(app) {}

    void poll_tray_status(const core::ShellRef& shell) override {
        // A poll given in the neighbours takes precedence over the tray's own; with neither, the
        // poll does nothing.
        if (m_app.m_neighbours.poll_tray_status) {
            m_app.m_neighbours.poll_tray_status(shell);
        } else if (m_app.m_neighbours.tray) {
            m_app.m_neighbours.tray->poll_tray_status(shell);
        }
    }
    void show_empty_tray(core::Shell& shell) override {
        if (m_app.m_neighbours.tray) m_app.m_neighbours.tray->show_empty_tray(shell);
    }
    Result<void> open_information_window(core::Shell& shell, core::InformationSection section) override {
        if (!m_app.m_neighbours.tray) return Error::message("the shell has no tray");
        return m_app.m_neighbours.tray->open_information_window(shell, section);
    }

private:
    ShellApp& m_app;
};

// ---- the web views' host -------------------------------------------------------------

/// What the web views ask of the program, answered by the shell's logic.
class ShellApp::ViewHost final : public WebViewHost {
public:
    explicit ViewHost(ShellApp& app) : m_app(app) {}

    core::EventDecision on_window_event(std::string_view label, core::WindowEvent event) override {
        return core::on_desktop_window_event(m_app.m_shell, label, event);
    }
    void on_page_load(std::string_view label, core::PageLoadEvent event) override {
        core::on_page_load(*m_app.m_shell, label, event);
    }
    core::NavigationDecision on_navigation(std::string_view label, bool information,
                                           const std::string& link) override {
        const core::NavigationContext context{m_app.m_shell, information};
        // Views of information windows send their links to `open_information_link` whatever their
        // label; among the other views, only the main window's links are checked.
        if (information) return core::open_information_link(context, link);
        // Quick chat's links are its own business.
        if (label != core::k_main_window) return core::NavigationDecision::allow;
        return core::on_information_link_request(context, link);
    }
    void on_new_window(std::string_view label, bool information, const std::string& link) override {
        if (information) {
            core::on_information_window_new_window(core::NavigationContext{m_app.m_shell, true}, link);
        } else if (label == core::k_main_window) {
            core::on_new_window_link(*m_app.m_shell, link);
        }
    }
    void on_loading_page_drawn(const std::string& page_address) override {
        // Only the shell's own page counts, whatever the view shows by now.
        if (manifest::classify_page_address(page_address).kind != manifest::PageOrigin::Kind::local) return;
        core::on_loading_page_shown(*m_app.m_shell);
    }
    void on_page_call(PageCall call, AnswerPage answer) override {
        // The route is bound to the virtual `route_page_call`, so a derived application decides
        // which commands have a route; the base class routes none.
        answer_page_call(m_app.m_manifest.access, m_app.m_port->main_thread(), std::move(call), std::move(answer),
                         [this](std::string_view command, nlohmann::json arguments, std::string_view label,
                                BridgeReply reply) {
                             return m_app.route_page_call(command, std::move(arguments), label, std::move(reply));
                         });
    }
    std::optional<OwnPage> own_page(const std::string& address, const std::string& path) override {
        return embedded_page(m_app.m_manifest, address, path);
    }
    std::optional<std::string> startup_theme_mode() override {
        // The preferences are read again on each request rather than kept.
        return core::startup_theme_mode(core::read_desktop_preferences(m_app.m_shell->layout()));
    }
    std::string default_user_agent() override { return core::desktop_user_agent(); }

private:
    ShellApp& m_app;
};

// ---- setup -------------------------------------------------------------------------------

ShellApp::ShellApp(const manifest::DesktopAppManifest& manifest, DesktopNeighbours neighbours,
                   std::shared_ptr<GtkAppPort> port)
    : m_manifest(manifest), m_neighbours(std::move(neighbours)), m_port(std::move(port)) {}

ShellApp::~ShellApp() {
    // Detaching first makes later tray requests from other threads fail instead of reaching a
    // destroyed application.
    if (m_neighbours.tray_ui) m_neighbours.tray_ui->attach(nullptr);
    // There is no shell when `create_shell` failed or never ran.
    if (m_shell) m_shell->request_stop();
}

Result<std::unique_ptr<ShellApp>> ShellApp::setup_tray_program(const manifest::DesktopAppManifest& manifest,
                                                               DesktopNeighbours neighbours,
                                                               std::string web_ui_address) {
    // The constructor is protected, hence `new` rather than `make_unique`; the tray program uses
    // the plain application port.
    std::unique_ptr<ShellApp> app(new ShellApp(manifest, std::move(neighbours), std::make_shared<GtkAppPort>()));
    // No grant token and no asynchronous runtime: the tray program brings up no service.
    if (auto created = app->create_shell(std::nullopt, false); !created.ok()) return std::move(created).error();
    // The shell must exist first: `build_tray` reads its layout and sets its tray icon.
    app->build_tray();
    core::start_tray_program(app->m_shell, std::move(web_ui_address));
    return app;
}

Result<void> ShellApp::create_shell(std::optional<std::string> grant_token, bool with_runtime) {
    // Attached before the shell is created; if creation fails, the attachment stays until the
    // destructor detaches it.
    if (m_neighbours.tray_ui) m_neighbours.tray_ui->attach(this);
    core::ShellPorts ports;
    ports.ui = m_port;
    ports.services = m_neighbours.services;
    // The tray port refers back to this application and reads `m_neighbours` on each call.
    ports.tray = std::make_shared<TrayServices>(*this);
    ports.open_in_browser = m_neighbours.open_in_browser;
    auto shell = core::create_shell(std::move(ports), std::move(grant_token),
                                    with_runtime ? core::AsyncRuntime::create : core::AsyncRuntime::none);
    if (!shell.ok()) return std::move(shell).error();
    m_shell = std::move(*shell);
    // The exit handler holds its own copy of the shell reference rather than reading `m_shell`
    // later.
    m_port->set_exit_handler([shell = m_shell] { return core::on_run_event(*shell, core::RunEvent::exit_requested); });
    return {};
}

int ShellApp::run() {
    const int status = m_port->run();
    // The stop is requested as soon as the loop returns; the destructor requests it again if the
    // application is destroyed.
    m_shell->request_stop();
    return status;
}

// ---- windows -------------------------------------------------------------------------------

Result<std::unique_ptr<WebViews>> ShellApp::make_web_views_over(WebViewHost& host) {
    // The module is looked up in the running program's folder; when that folder is unknown, no web
    // views can be made.
    const std::optional<std::filesystem::path> folder = install::running_program_folder();
    if (!folder) return Error::message("the program's folder is unknown");
    auto entry = platform::load_library_symbol(*folder / k_web_views_module, k_web_views_entry);
    if (!entry.ok()) return std::move(entry).error();
    // The loaded symbol is cast to the `WebViewsEntry` factory and called with the host, and the
    // `unique_ptr` takes ownership of the returned object.
    return std::unique_ptr<WebViews>(reinterpret_cast<WebViewsEntry>(*entry)(&host));
}

bool ShellApp::route_page_call(std::string_view, nlohmann::json, std::string_view, BridgeReply) { return false; }

Result<WebViewWindow> ShellApp::build_web_window(const core::WebWindowRequest& request) {
    // The view host is made once and kept; a failed load leaves `m_views` empty, so the next
    // window tries the load again.
    if (!m_views) {
        if (!m_view_host) m_view_host = std::make_unique<ViewHost>(*this);
        auto made = make_web_views_over(*m_view_host);
        if (!made.ok()) return std::move(made).error().context("web views");
        m_views = std::move(*made);
        // The port gets a raw pointer, while `m_views` keeps ownership.
        m_port->set_web_views(m_views.get());
    }
    const WebViewWindow built = m_views->build_window(request);
    // A null window from the engine becomes an error naming the request's label, e.g. "the window
    // X cannot be built".
    if (built.window == nullptr) return Error::message("the window " + request.label + " cannot be built");
    // The window is registered with the port only after a successful build, under the request's
    // label.
    m_port->add_window(request.label, built.window, built.view);
    return built;
}

Result<void> ShellApp::build_information_window(const tray::InformationWindowRequest& request) {
    // The information request is passed where a web window request is expected.
    auto built = build_web_window(request);
    if (!built.ok()) return std::move(built).error();
    gtk_window_present(built->window);
    return {};
}

// ---- tray ----------------------------------------------------------------------------------

void ShellApp::build_tray() {
    const std::filesystem::path folder = state::desktop_instance_dir(m_shell->layout());
    std::filesystem::path icon_folder;
    // The folder is made private first and the icon file written into it; if either step fails,
    // `icon_folder` stays empty and the tray icon is made without a folder.
    if (platform::make_private_folders(folder).ok() &&
        write_tray_icon_file(m_manifest.default_window_icon, folder, k_tray_icon_name).ok()) {
        icon_folder = folder;
    }
    m_tray = std::make_unique<TrayIcon>(std::string(core::k_main_tray_icon), k_tray_title, icon_folder,
                                        k_tray_icon_name, [this](std::string_view id) {
                                            // Clicks go to the neighbours' click handler with the
                                            // shell; without a handler they are ignored.
                                            if (m_neighbours.on_tray_click) m_neighbours.on_tray_click(m_shell, id);
                                        });
    // The callback given with the icon resets `m_tray`, so the `TrayIcon` is freed when the port
    // drops the icon.
    m_port->add_tray_icon(std::string(core::k_main_tray_icon), [this] { m_tray.reset(); });
    // The shell records the icon's id before the tray renders its empty-status menu through the
    // tray port.
    m_shell->tray_icon.set(std::string(core::k_main_tray_icon));
    m_shell->tray().show_empty_tray(*m_shell);
}

Result<void> ShellApp::set_tray_menu(std::string_view icon, const std::vector<tray::TrayMenuNode>& nodes) {
    // Only the main tray icon exists here; any other id, or a call before `build_tray`, fails with
    // the id in the message.
    if (!m_tray || icon != core::k_main_tray_icon) return Error::message("tray icon not found: " + std::string(icon));
    m_tray->set_menu(nodes);
    return {};
}

}  // namespace zorla::desktop::gtk
