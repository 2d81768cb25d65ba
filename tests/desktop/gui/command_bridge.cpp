// A real WebKitGTK web view calls commands through a command bridge that
// asks the shell's access list first, with the window label the bridge
// gave the view and the page address the engine reports: from a loopback
// page served over HTTP, from the shell's own embedded pages served under
// the asset scheme, and from a frame inside a page. Runs under Xvfb.
//
// The bridge is the shell's own (gtk/command_bridge), its host answering
// as the programs' does (gtk/page_calls), here with a router that answers
// every admitted call it routes.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/gtk/command_bridge.hpp"
#include "desktop/gtk/main_thread.hpp"
#include "desktop/gtk/page_calls.hpp"
#include "desktop/gtk/web_context.hpp"
#include "desktop/manifest/app_manifest.hpp"
#include "desktop/gui/web_view_calls.hpp"
#include "desktop/manifest/shell_manifest.hpp"
#include "support/fake_http_server.hpp"

namespace zorla::desktop::manifest {
namespace {

using namespace std::chrono_literals;

/// Calls `command` from the view's page as a page would, and gives the
/// bridge's reply as JSON text.
constexpr const char* k_invoke_function = R"JS(
return await new Promise((resolve) => {
  const id = "probe-" + Math.random();
  window.addEventListener("message", function listen(event) {
    const reply = event.data && event.data.zorlaReply;
    if (!reply || reply.id !== id) return;
    window.removeEventListener("message", listen);
    resolve(JSON.stringify(reply));
  });
  window.postMessage({ zorlaInvoke: { id, command } }, "*");
});
)JS";

const DesktopAppManifest& manifest() { return testing::shell_manifest(); }

/// The test's main thread, made by the first window.
gtk::MainThread& main_thread() {
    static gtk::MainThread thread;
    return thread;
}

using testing::run_main_loop_until;

// ---- one window with its bridge -----------------------------------------------------

/// The shell's router as far as this test needs it: every admitted command
/// is answered, except the two the real router does not route.
bool route(std::string_view command, std::span<const GrantEntry* const>, std::string& answer) {
    if (command == "zorla_system_reset_status" || command == "zorla_restart_after_system_reset") return false;
    answer = "answer of " + std::string(command);
    return true;
}

/// The host of the test's views: page calls and the shell's own pages as
/// the programs answer them; the rest is not asked here.
class BridgeHost final : public gtk::WebViewHost {
public:
    explicit BridgeHost(gtk::BridgeRoute route) : m_route(std::move(route)) {}

    core::EventDecision on_window_event(std::string_view, core::WindowEvent) override {
        return core::EventDecision::proceed;
    }
    void on_page_load(std::string_view, core::PageLoadEvent) override {}
    core::NavigationDecision on_navigation(std::string_view, bool, const std::string&) override {
        return core::NavigationDecision::allow;
    }
    void on_new_window(std::string_view, bool, const std::string&) override {}
    void on_loading_page_drawn(const std::string&) override {}
    void on_page_call(gtk::PageCall call, gtk::AnswerPage answer) override {
        gtk::answer_page_call(manifest().access, main_thread(), std::move(call), std::move(answer), m_route);
    }
    std::optional<gtk::OwnPage> own_page(const std::string& address, const std::string& path) override {
        return gtk::embedded_page(manifest(), address, path);
    }
    std::optional<std::string> startup_theme_mode() override { return std::nullopt; }
    std::string default_user_agent() override { return "test"; }

private:
    gtk::BridgeRoute m_route;
};

class BridgedWindow {
public:
    explicit BridgedWindow(std::string label)
        : m_label(std::move(label)),
          m_host([this](std::string_view command, nlohmann::json, std::string_view, gtk::BridgeReply reply) {
              // The engine's address of the page, as the bridge gave it
              // to the access list.
              const char* address = webkit_web_view_get_uri(m_view);
              m_seen.emplace_back(address != nullptr ? address : "");
              std::string answer;
              if (!route(command, {}, answer)) return false;
              reply(nlohmann::json(answer));
              return true;
          }) {
        main_thread();
        m_content = webkit_user_content_manager_new();
        m_view = gtk::new_shell_web_view(m_content, m_host);
        gtk::install_command_bridge(m_content, m_view, m_label, m_host);
        g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(m_window), 640, 480);
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        gtk_widget_show_all(m_window);
    }

    ~BridgedWindow() {
        gtk_widget_destroy(m_window);
        g_object_unref(m_content);
    }

    BridgedWindow(const BridgedWindow&) = delete;
    BridgedWindow& operator=(const BridgedWindow&) = delete;

    /// Loads `address` and waits until the page has loaded.
    void load(const std::string& address) {
        m_loaded = false;
        webkit_web_view_load_uri(m_view, address.c_str());
        ASSERT_TRUE(run_main_loop_until([&] { return m_loaded; })) << "no page at " << address;
    }

