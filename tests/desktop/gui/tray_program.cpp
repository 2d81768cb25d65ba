// The tray program `varnholt-zorla-tray` on a display (Xvfb) and a session
// bus of its own. This test is the desktop's tray host: it owns the status
// notifier watcher the program's indicator registers with, reads the menu
// the program exports on the bus and clicks its items there, as a panel
// does. A stand-in daemon answers the status poll for the signed-in
// context, a stand-in web UI serves the address `zorla start` gives the
// program, and a stand-in `xdg-open` first on the search path records what
// the program opens in the browser and the file manager.

#include <gio/gio.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/status_replies.hpp"
#include "daemon/replies.hpp"
#include "state/layout.hpp"
#include "state/ownership.hpp"
#include "state/records.hpp"
#include "support/child.hpp"
#include "support/fake_http_server.hpp"
#include "support/ownership_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tray/labels.hpp"
#include "tray/menu_tree.hpp"

namespace zorla::desktop::tray {
namespace {

namespace fs = std::filesystem;
using ::zorla::testing::answer;
using ::zorla::testing::SeenRequest;

/// Runs the main loop until `done` holds or `limit` has passed.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) g_usleep(2000);
    }
    return true;
}

// ---- the tray host -------------------------------------------------------------------------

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

    bool ready() { return m_bus != nullptr && run_until([this] { return m_owned; }); }
    /// Waits for an item to register; its bus name and object path.
    bool wait_for_item() { return run_until([this] { return !m_item_name.empty(); }); }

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
        EXPECT_TRUE(run_until([&] { return pending.done; })) << method;
        if (must_answer) {
            EXPECT_NE(pending.reply, nullptr) << method << ": " << pending.error;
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
    guint m_object = 0;
    guint m_name = 0;
    bool m_owned = false;
    std::string m_item_name;
    std::string m_item_path;
};

/// The entry whose label is `text`, anywhere in `entries`.
const ExportedEntry* find_label(const std::vector<ExportedEntry>& entries, std::string_view text) {
    for (const ExportedEntry& entry : entries) {
        if (entry.node.text == text) return &entry;
        if (const ExportedEntry* found = find_label(entry.children, text)) return found;
    }
    return nullptr;
}

/// The labels of a tree, one per line and indented by depth, for failures.
std::string outline(const std::vector<ExportedEntry>& entries, const std::string& indent = "") {
    std::string text;
    for (const ExportedEntry& entry : entries) {
        text += indent + (entry.node.kind == EntryKind::separator ? "----" : entry.node.text) + "\n";
        text += outline(entry.children, indent + "  ");
    }
    return text;
}

// ---- the program and its neighbours ---------------------------------------------------------

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// A signed-in state directory whose daemon is the stand-in, the web UI's
/// stand-in, the recording `xdg-open`, and the tray program started on
/// them as `zorla start` starts it.
class TrayProgram : public ::testing::Test {
protected:
    TrayProgram()
        : layout(state::state_layout_for_root(dir / "state")),
          daemon([this](const SeenRequest&) { return daemon_answer(); }),
          web_ui([](const SeenRequest& request) {
              if (request.target.starts_with("/api/")) return answer(404, R"({"success":false})");
              return answer(200, "<!doctype html><title>web UI</title>", "Content-Type: text/html\r\n");
          }) {
        ::zorla::testing::OwnershipFixtureOptions options;
        options.user_config_path = dir / "agent-cli" / "config.json";
        auto made = ::zorla::testing::make_ownership_fixture(layout.root, options);
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().to_string());
        if (made.ok()) ownership = *made;

        // The daemon's address, in the configuration and in its record.
        std::ofstream(layout.config_file)
            << nlohmann::json{{"host", "127.0.0.1"},
                              {"port", daemon.port()},
                              {"openUrl", web_ui.origin()},
                              // Nothing leaves 127.0.0.1, the account API included.
                              {"apiBaseUrl", daemon.origin()}}
                   .dump();
        records::DaemonRecord record;
        record.pid = static_cast<std::uint32_t>(::getpid());
        record.host = "127.0.0.1";
        record.port = daemon.port();
        record.url = daemon.origin();
        record.accepting_work = true;
        record.started_at = "unix-ms:0";
        EXPECT_TRUE(state::write_daemon_record(layout, record).ok());

