/*
 * Implements the GTK port: windows, menu items and tray icons live in maps keyed by label or id
 * that only the main thread touches. Port calls reach that thread through the main-thread
 * dispatcher, either waited for with `call`, which has a fallback result once the loop has ended,
 * or only posted. Windows leave their map by themselves through their destroy signal. `run` owns
 * the application loop and closes the dispatcher when the loop returns; `quit` and
 * `exit_requested` end it. A session-bus watch keeps an atomic flag saying whether a tray host is
 * present.
 */
#include "desktop/gtk/app_port.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>

namespace zorla::desktop::gtk {

namespace {

// These error builders serve as results and as the fallbacks of waited-for calls; `loop_ended` is
// what a call gets once the main thread no longer runs tasks.
Error absent_window(std::string_view label) { return Error::message("window not found: " + std::string(label)); }
Error loop_ended() { return Error::message("the application loop has ended"); }
Error no_web_view() { return Error::message("the window has no web view"); }

/// The bus name a status notifier host (a tray) registers its items with.
constexpr const char* k_tray_host_name = "org.kde.StatusNotifierWatcher";

}  // namespace

GtkAppPort::GtkAppPort() {
    // The appeared and vanished callbacks set and clear the flag. The port is passed as user data
    // with no destroy notify, so the watch must be removed before the port goes, which the
    // destructor does.
    m_tray_host_watch = g_bus_watch_name(
        G_BUS_TYPE_SESSION, k_tray_host_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            static_cast<GtkAppPort*>(self)->m_tray_host.store(true);
        },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<GtkAppPort*>(self)->m_tray_host.store(false); },
        this, nullptr);
}

GtkAppPort::~GtkAppPort() {
    if (m_tray_host_watch != 0) g_bus_unwatch_name(m_tray_host_watch);
}

void GtkAppPort::add_window(std::string label, GtkWindow* window, GtkWidget* view) {
    // This holds what the destroy handler needs. The connection owns it, and its destroy notify
    // frees it when the handler is disconnected or the window is finalized.
    struct Forget {
        GtkAppPort* port;
        std::string label;
        GtkWindow* window;
    };
    auto* forget = new Forget{this, label, window};
    g_signal_connect_data(
        window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto* f = static_cast<Forget*>(data);
            const auto found = f->port->m_windows.find(f->label);
            // The entry is erased only if the label still maps to this very window, so the destroy
            // of an old window leaves a newer registration under the same label alone.
            if (found != f->port->m_windows.end() && found->second.window == f->window) f->port->m_windows.erase(found);
        }),
        forget, [](gpointer data, GClosure*) { delete static_cast<Forget*>(data); }, GConnectFlags{});
    // A second registration under the same label replaces the first; by the check above, the old
    // window's handler then no longer erases anything.
    m_windows[std::move(label)] = Window{window, view};
}

GtkWindow* GtkAppPort::window(std::string_view label) const {
    const auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second.window;
}

GtkWidget* GtkAppPort::view_widget(std::string_view label) const {
    const auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second.view;
}

// Registering the same id again replaces the widget kept for it; `set_menu_item_enabled` looks
// items up here.
void GtkAppPort::add_menu_item(std::string id, GtkWidget* item) { m_menu_items[std::move(id)] = item; }

void GtkAppPort::add_tray_icon(std::string id, std::function<void()> remove) {
    m_tray_icons[std::move(id)] = std::move(remove);
}

// This blocks in the loop. After it returns, the dispatcher is closed first so later waited-for
// calls get their fallback, and only then is the loop released and `m_loop` cleared so `quit` no
// longer touches it.
int GtkAppPort::run() {
    m_loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(m_loop);
    m_main.close();
    g_main_loop_unref(m_loop);
    m_loop = nullptr;
    return m_exit_status;
}

void GtkAppPort::quit(int status) {
    // Without a running loop, only the status is stored.
    m_exit_status = status;
    if (m_loop != nullptr) g_main_loop_quit(m_loop);
}

void GtkAppPort::exit_requested(int status) {
    // With no handler set, the exit always goes through; only an explicit `prevent` keeps the loop
    // running.
    if (m_exit_handler && m_exit_handler() == core::EventDecision::prevent) return;
    quit(status);
}

// The label is copied because the caller's view may not outlive the hop. The lookup happens on the
// main thread, so a window destroyed in between yields `absent_window`.
Result<void> GtkAppPort::with_window(std::string_view label, std::function<Result<void>(const Window&)> step) {
    return m_main.call<Result<void>>(
        [this, name = std::string(label), step = std::move(step)]() -> Result<void> {
            const auto found = m_windows.find(name);
            if (found == m_windows.end()) return absent_window(name);
            return step(found->second);
        },
        loop_ended());
}

bool GtkAppPort::has_window(std::string_view label) {
    return m_main.call<bool>([this, name = std::string(label)] { return m_windows.contains(name); }, false);
}

Result<void> GtkAppPort::show_window(std::string_view label) {
    return with_window(label, [](const Window& w) -> Result<void> {
        gtk_widget_show(GTK_WIDGET(w.window));
        return {};
    });
}

Result<void> GtkAppPort::unminimize_window(std::string_view label) {
    return with_window(label, [](const Window& w) -> Result<void> {
        gtk_window_deiconify(w.window);
        return {};
    });
}