    /// Runs `body` (an async function body) in the page with `arguments`;
    /// its result as text.
    std::string call(const char* body, GVariant* arguments = nullptr) {
        return testing::call_in_page(m_view, body, arguments);
    }

    /// The bridge's reply to `command` called by the page, as JSON.
    nlohmann::json invoke(const std::string& command) {
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert(&arguments, "command", "s", command.c_str());
        const std::string reply = call(k_invoke_function, g_variant_dict_end(&arguments));
        return nlohmann::json::parse(reply, nullptr, false);
    }

    /// The addresses the native side saw calls from, in order.
    const std::vector<std::string>& seen_addresses() const { return m_seen; }

private:
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        if (event == WEBKIT_LOAD_FINISHED) static_cast<BridgedWindow*>(self)->m_loaded = true;
    }

    std::string m_label;
    BridgeHost m_host;
    WebKitUserContentManager* m_content = nullptr;
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_window = nullptr;
    bool m_loaded = false;
    std::vector<std::string> m_seen;
};

nlohmann::json answered(const std::string& command) {
    return {{"ok", true}, {"value", "answer of " + command}};
}

nlohmann::json refused(const std::string& text) { return {{"ok", false}, {"error", text}}; }

nlohmann::json without_id(nlohmann::json reply) {
    reply.erase("id");
    return reply;
}

// ---- a loopback page ----------------------------------------------------------------

/// The web UI stand-in: its page calls commands of the list in `?calls=`
/// in order and keeps the replies in `window.results`; its frame calls one
/// command itself and passes the reply up.
constexpr const char* k_loopback_page = R"HTML(<!doctype html>
<html><head><title>web UI</title></head><body><script>
  const pending = new Map();
  let next = 0;
  window.results = {};
  window.addEventListener("message", (event) => {
    const data = event.data || {};
    if (data.zorlaReply && pending.has(data.zorlaReply.id)) {
      pending.get(data.zorlaReply.id)(data.zorlaReply);
      pending.delete(data.zorlaReply.id);
    }
    if (data.frameReply) window.results.frame = data.frameReply;
  });
  function invoke(command) {
    return new Promise((resolve) => {
      const id = "page-" + (++next);
      pending.set(id, resolve);
      window.postMessage({ zorlaInvoke: { id, command } }, "*");
    });
  }
  const frame = document.createElement("iframe");
  frame.src = "/frame";
  document.body.appendChild(frame);
</script></body></html>)HTML";

constexpr const char* k_frame_page = R"HTML(<!doctype html>
<html><body><script>
  window.addEventListener("message", (event) => {
    const reply = event.data && event.data.zorlaReply;
    if (reply) parent.postMessage({ frameReply: reply }, "*");
  });
  parent.postMessage({ zorlaInvoke: { id: "frame-1", command: "zorla_notification_test" } }, "*");
</script></body></html>)HTML";

class CommandBridge : public ::testing::Test {
protected:
    testing::FakeHttpServer m_web_ui{[](const testing::SeenRequest& request) {
        const std::string_view type = "Content-Type: text/html; charset=utf-8\r\n";
        if (request.target == "/frame") return testing::answer(200, k_frame_page, type);
        return testing::answer(200, k_loopback_page, type);
    }};
};

TEST_F(CommandBridge, ALoopbackPageGetsAnswersForAdmittedCommandsAndTheRefusalForOthers) {
    struct Expected {
        const char* window;
        const char* command;
        nlohmann::json reply;
    };
    const Expected cases[] = {
        {"main", "zorla_notification_test", answered("zorla_notification_test")},
        {"main", "zorla_save_text_export", answered("zorla_save_text_export")},
        // Window controls only for the web UI on its own port.
        {"main", "plugin:window|start_dragging", refused("Command plugin:window|start_dragging not allowed by ACL")},
        {"main", "plugin:event|listen", refused("Command plugin:event|listen not allowed by ACL")},
        // Admitted, but the router has no route for it.
        {"main", "zorla_system_reset_status", refused("command zorla_system_reset_status not found")},
        {"quick-chat", "zorla_notification_test", answered("zorla_notification_test")},
        {"quick-chat", "zorla_save_text_export", refused("Command zorla_save_text_export not allowed by ACL")},
        {"settings", "zorla_notification_test", refused("Command zorla_notification_test not allowed by ACL")},
    };
    const std::string page = m_web_ui.origin() + "/mission-control?x=1";
    for (const char* label : {"main", "quick-chat", "settings"}) {
        BridgedWindow window(label);
        window.load(page);
        for (const Expected& expected : cases) {
            if (std::string_view(expected.window) != label) continue;
            EXPECT_EQ(without_id(window.invoke(expected.command)), expected.reply)
                << expected.command << " in " << label;
        }
        // Routed calls saw the engine's address of the page (the settings
        // window has none: every call of it is refused before the router).
        if (std::string_view(label) != "settings") {
            ASSERT_FALSE(window.seen_addresses().empty());
            EXPECT_EQ(window.seen_addresses().front(), page);
        }

        // The page's frame asked too, from the same loopback origin: refused.
        ASSERT_TRUE(run_main_loop_until(
            [&] { return window.call("return window.results.frame !== undefined;") == "true"; }));
        EXPECT_EQ(without_id(nlohmann::json::parse(window.call("return JSON.stringify(window.results.frame);"))),
                  refused("Command zorla_notification_test not allowed by ACL"))
            << label;
    }
}

