/*
 * Builds the GTK windows of the desktop shell and turns their toolkit signals into calls of the
 * shell's logic. Each web window owns a WindowHandlers record and gets a WebKit view in the
 * shell's web context with the command bridge installed. Its policy handlers never let the view
 * open a window itself, and they send navigations in main and in information windows through the
 * core's rules. Only main gets the theme script, the loading-page background and the "loading
 * shown" report. setup() fixes the order: shell state, then a command router on a four-thread
 * pool, the first deep link, main, tray, the menu bar inside main's box, and the start-up thread
 * last.
 */
#include "gtk/desktop_app.hpp"

#include <asio/post.hpp>

#include <utility>

#include "core/app_menu.hpp"
#include "core/deep_links.hpp"
#include "core/environment.hpp"
#include "core/navigation.hpp"
#include "core/preferences.hpp"
#include "core/startup.hpp"
#include "manifest/command_access.hpp"
#include "core/window_events.hpp"
#include "gtk/app_menu_bar.hpp"
#include "gtk/command_bridge.hpp"
#include "gtk/web_context.hpp"
#include "util/url.hpp"

namespace zorla::desktop::gtk {

namespace {

// The key under which each window owns its WindowHandlers record.
constexpr const char* k_window_data = "zorla-window";
constexpr const char* k_quick_chat_title = "Quick Chat";
constexpr int k_quick_chat_width = 440;
constexpr int k_quick_chat_height = 640;

/// What the handlers of one window know.
struct WindowHandlers {
    core::ShellRef shell;
    std::string label;
    /// The navigation and new-window rules of the information window.
    bool information = false;
    /// The window's web view.
    GtkWidget* view = nullptr;
};

// Returning TRUE stops GTK's default handling of the close, so the window stays. FALSE lets it be
// destroyed, which also drops it from the port's table.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    const auto* window = static_cast<WindowHandlers*>(data);
    return core::on_desktop_window_event(window->shell, window->label, core::WindowEvent::close_requested) ==
                   core::EventDecision::prevent
               ? TRUE
               : FALSE;
}

// FALSE lets GTK go on with its own focus handling; the event is only reported.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    const auto* window = static_cast<WindowHandlers*>(data);
    core::on_desktop_window_event(window->shell, window->label, core::WindowEvent::focus_gained);
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    const auto* window = static_cast<WindowHandlers*>(data);
    core::on_desktop_window_event(window->shell, window->label, core::WindowEvent::focus_lost);
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    const auto* window = static_cast<WindowHandlers*>(data);
    // Only the started and finished stages are reported; redirected and committed loads are not.
    if (event == WEBKIT_LOAD_STARTED) core::on_page_load(*window->shell, window->label, core::PageLoadEvent::started);
    if (event == WEBKIT_LOAD_FINISHED) {
        core::on_page_load(*window->shell, window->label, core::PageLoadEvent::finished);
    }
}