        fs::create_directories(dir / "bin");
        std::ofstream(dir / "bin" / "xdg-open")
            << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir / "opened").string() << "'\n";
        fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    }

    ::zorla::testing::Script daemon_answer() {
        cli::StatusResponse status;
        status.service = "varnholt-zorla-daemon";
        records::LiveStatusMember member;
        member.id = "m1";
        member.name = "Ada";
        member.status = "working";
        member.working = true;
        status.members.push_back(member);
        status.ownership = cli::StatusOwnership{ownership.generation, ownership.owner_key, ownership.dataset_id};
        std::string body;
        zorla::daemon::serialize_status_response(status, body);
        return answer(200, body);
    }

    std::unique_ptr<::zorla::testing::Child> start_tray() {
        ::zorla::testing::ChildOptions child;
        child.input = ::zorla::testing::ChildStream::null_device();
        child.output = ::zorla::testing::ChildStream::file(dir / "tray.out");
        child.error = ::zorla::testing::ChildStream::file(dir / "tray.err");
        const char* path = std::getenv("PATH");
        child.environment = {{"HOME", dir.path().string()},
                             {"VARNHOLT_ZORLA_HOME", layout.root.string()},
                             {"VARNHOLT_USER_CONFIG_PATH", (dir / "agent-cli" / "config.json").string()},
                             {"PATH", (dir / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                             {"ASAN_OPTIONS", "detect_leaks=0"}};
        return std::make_unique<::zorla::testing::Child>(
            std::vector<std::string>{std::string(ZORLA_BIN_DIR) + "/varnholt-zorla-tray", "--host", "127.0.0.1",
                                     "--port", std::to_string(daemon.port()), "--open-url", web_ui.origin()},
            child);
    }

    /// Clicks the entry labelled `label` until the browser stand-in was
    /// handed its `count`-th address: each poll replaces the menu, and a
    /// click between the read and the replacement reaches no entry.
    bool click_until_opened(TrayHost& host, const std::string& path, const std::string& label, std::size_t count) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            const std::vector<ExportedEntry> menu = host.menu(path);
            const ExportedEntry* entry = find_label(menu, label);
            if (entry == nullptr || !host.click(path, entry->number)) continue;
            if (run_until([&] { return opened().size() >= count; }, std::chrono::seconds(3))) return true;
        }
        return false;
    }

    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::istringstream in(read_text(dir / "opened"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    ::zorla::testing::TempDir dir;
    state::StateLayout layout;
    ::zorla::testing::OwnershipFixture ownership;
    ::zorla::testing::FakeHttpServer daemon;
    ::zorla::testing::FakeHttpServer web_ui;
};

TEST_F(TrayProgram, ShowsTheStatusOfTheDaemonAndOpensTheWebUiInTheBrowser) {
    TrayHost host;
    ASSERT_TRUE(host.ready());
    auto tray = start_tray();
    ASSERT_TRUE(tray->started());
    ASSERT_TRUE(host.wait_for_item()) << read_text(dir / "tray.err");
    const std::string path = host.menu_path();
    ASSERT_FALSE(path.empty());

    // The status poll's menu: the member the stand-in daemon reports.
    const std::string sep(k_part_separator);
    const std::string member_label = "Ada" + sep + "Working";
    std::vector<ExportedEntry> menu;
    ASSERT_TRUE(run_until([&] {
        menu = host.menu(path);
        // Once the usage poll has answered too.
        return find_label(menu, member_label) != nullptr && find_label(menu, "No limits to show") != nullptr;
    })) << outline(menu) << read_text(dir / "tray.err");
    EXPECT_GE(daemon.requests_to("/status").size(), 1U);
    // The shell's tray for a signed-in user with running services: the
    // title with the working count first, quitting last.
    std::vector<std::string> top;
    for (const ExportedEntry& entry : menu) {
        top.push_back(entry.node.kind == EntryKind::separator ? "----" : entry.node.text);
    }
    EXPECT_EQ(top, (std::vector<std::string>{"Zorla" + sep + "1 working", member_label, "No limits to show", "----",
                                             "Settings\u2026", "Account", "Services", "Help", "----",
                                             "Quit Varnholt Zorla"}))
        << outline(menu);
    const ExportedEntry* services = find_label(menu, "Services");
    ASSERT_NE(services, nullptr);
    ASSERT_FALSE(services->children.empty());
    EXPECT_EQ(services->children.front().node.text, "Running");
    EXPECT_NE(find_label(menu, "Signed in as maker@example.test"), nullptr);

    // The status polls go on every 5 s; a menu that did not change is not
    // sent again.
    const std::optional<guint> settled = host.revision(path);
    ASSERT_TRUE(settled);
    const std::size_t polls = daemon.requests_to("/status").size();
    ASSERT_TRUE(run_until([&] { return daemon.requests_to("/status").size() >= polls + 2; }));
    // The second of those polls has had its menu rendered once the third
    // one starts.
    ASSERT_TRUE(run_until([&] { return daemon.requests_to("/status").size() >= polls + 3; }));
    EXPECT_EQ(host.revision(path), settled);
    EXPECT_EQ(outline(host.menu(path)), outline(menu));

    // The first item would show the main window: the program has none, so
    // the web UI opens in the browser, at the address it was given.
    ASSERT_TRUE(click_until_opened(host, path, menu.front().node.text, 1));
    EXPECT_EQ(opened(), std::vector<std::string>{web_ui.origin()});
    // A member opens its chat there.
    ASSERT_TRUE(click_until_opened(host, path, member_label, 2));
    EXPECT_EQ(opened(), (std::vector<std::string>{web_ui.origin(), web_ui.origin() + "/conversations/new?member=m1"}));

    // About is the web UI's page in the browser too: the program has no
    // window of its own, and no web engine.
    ASSERT_TRUE(click_until_opened(host, path, "About Varnholt Zorla", 3));
    EXPECT_EQ(opened().back(), web_ui.origin() + "/app-info/about");
    // The logs folder goes to the file manager as the folder itself.
    ASSERT_TRUE(click_until_opened(host, path, "Open logs folder", 4));
    EXPECT_EQ(opened().back(), layout.root.string());
    EXPECT_FALSE(tray->wait(std::chrono::milliseconds(0)).has_value()) << read_text(dir / "tray.err");
    const std::string maps = read_text("/proc/" + std::to_string(tray->pid()) + "/maps");
    EXPECT_EQ(maps.find("libwebkit2gtk"), std::string::npos);
}

}  // namespace
}  // namespace zorla::desktop::tray

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
