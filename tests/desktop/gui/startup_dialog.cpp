// The start-up error dialog on a display: the helper shows the caption,
// the text and the three buttons, and each answer comes back as its exit
// status. The shell's own program in its dialog mode is driven from
// outside, as assistive technology drives it: through the accessibility
// bus of the test's session, which names each widget and presses buttons.

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bootstrap/startup_dialog.hpp"
#include "support/child.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zorla::desktop::bootstrap {
namespace {

namespace fs = std::filesystem;

TEST(StartupDialogOnADisplay, ShowsTheBlockAndAnswersWithTheButtonsStatus) {
    testing::TempDir dir;
    const StartupBlock block{"Varnholt Zorla cannot start",
                             "\u2022 Zorla daemon: O'Hara's \"daemon\" was not found\n   Reinstall it\n\nLogs: /tmp/x"};
    const std::string request = startup_dialog_request_json(block);
    const struct {
        std::string press;
        int status;
        StartupDialogChoice choice;
    } cases[] = {
        {"Retry", 10, StartupDialogChoice::retry},
        {"Ignore", 11, StartupDialogChoice::open_log_folder},
        {"Abort", 12, StartupDialogChoice::quit},
        {"close", 12, StartupDialogChoice::quit},
    };
    for (const auto& c : cases) {
        const fs::path picture = dir.path() / (c.press + ".png");
        const auto shown = testing::run_program({testing::program_path("startup-dialog-probe"), "press", c.press,
                                                 picture.string()},
                                                request, {{"ASAN_OPTIONS", "detect_leaks=0"}});
        EXPECT_EQ(shown.exit_code, c.status) << c.press << ": " << shown.err;
        EXPECT_EQ(startup_dialog_choice(shown.exit_code), c.choice);
        EXPECT_EQ(shown.out, "title: " + block.title + "\ntext: " + startup_dialog_box_text(block.message) +
                                 "\nbutton: Abort\nbutton: Retry\nbutton: Ignore\n");
        ASSERT_TRUE(fs::exists(picture)) << shown.err;
        EXPECT_EQ(testing::read_file(picture).substr(0, 8), "\x89PNG\r\n\x1a\n");
    }
}

TEST(StartupDialogOnADisplay, AnUnreadableRequestShowsNothingAndCountsAsAbort) {
    const auto helper = testing::run_program({testing::program_path("startup-dialog-probe"), "mode"},
                                             R"({"title":"t"})", {{"ASAN_OPTIONS", "detect_leaks=0"}});
    EXPECT_EQ(helper.exit_code, k_dialog_abort_status);
}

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

    /// The widgets of the application of process `pid`, with their names.
    std::vector<std::pair<Node, std::string>> widgets(pid_t pid) {
        std::vector<std::pair<Node, std::string>> found;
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

    void collect(const Node& node, std::vector<std::pair<Node, std::string>>& found, int depth) {
        if (depth > 24) return;
        found.emplace_back(node, name_of(node));
        for (const Node& child : children(node)) collect(child, found, depth + 1);
    }

    GDBusConnection* m_bus = nullptr;
};

TEST(StartupDialogOnADisplay, TheShellsOwnDialogModeAnswersWithTheButtonPressed) {
    testing::TempDir home;
    const StartupBlock block{"Varnholt Zorla cannot start", "\u2022 Zorla daemon: not ready\n\nLogs: /tmp/x"};
    const std::string text = startup_dialog_box_text(block.message);
    AccessibilityBus accessibility;
    ASSERT_TRUE(accessibility.ready());
    for (const auto& [button, status] :
         {std::pair{"Retry", k_dialog_retry_status}, std::pair{"Ignore", k_dialog_ignore_status},
          std::pair{"Abort", k_dialog_abort_status}}) {
        testing::ChildOptions options;
        options.output = testing::ChildStream::null_device();
        options.environment = {{"HOME", home.path().string()},
                               {"VARNHOLT_ZORLA_HOME", (home.path() / "state").string()},
                               {"ASAN_OPTIONS", "detect_leaks=0"}};
        testing::Child program({testing::program_path("varnholt_zorla"), "--zorla-startup-dialog"}, options);
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(program.write(startup_dialog_request_json(block)));
        program.close_input();

        // The box on screen: its caption, its text and the button.
        std::optional<AccessibilityBus::Node> target;
        bool caption = false;
        bool shown_text = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!(target && caption && shown_text) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (const auto& [node, name] : accessibility.widgets(program.pid())) {
                if (name == button) target = node;
                caption = caption || name == block.title;
                shown_text = shown_text || name == text;
            }
        }
        ASSERT_TRUE(target) << button;
        EXPECT_TRUE(caption) << button;
        EXPECT_TRUE(shown_text) << button;
        ASSERT_TRUE(accessibility.press(*target)) << button;
        EXPECT_EQ(program.wait(std::chrono::seconds(30)), std::optional<int>(status)) << button;
        // The mode is only the box: no shell took the instance's place.
        EXPECT_FALSE(std::filesystem::exists(home.path() / "state" / "desktop-instance"));
    }
}

}  // namespace
}  // namespace zorla::desktop::bootstrap

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
