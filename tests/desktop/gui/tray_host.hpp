#pragma once

// The desktop's tray host on the session bus, as a panel is one: it owns
// the status notifier watcher that a tray program's indicator registers
// with, reads the menu the program exports and clicks its items there. For
// the window tests and the tray's benchmark.

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/gui/main_loop.hpp"
#include "desktop/tray/menu_tree.hpp"

namespace zorla::testing {

using desktop::tray::EntryKind;
using desktop::tray::TrayMenuNode;

constexpr const char* k_watcher_xml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

/// One entry of an exported menu: the entry as the tray's tree writes it
/// (its id is the tray's own and does not travel) and the bus's number for
/// it, by which a click names it.
struct ExportedEntry {
    int number = 0;
    TrayMenuNode node;
    std::vector<ExportedEntry> children;
};

/// The status notifier watcher of the session bus: it takes the items'
/// registrations and reads and clicks their menus.
class TrayHost {
public:
    TrayHost() {
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (m_bus == nullptr) return;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(k_watcher_xml, nullptr);
        static const GDBusInterfaceVTable k_vtable = {&TrayHost::on_call, &TrayHost::on_get, nullptr, {}};
        m_object = g_dbus_connection_register_object(m_bus, "/StatusNotifierWatcher", info->interfaces[0], &k_vtable,
                                                     this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        m_name = g_bus_own_name_on_connection(
            m_bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer self) { static_cast<TrayHost*>(self)->m_owned = true; },
            nullptr, this, nullptr);
    }
    ~TrayHost() {
        if (m_name != 0) g_bus_unown_name(m_name);
        if (m_object != 0) g_dbus_connection_unregister_object(m_bus, m_object);
        if (m_bus != nullptr) g_object_unref(m_bus);
    }
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    bool ready() { return m_bus != nullptr && run_main_loop_until([this] { return m_owned; }); }
    /// The last call of the item that got no answer it needed, if any.
    const std::string& last_error() const { return m_last_error; }
    /// Waits for an item to register; its bus name and object path.
    bool wait_for_item() { return run_main_loop_until([this] { return !m_item_name.empty(); }); }

    /// The object path of the item's menu.
    std::string menu_path() {
        GVariant* reply = call(m_item_name, m_item_path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
        if (reply == nullptr) return {};
        GVariant* boxed = nullptr;
        g_variant_get(reply, "(v)", &boxed);
        std::string path = g_variant_get_string(boxed, nullptr);
        g_variant_unref(boxed);
        g_variant_unref(reply);
        return path;
    }

    /// The revision of the exported menu's layout: it moves on whenever
    /// the menu is sent anew.
    std::optional<guint> revision(const std::string& path) {
        GVariant* reply = call(m_item_name, path, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, 0, g_variant_new_strv(nullptr, 0)));
        if (reply == nullptr) return std::nullopt;
        guint revision = 0;
        GVariant* root = nullptr;
        g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
        g_variant_unref(root);
        g_variant_unref(reply);
        return revision;
    }

    /// The whole exported menu, top-level entries in order.
    std::vector<ExportedEntry> menu(const std::string& path) {
        GVariant* reply = call(m_item_name, path, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (reply == nullptr) return {};
        guint revision = 0;
        GVariant* root = nullptr;
        g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
        ExportedEntry top = read_entry(root);
        g_variant_unref(root);
        g_variant_unref(reply);
        return top.children;
    }

    /// A click on the entry numbered `number`, as a panel sends it; false
    /// when the menu no longer has it.
    bool click(const std::string& path, int number) {
        GVariant* reply = call(m_item_name, path, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", number, "clicked", g_variant_new_int32(0), 0U), false);
        if (reply == nullptr) return false;
        g_variant_unref(reply);
        return true;
    }

private:
    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* host = static_cast<TrayHost*>(data);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            // An item names its object path (on the sender's connection) or
            // a bus name of its own (at the default path).
            if (service[0] == '/') {
                host->m_item_name = sender;
                host->m_item_path = service;
            } else {
                host->m_item_name = service;
                host->m_item_path = "/StatusNotifierItem";
            }
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                            GError**, gpointer data) {
        auto* host = static_cast<TrayHost*>(data);
        const std::string_view name(property);
        if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (name == "ProtocolVersion") return g_variant_new_int32(0);
        std::vector<const gchar*> items;
        if (!host->m_item_name.empty()) items.push_back(host->m_item_name.c_str());
        return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
    }

    GVariant* call(const std::string& name, const std::string& path, const char* interface, const char* method,
                   GVariant* parameters, bool must_answer = true) {
        struct Pending {
            bool done = false;
            GVariant* reply = nullptr;
            std::string error;
        } pending;
        g_dbus_connection_call(
            m_bus, name.c_str(), path.c_str(), interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* waiting = static_cast<Pending*>(data);
                GError* error = nullptr;
                waiting->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (error != nullptr) {
                    waiting->error = error->message;
                    g_error_free(error);
                }
                waiting->done = true;
            },
            &pending);
        if (!run_main_loop_until([&] { return pending.done; })) {
            m_last_error = std::string(method) + ": no answer";
        } else if (pending.reply == nullptr && must_answer) {
            m_last_error = std::string(method) + ": " + pending.error;
        }
        return pending.reply;
    }