// Empty when the request carries no address, so the rules always get a string.
std::string request_address(WebKitPolicyDecision* decision) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri != nullptr ? uri : "";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    const auto* window = static_cast<WindowHandlers*>(data);
    const core::NavigationContext context{window->shell, window->information};
    // New-window requests are always refused. Before that, the information window's rule or main's
    // rule sees the link. Links from any other window are dropped without a report.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The web view never opens a window of its own.
        const std::string link = request_address(decision);
        if (window->information) {
            core::on_information_window_new_window(context, link);
        } else if (window->label == core::k_main_window) {
            core::on_new_window_link(*window->shell, link);
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Responses and other decision types keep WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    // Windows other than main and information windows navigate without any rule.
    if (!window->information && window->label != core::k_main_window) return FALSE;
    const std::string link = request_address(decision);
    const core::NavigationDecision answer = window->information ? core::open_information_link(context, link)
                                                                : core::on_information_link_request(context, link);
    // On allow, FALSE leaves WebKit's default in place, and the page loads. Otherwise the
    // navigation is ignored and TRUE stops any further handlers.
    if (answer == core::NavigationDecision::allow) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// WebKit gets no new view, so no page-created window can appear even if a request gets past the
// policy handler.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

/// A script condition that holds on the shell's own pages only.
std::string on_own_page() {
    // Serialising through JSON gives quoted, escaped JavaScript string literals, so the constants
    // can be pasted into the script as they are.
    const nlohmann::json scheme = std::string(manifest::k_asset_scheme) + ":";
    const nlohmann::json host = std::string(manifest::k_asset_host);
    return "location.protocol === " + scheme.dump() + " && location.hostname === " + host.dump();
}

/// The theme script of the loading page: sets the page's mode only on the
/// shell's own pages.
std::string theme_script(std::string_view mode) {
    const nlohmann::json mode_text = std::string(mode);
    // The mode is inserted the same way. The script is injected at document start, so the
    // attribute is set before the page's own scripts run.
    return "if (" + on_own_page() + ") { document.documentElement.dataset.mode = " + mode_text.dump() + "; }";
}

/// The message handler, in the bridge's own world, by which the loading
/// page reports that it is on screen.
constexpr const char* k_loading_shown_handler = "zorla-loading-shown";

/// Reports, from the bridge's world (which no page reaches), once the
/// shell's own loading page is laid out with its pictures and typeface and
/// two frames of it were drawn: frames are drawn only while the window is
/// shown.
std::string loading_shown_script() {
    const nlohmann::json handler = k_loading_shown_handler;
    // Waits for the load event, or treats it as past when readyState is already complete. It also
    // waits for the fonts, then for two animation frames, and only then posts 'shown'. The chain
    // runs once per page load.
    return "if (" + on_own_page() +
           ") { const loaded = document.readyState === 'complete' ? Promise.resolve() : new Promise((done) => "
           "window.addEventListener('load', done, { once: true })); Promise.all([loaded, document.fonts.ready])"
           ".then(() => requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers[" +
           handler.dump() + "].postMessage('shown')))); }";
}

void on_loading_shown(WebKitUserContentManager*, gpointer, gpointer data) {
    const auto* window = static_cast<WindowHandlers*>(data);
    // Only the shell's own page counts, whatever the view shows by now.
    GtkWidget* view = window->view;
    // The view's current address is checked, not the sender of the message. A report that arrives
    // after the view has moved to another page is dropped.
    const char* uri = view != nullptr ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view)) : nullptr;
    if (uri == nullptr || manifest::classify_page_address(uri).kind != manifest::PageOrigin::Kind::local) return;
    core::on_loading_page_shown(*window->shell);
}

/// The loading page's background (its own colours, light or dark as the
/// page will be), so that the pane shows it until the web engine draws its
/// first frame, instead of the window's grey.
std::string loading_background(const std::optional<std::string>& mode) {
    // A set mode other than "dark" means light; only an unset mode falls back to the desktop's GTK
    // settings.
    bool dark = mode == "dark";
    if (!mode) {
        gboolean prefer_dark = FALSE;
        gchar* theme = nullptr;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                     &theme, nullptr);
        // For example, a theme named "Foo-dark" gives "#0a0a0a", while a theme "Foo" with no dark
        // preference gives "#ffffff".
        dark = prefer_dark != FALSE || (theme != nullptr && std::string_view(theme).ends_with("-dark"));
        g_free(theme);
    }
    return dark ? "#0a0a0a" : "#ffffff";
}

void paint_background(GtkWidget* widget, const std::string& colour) {
    // The provider is added, at application priority, to this widget's style context only. The
    // context keeps its own reference, so the local one is released right after.
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "* { background-color: " + colour + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

}  // namespace

// ---- setup -------------------------------------------------------------------------------

DesktopApp::DesktopApp(const manifest::DesktopAppManifest& manifest, DesktopNeighbours neighbours,
                       std::shared_ptr<GtkUiPort> port)
    : ShellApp(manifest, std::move(neighbours), port), m_port(std::move(port)) {}

