/*
 * Builds and tears down the GTK desktop application. `setup` creates the shell, then the command
 * router over the shell and a four-thread pool. It then routes a launch link, builds the main
 * window, tray and menu, and starts the start-up thread, each step relying on the earlier ones.
 * Page calls reach the router through `route_page_call`, and the quick-chat window is created on
 * demand under its fixed label.
 */
#include "desktop/gtk/desktop_app.hpp"

#include <asio/post.hpp>

#include <utility>

#include "desktop/core/app_menu.hpp"
#include "desktop/core/deep_links.hpp"
#include "desktop/core/startup.hpp"
#include "desktop/gtk/app_menu_bar.hpp"

namespace zorla::desktop::gtk {

namespace {

constexpr const char* k_quick_chat_title = "Quick Chat";
constexpr int k_quick_chat_width = 440;
constexpr int k_quick_chat_height = 640;

}  // namespace

// ---- setup -------------------------------------------------------------------------------

DesktopApp::DesktopApp(const manifest::DesktopAppManifest& manifest, DesktopNeighbours neighbours,
                       std::shared_ptr<GtkUiPort> port)
    : ShellApp(manifest, std::move(neighbours), port), m_port(std::move(port)) {}

DesktopApp::~DesktopApp() {
    // The shell is asked to stop first, then the pool is stopped and joined, so no pool thread
    // outlives the app's members.
    if (m_shell) m_shell->request_stop();
    m_commands.stop();
    m_commands.join();
}

Result<std::unique_ptr<DesktopApp>> DesktopApp::setup(const manifest::DesktopAppManifest& manifest,
                                                      DesktopNeighbours neighbours,
                                                      const std::vector<std::string>& launch_links,
                                                      std::optional<std::string> grant_token) {
    // The constructor is private, hence `new` rather than `make_unique`.
    std::unique_ptr<DesktopApp> app(new DesktopApp(manifest, std::move(neighbours), std::make_shared<GtkUiPort>()));
    if (auto created = app->create_shell(std::move(grant_token), true); !created.ok()) {
        return std::move(created).error();
    }
    // The router is made only after `create_shell` because it takes the shell; its commands run on
    // `m_commands`.
    app->m_router = std::make_unique<core::CommandRouter>(app->m_shell, app->m_commands.get_executor());
    core::route_first_deep_link(*app->m_shell, launch_links);
    // Any error here ends setup, and the app is then destroyed, which runs the destructor's stop
    // and join.
    if (auto built = app->build_main_window(); !built.ok()) return std::move(built).error();
    app->build_tray();
    // This comes after the main window because the menu needs that window, its view and
    // `m_main_box`.
    app->build_app_menu();
    core::start_startup_thread(app->m_shell);
    return app;
}

void DesktopApp::on_second_instance(const core::LaunchMessage& message) {
    core::on_second_instance(m_shell, message.arguments, message.working_folder);
}

// ---- windows -------------------------------------------------------------------------------

Result<std::unique_ptr<WebViews>> DesktopApp::make_web_views_over(WebViewHost& host) {
    return make_web_views(host);
}

Result<void> DesktopApp::build_main_window() {
    if (!m_manifest.default_window_icon.empty()) {
        constexpr int side = 32;
        // Only a 32 by 32 RGBA image is used: 32 × 32 × 4 = 4096 bytes, with 8 bits per sample and
        // 128 bytes per row. Any other size leaves the default icon unset.
        if (m_manifest.default_window_icon.size() == std::size_t(side * side * 4)) {
            // The pixbuf wraps the manifest's bytes without copying and has a null destroy
            // function, so it relies on the manifest outliving it. The default icon keeps its own
            // reference, so this one is dropped.
            GdkPixbuf* icon = gdk_pixbuf_new_from_data(m_manifest.default_window_icon.data(), GDK_COLORSPACE_RGB, TRUE,
                                                       8, side, side, side * 4, nullptr, nullptr);
            gtk_window_set_default_icon(icon);
            g_object_unref(icon);
        }
    }
    core::WebWindowRequest request;
    request.label = std::string(core::k_main_window);
    request.title = k_main_title;
    request.width = k_main_width;
    request.height = k_main_height;
    request.min_width = k_main_min_width;
    request.min_height = k_main_min_height;
    request.url = manifest::asset_url("/index.html");
    auto built = build_web_window(request);
    if (!built.ok()) return std::move(built).error();
    m_main_box = built->box;
    return {};
}

Result<void> DesktopApp::open_quick_chat(const std::string& url) {
    const std::string label(core::k_quick_chat_window);
    // The window is built only if none holds the label; a later call just presents the existing
    // one without loading `url` again.
    if (m_port->window(label) == nullptr) {
        core::WebWindowRequest request;
        request.label = label;
        request.title = k_quick_chat_title;
        request.width = k_quick_chat_width;
        request.height = k_quick_chat_height;
        request.min_width = 320;
        request.min_height = 400;
        request.url = url;
        if (auto built = build_web_window(request); !built.ok()) return std::move(built).error();
    }
    gtk_window_present(m_port->window(label));
    return {};
}

// ---- tray and menu -------------------------------------------------------------------------

void DesktopApp::build_app_menu() {
    AppMenuTargets targets;
    targets.window = m_port->window(core::k_main_window);
    targets.view = m_port->web_view(core::k_main_window);
    targets.on_item = [shell = m_shell](std::string_view id) { core::on_app_menu_event(shell, id); };
    // Each own item is registered with the port so `set_menu_item_enabled` can find it by id.
    targets.on_made = [this](const std::string& id, GtkWidget* item) { m_port->add_menu_item(id, item); };
    GtkWidget* bar = build_app_menu_bar(core::app_menu_model(), targets);
    // The bar is packed at the end and then moved to position 0, so it becomes the box's first
    // child.
    gtk_box_pack_start(GTK_BOX(m_main_box), bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(m_main_box), bar, 0);
    gtk_widget_show_all(bar);
}

// ---- commands ------------------------------------------------------------------------------

bool DesktopApp::route_page_call(std::string_view command, nlohmann::json arguments, std::string_view window_label,
                                 BridgeReply reply) {
    core::CommandCall call;
    call.name = std::string(command);
    call.arguments = std::move(arguments);
    call.window_label = std::string(window_label);
    call.reply = std::move(reply);
    // The router's answer is returned as is.
    return m_router->route_desktop_command(std::move(call));
}

}  // namespace zorla::desktop::gtk
