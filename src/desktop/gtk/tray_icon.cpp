#include "desktop/gtk/tray_icon.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include "desktop/gtk/accelerators.hpp"

namespace zorla::desktop::gtk {

namespace {

constexpr const char* k_node_id = "zorla-tray-id";
/// The item's handler of its clicks, as returned by the signal connection.
constexpr const char* k_click_handler = "zorla-tray-click";

/// `text` with each doubled `single` taken as one, and every `doubled`
/// written twice.
std::string swap_escapes(std::string_view text, char single, char doubled) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == single && i + 1 < text.size() && text[i + 1] == single) ++i;
        out += c;
        if (c == doubled) out += doubled;
    }
    return out;
}

/// The tree's label ("&" doubled) as GTK shows it literally: one "&", and
/// "_" doubled so that no letter becomes a mnemonic.
std::string native_label(std::string_view text) { return swap_escapes(text, '&', '_'); }

std::string tree_label(std::string_view native) { return swap_escapes(native, '_', '&'); }

struct Click {
    std::string id;
    TrayClick on_click;
};

GtkWidget* build_node(const tray::TrayMenuNode& node, const TrayClick& on_click, GtkAccelGroup* accelerators) {
    using tray::EntryKind;
    if (node.kind == EntryKind::separator) return gtk_separator_menu_item_new();
    const std::string label = native_label(node.text);
    GtkWidget* item = node.kind == EntryKind::check_item ? gtk_check_menu_item_new_with_mnemonic(label.c_str())
                                                         : gtk_menu_item_new_with_mnemonic(label.c_str());
    g_object_set_data_full(G_OBJECT(item), k_node_id, g_strdup(node.id.c_str()), g_free);
    gtk_widget_set_sensitive(item, node.enabled);
    if (node.kind == EntryKind::check_item) {
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node.checked);
    }
    if (node.accelerator) {
        if (const auto accelerator = parse_accelerator(*node.accelerator)) {
            gtk_widget_add_accelerator(item, "activate", accelerators, accelerator->key, accelerator->modifiers,
                                       GTK_ACCEL_VISIBLE);
        }
    }
    if (node.kind == EntryKind::submenu) {
        GtkWidget* menu = gtk_menu_new();
        for (const tray::TrayMenuNode& child : node.children) {
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_node(child, on_click, accelerators));
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
        return item;
    }
    const gulong handler = g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            const auto* click = static_cast<Click*>(data);
            if (click->on_click) click->on_click(click->id);
        }),
        new Click{node.id, on_click}, [](gpointer data, GClosure*) { delete static_cast<Click*>(data); },
        GConnectFlags{});
    g_object_set_data(G_OBJECT(item), k_click_handler, reinterpret_cast<gpointer>(static_cast<guintptr>(handler)));
    return item;
}

/// Gives every check item of `menu`, built from `nodes`, the tick its node
/// holds. GTK flips a check item's tick itself when it is clicked, before
/// the click is reported, while the tick belongs to the model: a click
/// changes it only through the refresh that follows, if at all. Setting a
/// tick activates the item, so its click handler is held back meanwhile.
void restore_check_marks(GtkWidget* menu, const std::vector<tray::TrayMenuNode>& nodes) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    auto node = nodes.begin();
    for (GList* link = children; link != nullptr && node != nodes.end(); link = link->next, ++node) {
        GtkWidget* item = GTK_WIDGET(link->data);
        if (node->kind == tray::EntryKind::submenu) {
            if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) {
                restore_check_marks(submenu, node->children);
            }
            continue;
        }
        if (node->kind != tray::EntryKind::check_item || !GTK_IS_CHECK_MENU_ITEM(item)) continue;
        GtkCheckMenuItem* check = GTK_CHECK_MENU_ITEM(item);
        if ((gtk_check_menu_item_get_active(check) != FALSE) == node->checked) continue;
        const auto handler =
            static_cast<gulong>(reinterpret_cast<guintptr>(g_object_get_data(G_OBJECT(item), k_click_handler)));
        if (handler != 0) g_signal_handler_block(item, handler);
        gtk_check_menu_item_set_active(check, node->checked ? TRUE : FALSE);
        if (handler != 0) g_signal_handler_unblock(item, handler);
    }
    g_list_free(children);
}

}  // namespace

