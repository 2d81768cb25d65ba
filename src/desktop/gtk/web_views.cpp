/*
 * Builds the shell's top-level windows, each a GTK window holding a WebKit view, and routes their
 * window, load and navigation signals to the WebViewHost. Each window gets one heap-allocated
 * WindowHandlers that every handler receives; the window owns it through its object data and frees
 * it when destroyed. Only the main window gets the loading-page setup: a theme script injected at
 * document start, a painted background, and a script in the bridge world that reports when the
 * page has been drawn. `make_web_views` and the exported C entry hand out this implementation
 * behind the WebViews interface.
 */
#include "desktop/gtk/web_views.hpp"

#include <webkit2/webkit2.h>

#include <utility>

#include "desktop/gtk/command_bridge.hpp"
#include "desktop/gtk/web_context.hpp"

namespace zorla::desktop::gtk {

namespace {

// Key of the window's object data that owns its WindowHandlers.
constexpr const char* k_window_data = "zorla-window";

/// What the handlers of one window know.
struct WindowHandlers {
    WebViewHost* host = nullptr;
    std::string label;
    /// The navigation and new-window rules of the information window.
    bool information = false;
    /// The window's web view.
    GtkWidget* view = nullptr;
};

// Returning TRUE stops GTK from closing the window, so the host's prevent decision keeps it open;
// any other decision lets the default handler destroy it.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    const auto* window = static_cast<WindowHandlers*>(data);
    return window->host->on_window_event(window->label, core::WindowEvent::close_requested) ==
                   core::EventDecision::prevent
               ? TRUE
               : FALSE;
}

// Returning FALSE lets GTK's own focus handling run too.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    const auto* window = static_cast<WindowHandlers*>(data);
    window->host->on_window_event(window->label, core::WindowEvent::focus_gained);
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    const auto* window = static_cast<WindowHandlers*>(data);
    window->host->on_window_event(window->label, core::WindowEvent::focus_lost);
    return FALSE;
}

// Only load start and load finish are reported; the redirected and committed events are dropped.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    const auto* window = static_cast<WindowHandlers*>(data);
    if (event == WEBKIT_LOAD_STARTED) window->host->on_page_load(window->label, core::PageLoadEvent::started);
    if (event == WEBKIT_LOAD_FINISHED) window->host->on_page_load(window->label, core::PageLoadEvent::finished);
}

// Both navigation and new-window decisions are navigation policy decisions, so one cast serves
// both; a request without an address gives an empty string.
std::string request_address(WebKitPolicyDecision* decision) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri != nullptr ? uri : "";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    const auto* window = static_cast<WindowHandlers*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The web view never opens a window of its own.
        window->host->on_new_window(window->label, window->information, request_address(decision));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Other decision types, such as responses, are left to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    const core::NavigationDecision answer =
        window->host->on_navigation(window->label, window->information, request_address(decision));
    // FALSE hands the decision back to WebKit's default, so the navigation goes ahead; any other
    // answer ignores it.
    if (answer == core::NavigationDecision::allow) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Returning null makes no new view for any request; such requests reach the host through the
// new-window policy instead.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

/// A script condition that holds on the shell's own pages only.
std::string on_own_page() {
    // Both values go through JSON so they enter the script as quoted, escaped string literals; the
    // protocol carries a trailing colon, as `location.protocol` does.
    const nlohmann::json scheme = std::string(manifest::k_asset_scheme) + ":";
    const nlohmann::json host = std::string(manifest::k_asset_host);
    return "location.protocol === " + scheme.dump() + " && location.hostname === " + host.dump();
}

/// The theme script of the loading page: sets the page's mode only on the
/// shell's own pages.
std::string theme_script(std::string_view mode) {
    // The mode is JSON-quoted the same way, so any text stays a single string literal.
    const nlohmann::json mode_text = std::string(mode);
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
    // Waits for the load event (or continues at once if the document is already complete) and for
    // the fonts, then nests two animation frames so the message is posted only after two frames
    // were drawn.
    return "if (" + on_own_page() +
           ") { const loaded = document.readyState === 'complete' ? Promise.resolve() : new Promise((done) => "
           "window.addEventListener('load', done, { once: true })); Promise.all([loaded, document.fonts.ready])"
           ".then(() => requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers[" +
           handler.dump() + "].postMessage('shown')))); }";
}

void on_loading_shown(WebKitUserContentManager*, gpointer, gpointer data) {
    const auto* window = static_cast<WindowHandlers*>(data);
    // The host judges the address the view shows by now, not the page.
    const char* uri = window->view != nullptr ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(window->view)) : nullptr;
    // Nothing is reported while the view has no address yet.
    if (uri != nullptr) window->host->on_loading_page_drawn(uri);
}

/// The loading page's background (its own colours, light or dark as the
/// page will be), so that the pane shows it until the web engine draws its
/// first frame, instead of the window's grey.
std::string loading_background(const std::optional<std::string>& mode) {
    // An explicit mode decides alone: "dark" gives the dark colour, and any other value gives the
    // light one.
    bool dark = mode == "dark";
    // With no mode, the desktop decides: dark when the prefer-dark setting is on or the theme name
    // ends in "-dark", as in "Adwaita-dark".
    if (!mode) {
        gboolean prefer_dark = FALSE;
        gchar* theme = nullptr;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                     &theme, nullptr);
        dark = prefer_dark != FALSE || (theme != nullptr && std::string_view(theme).ends_with("-dark"));
        g_free(theme);
    }
    return dark ? "#0a0a0a" : "#ffffff";
}

