/*
 * Keeps the toolkit's side of the shell's UI requests: windows (each with an optional web view) by
 * label, application-menu items and tray-icon removers by id, and the GLib main loop with its exit
 * status. Registration runs directly on the main thread. The queries and actions hand their work
 * to the main thread through m_main and wait for its answer, or post it without waiting. run()
 * blocks in the loop until quit() stops it, then closes m_main. Exit requests go past the exit
 * handler first, which may refuse them.
 */
#include "gtk/gtk_ui_port.hpp"

#include <cstdio>
#include <unistd.h>

namespace zorla::desktop::gtk {

namespace {

Error absent_window(std::string_view label) { return Error::message("window not found: " + std::string(label)); }
Error loop_ended() { return Error::message("the application loop has ended"); }

}  // namespace

GtkUiPort::GtkUiPort() = default;

void GtkUiPort::add_window(std::string label, GtkWindow* window, WebKitWebView* view) {
    struct Forget {
        GtkUiPort* port;
        std::string label;
        GtkWindow* window;
    };
    // The entry is forgotten when GTK destroys the window. The heap record is freed by the
    // closure's destroy notify when the handler is disconnected or the window finalised, so it is
    // freed once and never leaks.
    auto* forget = new Forget{this, label, window};
    g_signal_connect_data(
        window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto* f = static_cast<Forget*>(data);
            const auto found = f->port->m_windows.find(f->label);
            // Erases only if the label still names this very window: a later add_window under the
            // same label overwrites the entry, and destroying the old window must not remove the
            // new one.
            if (found != f->port->m_windows.end() && found->second.window == f->window) f->port->m_windows.erase(found);
        }),
        forget, [](gpointer data, GClosure*) { delete static_cast<Forget*>(data); }, GConnectFlags{});
    // An existing entry under the same label is replaced, not kept.
    m_windows[std::move(label)] = Window{window, view};
}

GtkWindow* GtkUiPort::window(std::string_view label) const {
    const auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second.window;
}

WebKitWebView* GtkUiPort::web_view(std::string_view label) const {
    const auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second.view;
}

void GtkUiPort::add_menu_item(std::string id, GtkWidget* item) { m_menu_items[std::move(id)] = item; }

void GtkUiPort::add_tray_icon(std::string id, std::function<void()> remove) {
    m_tray_icons[std::move(id)] = std::move(remove);
}

int GtkUiPort::run() {
    // A null context means the default main context, so GTK's events and anything attached to that
    // context are dispatched while run() blocks here.
    m_loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(m_loop);
    // The main-thread channel is closed once the loop has stopped and before the loop is freed.
    m_main.close();
    g_main_loop_unref(m_loop);
    // Cleared so that a quit() after run() has returned does not touch the freed loop.
    m_loop = nullptr;
    return m_exit_status;
}

void GtkUiPort::quit(int status) {
    // The status is stored even when no loop runs yet; run() returns whatever was stored last.
    m_exit_status = status;
    if (m_loop != nullptr) g_main_loop_quit(m_loop);
}

void GtkUiPort::exit_requested(int status) {
    // A handler answering prevent cancels the exit; with no handler set the exit always goes
    // ahead.
    if (m_exit_handler && m_exit_handler() == core::EventDecision::prevent) return;
    quit(status);
}

// Every window action goes through here. The lookup and the step both run on the main thread, so
// the map and the widgets are touched only there. An unknown label gives "window not found:
// <label>", and loop_ended() is the fallback answer passed to the call.
Result<void> GtkUiPort::with_window(std::string_view label, std::function<Result<void>(const Window&)> step) {
    return m_main.call<Result<void>>(
        [this, name = std::string(label), step = std::move(step)]() -> Result<void> {
            const auto found = m_windows.find(name);
            if (found == m_windows.end()) return absent_window(name);
            return step(found->second);
        },
        loop_ended());
}

bool GtkUiPort::has_window(std::string_view label) {
    return m_main.call<bool>([this, name = std::string(label)] { return m_windows.contains(name); }, false);
}

Result<void> GtkUiPort::show_window(std::string_view label) {
    return with_window(label, [](const Window& w) -> Result<void> {
        gtk_widget_show(GTK_WIDGET(w.window));
        return {};
    });
}

Result<void> GtkUiPort::unminimize_window(std::string_view label) {
    return with_window(label, [](const Window& w) -> Result<void> {
        gtk_window_deiconify(w.window);
        return {};
    });
}

Result<void> GtkUiPort::focus_window(std::string_view label) {
    return with_window(label, [](const Window& w) -> Result<void> {
        gtk_window_present(w.window);
        return {};
    });
}

Result<void> GtkUiPort::hide_window(std::string_view label) {
    return with_window(label, [](const Window& w) -> Result<void> {
        gtk_widget_hide(GTK_WIDGET(w.window));
        return {};
    });
}

