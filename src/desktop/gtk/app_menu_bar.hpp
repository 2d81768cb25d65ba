#pragma once

// The application menu as a GTK menu bar: the shell's own items (id
// "menu:" + action) report their clicks; the standard items carry out
// their command themselves on the window that holds the menu.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/app_menu.hpp"

namespace zorla::desktop::gtk {

struct AppMenuTargets {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    /// A click on an own item, with its id.
    std::function<void(std::string_view id)> on_item;
    /// Each own item as it is made (id, widget).
    std::function<void(const std::string& id, GtkWidget* item)> on_made;
};

/// Builds the menu bar of `model` for `targets.window`, its accelerators in
/// the window's accelerator group. Main thread.
GtkWidget* build_app_menu_bar(const std::vector<core::MenuEntry>& model, const AppMenuTargets& targets);

}  // namespace zorla::desktop::gtk
