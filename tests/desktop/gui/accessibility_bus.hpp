#pragma once

// The accessibility bus of a test's session, as assistive technology uses
// it: the widgets of another process by name and role, whether they show,
// and their actions (a button's or a menu item's click). GTK programs register on it by themselves. The bus
// comes with at-spi2-core, which the toolkit only recommends: without it
// `ready` is false.

#include <gio/gio.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zorla::testing {

/// The accessibility bus of the session: every application's widgets by
/// name, and their actions.
class AccessibilityBus {
public:
    AccessibilityBus() {
        GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (session == nullptr) return;
        GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                      "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        g_object_unref(session);
        if (reply == nullptr) return;
        const gchar* address = nullptr;
        g_variant_get(reply, "(&s)", &address);
        m_bus = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_variant_unref(reply);
    }
    ~AccessibilityBus() {
        if (m_bus != nullptr) g_object_unref(m_bus);
    }
    AccessibilityBus(const AccessibilityBus&) = delete;
    AccessibilityBus& operator=(const AccessibilityBus&) = delete;

    bool ready() const { return m_bus != nullptr; }

    /// One widget: the bus name of its application and its object path.
    struct Node {
        std::string name;
        std::string path;
    };

    /// A widget with its name and its role's name ("push button",
    /// "frame", "label", ...).
    struct Widget {
        Node node;
        std::string name;
        std::string role;
    };

    /// The widgets of the application of process `pid`, depth first.
    std::vector<Widget> widgets(pid_t pid) {
        std::vector<Widget> found;
        for (const Node& application : children({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"})) {
            if (process_of(application.name) == pid) collect(application, found, 0);
        }
        return found;
    }

    /// Runs the first action (a button's "click") of `node`.
    bool press(const Node& node) {
        GVariant* reply = g_dbus_connection_call_sync(m_bus, node.name.c_str(), node.path.c_str(),
                                                      "org.a11y.atspi.Action", "DoAction", g_variant_new("(i)", 0),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                      nullptr);
        if (reply == nullptr) return false;
        gboolean done = FALSE;
        g_variant_get(reply, "(b)", &done);
        g_variant_unref(reply);
        return done != FALSE;
    }

    /// Whether `node` is shown on screen (the states "visible" and
    /// "showing").
    bool showing(const Node& node) {
        GVariant* reply = g_dbus_connection_call_sync(m_bus, node.name.c_str(), node.path.c_str(),
                                                      "org.a11y.atspi.Accessible", "GetState", nullptr,
                                                      G_VARIANT_TYPE("(au)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                      nullptr);
        if (reply == nullptr) return false;
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(au)", &iter);
        guint32 low = 0;
        if (!g_variant_iter_next(iter, "u", &low)) low = 0;
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        constexpr guint32 k_showing = 1U << 25;
        constexpr guint32 k_visible = 1U << 30;
        return (low & k_showing) != 0 && (low & k_visible) != 0;
    }

private:
    std::optional<pid_t> process_of(const std::string& bus_name) {
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (reply == nullptr) return std::nullopt;
        guint32 pid = 0;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        return static_cast<pid_t>(pid);
    }

    std::vector<Node> children(const Node& node) {
        std::vector<Node> nodes;
        GVariant* reply = g_dbus_connection_call_sync(m_bus, node.name.c_str(), node.path.c_str(),
                                                      "org.a11y.atspi.Accessible", "GetChildren", nullptr,
                                                      G_VARIANT_TYPE("(a(so))"), G_DBUS_CALL_FLAGS_NONE, 10000,
                                                      nullptr, nullptr);
        if (reply == nullptr) return nodes;
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(a(so))", &iter);
        const gchar* name = nullptr;
        const gchar* path = nullptr;
        while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) nodes.push_back({name, path});
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return nodes;
    }

    std::string role_of(const Node& node) {
        GVariant* reply = g_dbus_connection_call_sync(m_bus, node.name.c_str(), node.path.c_str(),
                                                      "org.a11y.atspi.Accessible", "GetRoleName", nullptr,
                                                      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                      nullptr);
        if (reply == nullptr) return {};
        const gchar* role = nullptr;
        g_variant_get(reply, "(&s)", &role);
        std::string text = role;
        g_variant_unref(reply);
        return text;
    }

    std::string name_of(const Node& node) {
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, node.name.c_str(), node.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (reply == nullptr) return {};
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        std::string name = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr)
                                                                               : "";
        g_variant_unref(value);
        g_variant_unref(reply);
        return name;
    }

    void collect(const Node& node, std::vector<Widget>& found, int depth) {
        if (depth > 24) return;
        found.push_back({node, name_of(node), role_of(node)});
        for (const Node& child : children(node)) collect(child, found, depth + 1);
    }

    GDBusConnection* m_bus = nullptr;
};

}  // namespace zorla::testing