// The shell is asked to stop before the command pool is stopped, and join then waits for the
// pool's threads before any member is destroyed.
DesktopApp::~DesktopApp() {
    if (m_shell) m_shell->request_stop();
    m_commands.stop();
    m_commands.join();
}

Result<std::unique_ptr<DesktopApp>> DesktopApp::setup(const manifest::DesktopAppManifest& manifest,
                                                      DesktopNeighbours neighbours,
                                                      const std::vector<std::string>& launch_links,
                                                      std::optional<std::string> grant_token) {
    std::unique_ptr<DesktopApp> app(new DesktopApp(manifest, std::move(neighbours), std::make_shared<GtkUiPort>()));
    if (auto created = app->create_shell(std::move(grant_token), true); !created.ok()) {
        return std::move(created).error();
    }
    // The router needs the shell, so it comes after create_shell. Its commands run on m_commands,
    // off the main thread.
    app->m_router = std::make_unique<core::CommandRouter>(app->m_shell, app->m_commands.get_executor());
    core::route_first_deep_link(*app->m_shell, launch_links);
    // build_app_menu packs its bar into m_main_box, which is set here, so main must be built
    // before the menu.
    if (auto built = app->build_main_window(); !built.ok()) return std::move(built).error();
    app->build_tray();
    app->build_app_menu();
    // The start-up thread starts only after the windows, the tray and the menu exist.
    core::start_startup_thread(app->m_shell);
    return app;
}

void DesktopApp::on_second_instance(const core::LaunchMessage& message) {
    core::on_second_instance(m_shell, message.arguments, message.working_folder);
}

// ---- windows -------------------------------------------------------------------------------

GtkWindow* DesktopApp::build_web_window(const core::WebWindowRequest& request, GtkWidget** view_out) {
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, request.title.c_str());
    gtk_window_set_default_size(window, request.width, request.height);
    gtk_window_set_resizable(window, request.resizable ? TRUE : FALSE);
    GdkGeometry limits{};
    limits.min_width = request.min_width;
    limits.min_height = request.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);

    // The window owns its handler record: g_object_set_data_full deletes it when the window is
    // finalised, and every signal handler below gets it as user data. A window is an information
    // window when its request has a section.
    auto* handlers = new WindowHandlers{m_shell, request.label, request.section.has_value()};
    g_object_set_data_full(G_OBJECT(window), k_window_data, handlers,
                           [](gpointer data) { delete static_cast<WindowHandlers*>(data); });

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_web_context(m_manifest),
                                              "user-content-manager", content, nullptr));
    // The view keeps its own reference to the content manager, so the local one is dropped and
    // `content` stays valid through the view.
    g_object_unref(content);
    // The bridge is installed before any page loads. Its route calls route_call on this
    // application, which must therefore outlive the view.
    install_command_bridge(content, view, request.label, m_manifest.access, m_port->main_thread(),
                           [this](std::string_view command, nlohmann::json arguments, std::string_view label,
                                  BridgeReply reply) {
                               return route_call(command, std::move(arguments), label, std::move(reply));
                           });
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_user_agent(
        settings, request.user_agent.empty() ? core::desktop_user_agent().c_str() : request.user_agent.c_str());
    handlers->view = GTK_WIDGET(view);
    GtkWidget* pane = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (request.label == core::k_main_window) {
        const std::optional<std::string> mode =
            core::startup_theme_mode(core::read_desktop_preferences(m_shell->layout()));
        if (mode) {
            WebKitUserScript* script = webkit_user_script_new(
                theme_script(*mode).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
        // The colour is painted on the pane that holds the view, so it shows until WebKit draws
        // its first frame.
        paint_background(pane, loading_background(mode));
        g_signal_connect(content, (std::string("script-message-received::") + k_loading_shown_handler).c_str(),
                         G_CALLBACK(on_loading_shown), handlers);
        // The handler is registered in the bridge's world, which the page's own scripts cannot
        // post to. The signal is connected with the handler's name as its detail, so only that
        // handler's messages reach on_loading_shown.
        webkit_user_content_manager_register_script_message_handler_in_world(content, k_loading_shown_handler,
                                                                             k_bridge_world);
        WebKitUserScript* shown = webkit_user_script_new_for_world(
            loading_shown_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, k_bridge_world, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, shown);
        webkit_user_script_unref(shown);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), handlers);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), handlers);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), handlers);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), handlers);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), handlers);
    g_signal_connect(view, "create", G_CALLBACK(on_create), handlers);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Both are packed at the end, which leaves the start of the outer box free for the menu bar.
    gtk_box_pack_end(GTK_BOX(pane), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(box), pane, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    // The window is registered before the load starts, so lookups by label already find it when
    // the first load events arrive.
    m_port->add_window(request.label, window, GTK_WIDGET(view));
    webkit_web_view_load_uri(view, request.url.c_str());
    gtk_widget_show_all(GTK_WIDGET(window));
    // The caller gets the outer box, not the view.
    if (view_out != nullptr) *view_out = box;
    return window;
}