GtkWidget* build_native_tray_menu(const std::vector<tray::TrayMenuNode>& nodes, const TrayClick& on_click,
                                  GtkAccelGroup* accelerators) {
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
    for (const tray::TrayMenuNode& node : nodes) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_node(node, on_click, accelerators));
    }
    gtk_widget_show_all(menu);
    return menu;
}

std::vector<tray::TrayMenuNode> read_native_tray_menu(GtkWidget* menu) {
    std::vector<tray::TrayMenuNode> nodes;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* link = children; link != nullptr; link = link->next) {
        GtkWidget* item = GTK_WIDGET(link->data);
        tray::TrayMenuNode node;
        if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
            node.kind = tray::EntryKind::separator;
            nodes.push_back(std::move(node));
            continue;
        }
        const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), k_node_id));
        node.id = id != nullptr ? id : "";
        node.text = tree_label(gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
        node.enabled = gtk_widget_get_sensitive(item) != FALSE;
        GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item));
        if (submenu != nullptr) {
            node.kind = tray::EntryKind::submenu;
            node.children = read_native_tray_menu(submenu);
        } else if (GTK_IS_CHECK_MENU_ITEM(item)) {
            node.kind = tray::EntryKind::check_item;
            node.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != FALSE;
        } else {
            node.kind = tray::EntryKind::item;
        }
        // The shortcut the item answers to and shows.
        GList* closures = gtk_widget_list_accel_closures(item);
        for (GList* each = closures; each != nullptr && !node.accelerator; each = each->next) {
            auto* closure = static_cast<GClosure*>(each->data);
            GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
            GtkAccelKey* key = group == nullptr ? nullptr
                                                : gtk_accel_group_find(
                                                      group,
                                                      [](GtkAccelKey*, GClosure* found, gpointer wanted) -> gboolean {
                                                          return found == wanted ? TRUE : FALSE;
                                                      },
                                                      closure);
            if (key != nullptr) {
                gchar* name = gtk_accelerator_name(key->accel_key, key->accel_mods);
                node.accelerator = name;
                g_free(name);
            }
        }
        g_list_free(closures);
        nodes.push_back(std::move(node));
    }
    g_list_free(children);
    return nodes;
}

Result<void> write_tray_icon_file(std::span<const unsigned char> rgba, const std::filesystem::path& folder,
                                  std::string_view name) {
    constexpr int side = 32;
    if (rgba.size() != std::size_t(side * side * 4)) return Error::message("the icon is not 32 × 32 RGBA");
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4,
                                                 nullptr, nullptr);
    const std::filesystem::path file = folder / (std::string(name) + ".png");
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (saved != FALSE) return {};
    Error failure = Error::message(error != nullptr ? error->message : "cannot save").context("write " + file.string());
    if (error != nullptr) g_error_free(error);
    return failure;
}

TrayIcon::TrayIcon(const std::string& id, const std::string& title, const std::filesystem::path& icon_folder,
                   const std::string& icon_name, TrayClick on_click)
    : m_accelerators(gtk_accel_group_new()), m_on_click(std::move(on_click)) {
    // The icon by its file's full path rather than through an icon theme
    // path: the library's fallback to a status icon reads past the end of
    // the theme's search path when it was given one.
    const std::filesystem::path file = icon_folder / (icon_name + ".png");
    const std::string icon = icon_folder.empty() ? icon_name : file.string();
    m_indicator = app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(m_indicator, title.c_str());
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
    set_menu({});
}

TrayIcon::~TrayIcon() {
    app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(m_indicator);
    g_object_unref(m_accelerators);
}

void TrayIcon::set_menu(const std::vector<tray::TrayMenuNode>& nodes) {
    // The indicator sends a new menu whole over the session bus, and every
    // status poll renders one: only a menu that differs is sent. The one
    // kept still shows the model's ticks, whatever a click made of them.
    if (m_menu != nullptr && nodes == m_nodes) {
        restore_check_marks(m_menu, m_nodes);
        return;
    }
    m_nodes = nodes;
    GtkWidget* menu = build_native_tray_menu(nodes, m_on_click, m_accelerators);
    // The indicator holds the menu from here; the old one goes with it.
    app_indicator_set_menu(m_indicator, GTK_MENU(menu));
    m_menu = menu;
}

}  // namespace zorla::desktop::gtk
