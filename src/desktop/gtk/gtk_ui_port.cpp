/*
 * Casts a labelled window's view widget to a WebKitGTK web view, passing null through.
 */
#include "desktop/gtk/gtk_ui_port.hpp"

namespace zorla::desktop::gtk {

WebKitWebView* GtkUiPort::web_view(std::string_view label) const {
    GtkWidget* view = view_widget(label);
    return view != nullptr ? WEBKIT_WEB_VIEW(view) : nullptr;
}

}  // namespace zorla::desktop::gtk