Result<void> DesktopApp::build_main_window() {
    if (!m_manifest.default_window_icon.empty()) {
        constexpr int side = 32;
        // Only a 32 by 32 RGBA picture is used: 32 × 32 × 4 = 4096 bytes, in rows of 128 bytes.
        // Any other size is ignored, and no default icon is set.
        if (m_manifest.default_window_icon.size() == std::size_t(side * side * 4)) {
            // The pixels are not copied and no free function is given, so the pixbuf reads the
            // manifest's bytes, which live as long as the application.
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
    GtkWidget* box = nullptr;
    if (build_web_window(request, &box) == nullptr) return Error::message("the main window cannot be built");
    m_main_box = box;
    return {};
}

Result<void> DesktopApp::open_quick_chat(const std::string& url) {
    const std::string label(core::k_quick_chat_window);
    // An existing quick-chat window is only brought to the front, and `url` is then not loaded.
    if (m_port->window(label) == nullptr) {
        core::WebWindowRequest request;
        request.label = label;
        request.title = k_quick_chat_title;
        request.width = k_quick_chat_width;
        request.height = k_quick_chat_height;
        request.min_width = 320;
        request.min_height = 400;
        request.url = url;
        if (build_web_window(request, nullptr) == nullptr) return Error::message("the quick-chat window cannot be built");
    }
    // Looked up through the port again, because build_web_window registers the new window there
    // under the label.
    gtk_window_present(m_port->window(label));
    return {};
}

Result<void> DesktopApp::build_information_window(const tray::InformationWindowRequest& request) {
    GtkWindow* built = build_web_window(request, nullptr);
    if (built == nullptr) return Error::message("the information window cannot be built");
    gtk_window_present(built);
    return {};
}

// ---- tray and menu -------------------------------------------------------------------------

void DesktopApp::build_app_menu() {
    AppMenuTargets targets;
    targets.window = m_port->window(core::k_main_window);
    targets.view = m_port->web_view(core::k_main_window);
    targets.on_item = [shell = m_shell](std::string_view id) { core::on_app_menu_event(shell, id); };
    targets.on_made = [this](const std::string& id, GtkWidget* item) { m_port->add_menu_item(id, item); };
    GtkWidget* bar = build_app_menu_bar(core::app_menu_model(), targets);
    // Packed at the start, then moved to position 0, so the bar sits above the pane in main's
    // outer box.
    gtk_box_pack_start(GTK_BOX(m_main_box), bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(m_main_box), bar, 0);
    gtk_widget_show_all(bar);
}

// ---- commands ------------------------------------------------------------------------------

bool DesktopApp::route_call(std::string_view command, nlohmann::json arguments, std::string_view window_label,
                            std::function<void(Result<nlohmann::json>)> reply) {
    core::CommandCall call;
    call.name = std::string(command);
    call.arguments = std::move(arguments);
    call.window_label = std::string(window_label);
    call.reply = std::move(reply);
    // False when the router has no route for the name; the bridge then tells the page that the
    // command was not found.
    return m_router->route_desktop_command(std::move(call));
}

}  // namespace zorla::desktop::gtk
