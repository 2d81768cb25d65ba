/*
 * Implements the port's web-view operations on WebKitGTK: each receives a window's widget, casts
 * it to a web view, and fires scripts and loads without waiting, while reading the address fails
 * if the view has none.
 */
#include "gtk/gtk_ui_port.hpp"

namespace zorla::desktop::gtk {

WebKitWebView* GtkUiPort::web_view(std::string_view label) const {
    GtkWidget* view = view_widget(label);
    // A window without a widget yields null, so the cast is never given null.
    return view != nullptr ? WEBKIT_WEB_VIEW(view) : nullptr;
}

Result<void> GtkUiPort::run_view_script(GtkWidget* view, const std::string& script) {
    // The script runs once the page takes it; what it returns or throws is
    // not waited for.
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
}

Result<void> GtkUiPort::load_view(GtkWidget* view, const std::string& url) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    return {};
}

Result<std::string> GtkUiPort::view_address(GtkWidget* view) {
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
    if (uri == nullptr) return Error::message("the web view has no address");
    return std::string(uri);
}

}  // namespace zorla::desktop::gtk
