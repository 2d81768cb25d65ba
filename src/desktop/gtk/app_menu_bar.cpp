/*
 * Builds a GTK menu bar for one window from the shell's menu model. Each entry becomes a
 * separator, a submenu built recursively, a standard item that acts on the window or its web view,
 * or an own item that reports its id through targets.on_item. All shortcuts go into one accel
 * group attached to the window. Each activate handler holds a heap-allocated action, which the
 * closure's destroy notify deletes.
 */
#include "desktop/gtk/app_menu_bar.hpp"

#include <memory>

#include "desktop/gtk/accelerators.hpp"

namespace zorla::desktop::gtk {

namespace {

/// Menu labels show "_" and "&" as they are: GTK's mnemonic marker is
/// doubled.
std::string literal_label(std::string_view label) {
    // E.g. "Save_as" becomes "Save__as", while "&" passes unchanged, so no label built here gets a
    // mnemonic.
    std::string out;
    for (const char c : label) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

struct Standard {
    const char* label;
    const char* accelerator;
};

// Gives accelerator strings in gtk_accelerator_parse's syntax; maximize has none. The fallback
// after the switch runs only for a value outside the enumeration.
Standard standard_of(core::StandardMenuItem item) {
    using core::StandardMenuItem;
    switch (item) {
    case StandardMenuItem::close_window: return {"Close Window", "<Control>w"};
    case StandardMenuItem::undo: return {"Undo", "<Control>z"};
    case StandardMenuItem::redo: return {"Redo", "<Control><Shift>z"};
    case StandardMenuItem::cut: return {"Cut", "<Control>x"};
    case StandardMenuItem::copy: return {"Copy", "<Control>c"};
    case StandardMenuItem::paste: return {"Paste", "<Control>v"};
    case StandardMenuItem::select_all: return {"Select All", "<Control>a"};
    case StandardMenuItem::fullscreen: return {"Toggle Full Screen", "F11"};
    case StandardMenuItem::minimize: return {"Minimize", "<Control>m"};
    case StandardMenuItem::maximize: return {"Maximize", nullptr};
    }
    return {"", nullptr};
}

struct StandardAction {
    core::StandardMenuItem item;
    GtkWindow* window;
    WebKitWebView* view;
};

void run_standard(GtkMenuItem*, gpointer data) {
    // data is the StandardAction bound at connect time. Editing commands go to the web view and
    // are skipped when the target has no view; window actions go to the GTK window.
    const auto* action = static_cast<StandardAction*>(data);
    using core::StandardMenuItem;
    const auto edit = [&](const char* command) {
        if (action->view != nullptr) webkit_web_view_execute_editing_command(action->view, command);
    };
    switch (action->item) {
    case StandardMenuItem::close_window: gtk_window_close(action->window); break;
    case StandardMenuItem::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case StandardMenuItem::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case StandardMenuItem::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case StandardMenuItem::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case StandardMenuItem::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case StandardMenuItem::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case StandardMenuItem::fullscreen: {
        GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(action->window));
        // Full screen toggles on the native window's current state; before the window has a
        // GdkWindow it counts as not full.
        const bool full = native != nullptr && (gdk_window_get_state(native) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        if (full) {
            gtk_window_unfullscreen(action->window);
        } else {
            gtk_window_fullscreen(action->window);
        }
        break;
    }
    case StandardMenuItem::minimize: gtk_window_iconify(action->window); break;
    case StandardMenuItem::maximize:
        // Maximize toggles in the same way, reading the GTK window's maximized state.
        if (gtk_window_is_maximized(action->window) != FALSE) {
            gtk_window_unmaximize(action->window);
        } else {
            gtk_window_maximize(action->window);
        }
        break;
    }
}

struct OwnAction {
    std::string id;
    std::function<void(std::string_view)> on_item;
};

GtkWidget* build_entry(const core::MenuEntry& entry, const AppMenuTargets& targets, GtkAccelGroup* accelerators) {
    using Kind = core::MenuEntry::Kind;
    switch (entry.kind) {
    case Kind::separator: return gtk_separator_menu_item_new();
    case Kind::submenu: {
        GtkWidget* item = gtk_menu_item_new_with_mnemonic(literal_label(entry.label.value_or("")).c_str());
        GtkWidget* menu = gtk_menu_new();
        // Every submenu uses the same accel group, the one attached to the window.
        gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
        for (const core::MenuEntry& child : entry.children) {
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_entry(child, targets, accelerators));
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
        return item;
    }
    case Kind::standard: {
        // A standard entry without a value falls back to close_window, and a label given on the
        // entry replaces the standard label.
        const core::StandardMenuItem which = entry.standard.value_or(core::StandardMenuItem::close_window);
        const Standard standard = standard_of(which);
        GtkWidget* item =
            gtk_menu_item_new_with_mnemonic(literal_label(entry.label.value_or(standard.label)).c_str());
        if (standard.accelerator != nullptr) {
            guint key = 0;
            GdkModifierType modifiers{};
            // Only the fixed strings from standard_of are parsed here; an item whose standard has
            // no accelerator gets no shortcut.
            gtk_accelerator_parse(standard.accelerator, &key, &modifiers);
            gtk_widget_add_accelerator(item, "activate", accelerators, key, modifiers, GTK_ACCEL_VISIBLE);
        }
        // One StandardAction is allocated per item and freed by the destroy notify when the signal
        // closure is destroyed.
        g_signal_connect_data(item, "activate", G_CALLBACK(run_standard),
                              new StandardAction{which, targets.window, targets.view},
                              [](gpointer data, GClosure*) { delete static_cast<StandardAction*>(data); },
                              GConnectFlags{});
        return item;
    }
    // Plain items leave the switch and are built below.
    case Kind::item: break;
    }
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(literal_label(entry.label.value_or("")).c_str());
    if (entry.accelerator) {
        // Accelerator text that parse_accelerator rejects leaves the item without a shortcut and
        // does not fail the build.
        if (const auto accelerator = parse_accelerator(*entry.accelerator)) {
            gtk_widget_add_accelerator(item, "activate", accelerators, accelerator->key, accelerator->modifiers,
                                       GTK_ACCEL_VISIBLE);
        }
    }
    // The widget name is set to the entry's id.
    gtk_widget_set_name(item, entry.id.c_str());
    // The handler reports the id copied at build time; when on_item is empty, activating the item
    // does nothing.
    g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            const auto* action = static_cast<OwnAction*>(data);
            if (action->on_item) action->on_item(action->id);
        }),
        new OwnAction{entry.id, targets.on_item}, [](gpointer data, GClosure*) { delete static_cast<OwnAction*>(data); },
        GConnectFlags{});
    // on_made receives each plain item's id and widget as soon as the item is built, before it is
    // appended to its menu.
    if (targets.on_made) targets.on_made(entry.id, item);
    return item;
}

}  // namespace

GtkWidget* build_app_menu_bar(const std::vector<core::MenuEntry>& model, const AppMenuTargets& targets) {
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    // The window takes its own reference to the group, so the local reference can be released once
    // the bar is built.
    gtk_window_add_accel_group(targets.window, accelerators);
    GtkWidget* bar = gtk_menu_bar_new();
    for (const core::MenuEntry& entry : model) {
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), build_entry(entry, targets, accelerators));
    }
    g_object_unref(accelerators);
    return bar;
}

}  // namespace zorla::desktop::gtk