Result<void> GtkUiPort::destroy_window(std::string_view label) {
    return with_window(label, [](const Window& w) -> Result<void> {
        gtk_widget_destroy(GTK_WIDGET(w.window));
        return {};
    });
}

Result<bool> GtkUiPort::is_window_visible(std::string_view label) {
    // The step writes into this local by reference. That works because with_window returns the
    // step's own result, so the step has finished by the time it returns.
    bool visible = false;
    auto asked = with_window(label, [&visible](const Window& w) -> Result<void> {
        visible = gtk_widget_get_visible(GTK_WIDGET(w.window)) != FALSE;
        return {};
    });
    // A missing window or an ended loop is passed on as the failure, not as "not visible".
    if (!asked.ok()) return std::move(asked).error();
    return visible;
}

Result<bool> GtkUiPort::is_window_focused(std::string_view label) {
    bool focused = false;
    auto asked = with_window(label, [&focused](const Window& w) -> Result<void> {
        focused = gtk_window_is_active(w.window) != FALSE;
        return {};
    });
    if (!asked.ok()) return std::move(asked).error();
    return focused;
}

Result<void> GtkUiPort::run_script(std::string_view label, std::string_view script) {
    return with_window(label, [text = std::string(script)](const Window& w) -> Result<void> {
        // A window registered without a view fails here rather than handing WebKit a null view.
        if (w.view == nullptr) return Error::message("the window has no web view");
        // The script runs once the page takes it; what it returns or throws
        // is not waited for.
        webkit_web_view_evaluate_javascript(w.view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return {};
    });
}

Result<void> GtkUiPort::load_url(std::string_view label, std::string_view url) {
    return with_window(label, [address = std::string(url)](const Window& w) -> Result<void> {
        if (w.view == nullptr) return Error::message("the window has no web view");
        webkit_web_view_load_uri(w.view, address.c_str());
        return {};
    });
}

Result<std::string> GtkUiPort::webview_url(std::string_view label) {
    std::string address;
    auto asked = with_window(label, [&address](const Window& w) -> Result<void> {
        if (w.view == nullptr) return Error::message("the window has no web view");
        const char* uri = webkit_web_view_get_uri(w.view);
        // WebKit has no address for a view that has loaded nothing yet; that case is reported as a
        // failure, not as an empty string.
        if (uri == nullptr) return Error::message("the web view has no address");
        address = uri;
        return {};
    });
    if (!asked.ok()) return std::move(asked).error();
    return address;
}

void GtkUiPort::set_menu_item_enabled(std::string_view id, bool enabled) {
    const bool done = m_main.call<bool>(
        [this, name = std::string(id), enabled] {
            const auto found = m_menu_items.find(name);
            // An unknown id is ignored silently.
            if (found != m_menu_items.end()) gtk_widget_set_sensitive(found->second, enabled);
            return true;
        },
        false);
    if (!done) return;
}

bool GtkUiPort::has_tray_icon(std::string_view id) {
    return m_main.call<bool>([this, name = std::string(id)] { return m_tray_icons.contains(name); }, false);
}

Result<void> GtkUiPort::remove_tray_icon(std::string_view id) {
    return m_main.call<Result<void>>(
        [this, name = std::string(id)]() -> Result<void> {
            const auto found = m_tray_icons.find(name);
            if (found == m_tray_icons.end()) return Error::message("tray icon not found: " + name);
            // The remover is taken out and its entry erased before it runs, so a remover that
            // reaches back into m_tray_icons cannot disturb the iterator or find its own entry. An
            // entry stored with an empty function is removed without a call.
            auto remove = std::move(found->second);
            m_tray_icons.erase(found);
            if (remove) remove();
            return {};
        },
        loop_ended());
}

Result<void> GtkUiPort::post_to_main_thread(std::function<void()> task) { return m_main.post(std::move(task)); }

Result<void> GtkUiPort::request_exit(int status) {
    // Posted, not waited for: the result says only whether the task was queued. The exit handler
    // may still refuse the exit on the main thread.
    return m_main.post([this, status] { exit_requested(status); });
}

void GtkUiPort::exit_now(int status) {
    // Flushes every C stdio stream, then ends the process at once with _exit. No atexit handlers,
    // static destructors or loop shutdown run, so buffered output would otherwise be lost.
    std::fflush(nullptr);
    ::_exit(status);
}

Result<void> GtkUiPort::open_with_system(std::string_view address) {
    return m_main.call<Result<void>>(
        [text = std::string(address)]() -> Result<void> {
            GError* error = nullptr;
            if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error) != FALSE) return {};
            // GLib may fail without setting an error, and the text is then "no handler". The
            // GError is freed only after its message has been copied into the Error.
            Error failure = Error::message(error != nullptr ? error->message : "no handler");
            if (error != nullptr) g_error_free(error);
            return failure;
        },
        loop_ended());
}

}  // namespace zorla::desktop::gtk