TEST_F(CommandBridge, ThePageCannotReachTheBridgeOrForgeACall) {
    BridgedWindow window("main");
    window.load(m_web_ui.origin() + "/");
    // The handler lives in the bridge's world only.
    EXPECT_EQ(window.call("return String(window.webkit && window.webkit.messageHandlers && "
                          "window.webkit.messageHandlers.zorla);"),
              "undefined");
    // A synthetic message event is not trusted, so nothing answers it.
    const std::size_t calls_before = window.seen_addresses().size();
    EXPECT_EQ(window.call(R"JS(
        window.dispatchEvent(new MessageEvent("message", {
          data: { zorlaInvoke: { id: "forged", command: "zorla_notification_test" } }, source: window }));
        await new Promise((resolve) => setTimeout(resolve, 200));
        return "sent";)JS"),
              "sent");
    EXPECT_EQ(window.seen_addresses().size(), calls_before);
}

TEST_F(CommandBridge, TheShellsOwnPagesAreLocal) {
    BridgedWindow main_window("main");
    main_window.load(asset_url("/index.html"));
    EXPECT_EQ(main_window.call("return document.title;"), "Varnholt Zorla");
    EXPECT_EQ(without_id(main_window.invoke("plugin:app|version")), answered("plugin:app|version"));
    EXPECT_EQ(without_id(main_window.invoke("zorla_confirm_computer_use")), answered("zorla_confirm_computer_use"));
    EXPECT_EQ(without_id(main_window.invoke("plugin:window|set_title")),
              refused("Command plugin:window|set_title not allowed by ACL"));

    BridgedWindow quick_chat("quick-chat");
    quick_chat.load(asset_url("/index.html"));
    EXPECT_EQ(without_id(quick_chat.invoke("plugin:window|minimize")), answered("plugin:window|minimize"));
    EXPECT_EQ(without_id(quick_chat.invoke("zorla_notification_settings")), answered("zorla_notification_settings"));
    EXPECT_EQ(without_id(quick_chat.invoke("plugin:app|version")),
              refused("Command plugin:app|version not allowed by ACL"));
}

TEST_F(CommandBridge, TheLoadingPageShowsItsPicturesAndTypeface) {
    BridgedWindow window("main");
    window.load(asset_url("/index.html"));
    const std::string pictures = window.call(R"JS(
        const images = [...document.images];
        await Promise.all(images.map((image) => image.decode().catch(() => null)));
        return JSON.stringify(images.map((image) => [image.getAttribute("src"), image.naturalWidth, image.naturalHeight]));
    )JS");
    EXPECT_EQ(nlohmann::json::parse(pictures, nullptr, false),
              nlohmann::json::parse(R"([["assets/mark-light.png", 128, 128], ["assets/mark-dark.png", 128, 128],
                                        ["assets/bird-eveninggrosbeak.webp", 256, 256], ["assets/bird-kiwi.webp", 256, 256],
                                        ["assets/bird-silvergull.webp", 256, 256]])"));
    EXPECT_EQ(window.call(R"JS(
        const faces = await document.fonts.load('600 15px "Varnholt Sans"');
        return faces.length + " " + faces.map((face) => face.status).join(",");)JS"),
              "1 loaded");
    EXPECT_EQ(window.call("return document.getElementById('status').textContent;"), "Starting Zorla…");

    // The shell's theme choice wins over the system's: its colours and its mark.
    const std::pair<const char*, const char*> themes[] = {{"light", "rgb(255, 255, 255) assets/mark-light.png"},
                                                          {"dark", "rgb(10, 10, 10) assets/mark-dark.png"}};
    for (const auto& [mode, shown] : themes) {
        GVariantDict arguments;
        g_variant_dict_init(&arguments, nullptr);
        g_variant_dict_insert(&arguments, "mode", "s", mode);
        EXPECT_EQ(window.call(R"JS(
            document.documentElement.setAttribute("data-mode", mode);
            const marks = [...document.querySelectorAll(".mark")].filter((mark) => getComputedStyle(mark).display !== "none");
            return getComputedStyle(document.body).backgroundColor + " " + marks.map((mark) => mark.getAttribute("src")).join(",");
        )JS", g_variant_dict_end(&arguments)),
                  shown)
            << mode;
    }
}

}  // namespace
}  // namespace zorla::desktop::manifest

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