void paint_background(GtkWidget* widget, const std::string& colour) {
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "* { background-color: " + colour + "; }";
    // The provider is added only to this widget's style context, so the universal selector styles
    // the pane itself.
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The style context keeps its own reference to the provider, so dropping ours here is enough.
    g_object_unref(css);
}

/// The loading page of `main`: its theme and background from the start,
/// and the report that it is on screen.
void prepare_loading_page(WebKitUserContentManager* content, GtkWidget* pane, WindowHandlers* handlers,
                          const std::optional<std::string>& mode) {
    // Without a mode the page keeps its own theme; only the background follows the desktop.
    if (mode) {
        WebKitUserScript* script =
            webkit_user_script_new(theme_script(*mode).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    paint_background(pane, loading_background(mode));
    // The detailed signal name limits this handler to messages for the loading handler.
    g_signal_connect(content, (std::string("script-message-received::") + k_loading_shown_handler).c_str(),
                     G_CALLBACK(on_loading_shown), handlers);
    // Registered in the bridge world, the same world as the script below, so only scripts in that
    // world can post to it.
    webkit_user_content_manager_register_script_message_handler_in_world(content, k_loading_shown_handler,
                                                                         k_bridge_world);
    WebKitUserScript* shown =
        webkit_user_script_new_for_world(loading_shown_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, k_bridge_world, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, shown);
    webkit_user_script_unref(shown);
}

class WebKitViews final : public WebViews {
public:
    explicit WebKitViews(WebViewHost& host) : m_host(host) {}

    WebViewWindow build_window(const core::WebWindowRequest& request) override {
        GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(window, request.title.c_str());
        gtk_window_set_default_size(window, request.width, request.height);
        gtk_window_set_resizable(window, request.resizable ? TRUE : FALSE);
        GdkGeometry limits{};
        limits.min_width = request.min_width;
        limits.min_height = request.min_height;
        gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);

        // The information rules apply exactly when the request names a section.
        auto* handlers = new WindowHandlers{&m_host, request.label, request.section.has_value()};
        g_object_set_data_full(G_OBJECT(window), k_window_data, handlers,
                               [](gpointer data) { delete static_cast<WindowHandlers*>(data); });

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        WebKitWebView* view = new_shell_web_view(content, m_host);
        // The view holds its own reference to the content manager, so dropping ours here leaves
        // the view owning it while `content` stays usable below.
        g_object_unref(content);
        install_command_bridge(content, view, request.label, m_host);
        // An empty user agent in the request means the host's default.
        const std::string agent = request.user_agent.empty() ? m_host.default_user_agent() : request.user_agent;
        webkit_settings_set_user_agent(webkit_web_view_get_settings(view), agent.c_str());
        // Set before the loading page is prepared, because `on_loading_shown` reads the view from
        // `handlers`.
        handlers->view = GTK_WIDGET(view);
        GtkWidget* pane = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        if (request.label == core::k_main_window) {
            prepare_loading_page(content, pane, handlers, m_host.startup_theme_mode());
            g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), handlers);
        }
        g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), handlers);
        g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), handlers);
        g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), handlers);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), handlers);
        g_signal_connect(view, "create", G_CALLBACK(on_create), handlers);

        // The view sits in `pane`, whose painted background shows until the engine's first frame,
        // and `pane` sits in `box`, which is returned with the window and the view.
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_end(GTK_BOX(pane), GTK_WIDGET(view), TRUE, TRUE, 0);
        gtk_box_pack_end(GTK_BOX(box), pane, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        // Every signal is connected before the load starts, so the first load and policy events
        // reach their handlers.
        webkit_web_view_load_uri(view, request.url.c_str());
        gtk_widget_show_all(GTK_WIDGET(window));
        return WebViewWindow{window, GTK_WIDGET(view), box};
    }

    // Neither a cancellable nor a callback is given, so the script's result and any error are
    // dropped.
    void run_script(GtkWidget* view, const std::string& script) override {
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void load(GtkWidget* view, const std::string& url) override {
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    }

    std::optional<std::string> address(GtkWidget* view) override {
        const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
        // A view that has not loaded anything yet has no address.
        if (uri == nullptr) return std::nullopt;
        return std::string(uri);
    }

private:
    WebViewHost& m_host;
};

}  // namespace

std::unique_ptr<WebViews> make_web_views(WebViewHost& host) { return std::make_unique<WebKitViews>(host); }

}  // namespace zorla::desktop::gtk

// The one name the module exports (see `k_web_views_entry`).
extern "C" __attribute__((visibility("default"))) zorla::desktop::gtk::WebViews* zorla_make_web_views(
    zorla::desktop::gtk::WebViewHost* host) {
    // Ownership passes to the caller as a raw pointer; `host` is dereferenced, so it must not be
    // null.
    return zorla::desktop::gtk::make_web_views(*host).release();
}