Result<void> GtkAppPort::focus_window(std::string_view label) {
    return with_window(label, [](const Window& w) -> Result<void> {
        gtk_window_present(w.window);
        return {};
    });
}

Result<void> GtkAppPort::hide_window(std::string_view label) {
    return with_window(label, [](const Window& w) -> Result<void> {
        gtk_widget_hide(GTK_WIDGET(w.window));
        return {};
    });
}

Result<void> GtkAppPort::destroy_window(std::string_view label) {
    return with_window(label, [](const Window& w) -> Result<void> {
        gtk_widget_destroy(GTK_WIDGET(w.window));
        return {};
    });
}

Result<bool> GtkAppPort::is_window_visible(std::string_view label) {
    // The step fills this through a reference, which works only because `with_window` waits for
    // the task while `visible` is still alive.
    bool visible = false;
    auto asked = with_window(label, [&visible](const Window& w) -> Result<void> {
        visible = gtk_widget_get_visible(GTK_WIDGET(w.window)) != FALSE;
        return {};
    });
    // Either error, an absent window or an ended loop, is passed on; otherwise the captured flag
    // is returned.
    if (!asked.ok()) return std::move(asked).error();
    return visible;
}

Result<bool> GtkAppPort::is_window_focused(std::string_view label) {
    bool focused = false;
    auto asked = with_window(label, [&focused](const Window& w) -> Result<void> {
        focused = gtk_window_is_active(w.window) != FALSE;
        return {};
    });
    if (!asked.ok()) return std::move(asked).error();
    return focused;
}

Result<void> GtkAppPort::run_script(std::string_view label, std::string_view script) {
    return with_window(label, [this, text = std::string(script)](const Window& w) -> Result<void> {
        // A registered view widget and the web views object are both needed, so before
        // `set_web_views` every window fails here.
        if (w.view == nullptr || m_views == nullptr) return no_web_view();
        // The script runs once the page takes it; what it returns or throws
        // is not waited for.
        m_views->run_script(w.view, text);
        return {};
    });
}

Result<void> GtkAppPort::load_url(std::string_view label, std::string_view url) {
    return with_window(label, [this, address = std::string(url)](const Window& w) -> Result<void> {
        if (w.view == nullptr || m_views == nullptr) return no_web_view();
        m_views->load(w.view, address);
        return {};
    });
}

Result<std::string> GtkAppPort::webview_url(std::string_view label) {
    std::string address;
    auto asked = with_window(label, [this, &address](const Window& w) -> Result<void> {
        if (w.view == nullptr || m_views == nullptr) return no_web_view();
        // A view without an address is an error rather than an empty string.
        std::optional<std::string> current = m_views->address(w.view);
        if (!current) return Error::message("the web view has no address");
        address = std::move(*current);
        return {};
    });
    if (!asked.ok()) return std::move(asked).error();
    return address;
}

void GtkAppPort::set_menu_item_enabled(std::string_view id, bool enabled) {
    const bool done = m_main.call<bool>(
        [this, name = std::string(id), enabled] {
            // An unknown id is ignored and still counts as done.
            const auto found = m_menu_items.find(name);
            if (found != m_menu_items.end()) gtk_widget_set_sensitive(found->second, enabled);
            return true;
        },
        false);
    if (!done) return;
}

bool GtkAppPort::has_tray_icon(std::string_view id) {
    return m_main.call<bool>([this, name = std::string(id)] { return m_tray_icons.contains(name); }, false);
}

Result<void> GtkAppPort::remove_tray_icon(std::string_view id) {
    return m_main.call<Result<void>>(
        [this, name = std::string(id)]() -> Result<void> {
            const auto found = m_tray_icons.find(name);
            if (found == m_tray_icons.end()) return Error::message("tray icon not found: " + name);
            // The remover is moved out and the entry erased before it runs, so the map no longer
            // lists the icon while removal happens; an empty remover just drops the entry.
            auto remove = std::move(found->second);
            m_tray_icons.erase(found);
            if (remove) remove();
            return {};
        },
        loop_ended());
}

// This is read without a thread hop; the atomic makes it usable from any thread.
bool GtkAppPort::has_tray_host() { return m_tray_host.load(); }

Result<void> GtkAppPort::post_to_main_thread(std::function<void()> task) { return m_main.post(std::move(task)); }

Result<void> GtkAppPort::request_exit(int status) {
    // The request is only posted: the exit handler decides later on the main thread, and the
    // result says only whether the post succeeded.
    return m_main.post([this, status] { exit_requested(status); });
}

void GtkAppPort::exit_now(int status) {
    // `_exit` skips stdio's flushing at exit, so all open output streams are flushed first.
    std::fflush(nullptr);
    ::_exit(status);
}

Result<void> GtkAppPort::open_with_system(std::string_view address) {
    return m_main.call<Result<void>>(
        [text = std::string(address)]() -> Result<void> {
            GError* error = nullptr;
            // On failure GLib's message is used if it set one, else a generic text; the GError is
            // freed only after the error has been built from it.
            if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error) != FALSE) return {};
            Error failure = Error::message(error != nullptr ? error->message : "no handler");
            if (error != nullptr) g_error_free(error);
            return failure;
        },
        loop_ended());
}

}  // namespace zorla::desktop::gtk