    /// The label as the tray's tree writes it: GTK's doubled "_" is one,
    /// and "&" is doubled.
    static std::string tree_label(std::string_view shown) {
        std::string out;
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (shown[i] == '_' && i + 1 < shown.size() && shown[i + 1] == '_') ++i;
            out += shown[i];
            if (shown[i] == '&') out += '&';
        }
        return out;
    }

    static ExportedEntry read_entry(GVariant* layout) {
        ExportedEntry entry;
        GVariant* properties = nullptr;
        GVariant* children = nullptr;
        g_variant_get(layout, "(i@a{sv}@av)", &entry.number, &properties, &children);
        GVariantDict dict;
        g_variant_dict_init(&dict, properties);
        const gchar* text = nullptr;
        if (g_variant_dict_lookup(&dict, "type", "&s", &text) && std::string_view(text) == "separator") {
            entry.node.kind = EntryKind::separator;
        } else {
            if (g_variant_dict_lookup(&dict, "label", "&s", &text)) entry.node.text = tree_label(text);
            gboolean enabled = TRUE;
            if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) entry.node.enabled = enabled != FALSE;
            gint32 state = 0;
            if (g_variant_dict_lookup(&dict, "toggle-type", "&s", &text) && std::string_view(text) == "checkmark") {
                entry.node.kind = EntryKind::check_item;
                entry.node.checked = g_variant_dict_lookup(&dict, "toggle-state", "i", &state) && state == 1;
            }
            if (g_variant_dict_lookup(&dict, "children-display", "&s", &text) && std::string_view(text) == "submenu") {
                entry.node.kind = EntryKind::submenu;
            }
        }
        g_variant_dict_clear(&dict);
        GVariantIter iter;
        g_variant_iter_init(&iter, children);
        while (GVariant* boxed = g_variant_iter_next_value(&iter)) {
            GVariant* child = g_variant_get_variant(boxed);
            entry.children.push_back(read_entry(child));
            entry.node.children.push_back(entry.children.back().node);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(properties);
        return entry;
    }

    GDBusConnection* m_bus = nullptr;
    std::string m_last_error;
    guint m_object = 0;
    guint m_name = 0;
    bool m_owned = false;
    std::string m_item_name;
    std::string m_item_path;
};

/// The entry whose label is `text`, anywhere in `entries`.
inline const ExportedEntry* find_label(const std::vector<ExportedEntry>& entries, std::string_view text) {
    for (const ExportedEntry& entry : entries) {
        if (entry.node.text == text) return &entry;
        if (const ExportedEntry* found = find_label(entry.children, text)) return found;
    }
    return nullptr;
}

/// The labels of a tree, one per line and indented by depth, for failures.
inline std::string outline(const std::vector<ExportedEntry>& entries, const std::string& indent = "") {
    std::string text;
    for (const ExportedEntry& entry : entries) {
        text += indent + (entry.node.kind == EntryKind::separator ? "----" : entry.node.text) + "\n";
        text += outline(entry.children, indent + "  ");
    }
    return text;
}

}  // namespace zorla::testing
