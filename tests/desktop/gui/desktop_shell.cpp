// The desktop shell on a real display (Xvfb): its `main` window with the
// loading page and then the web UI of a stand-in bridge, the command bridge
// in front of the shell's router, a second launch of the program reaching
// the running shell through its socket, the application menu, the native
// tray menu, and closing `main`. One shell runs for the whole program, as
// in the real process; the tests run in order against it.
//
// With ZORLA_SHELL_SCREENSHOT set, the window with the web UI loaded is
// written to that path as a PNG.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/gui/web_view_calls.hpp"
#include "desktop/manifest/shell_manifest.hpp"
#include "desktop/support/fake_neighbours.hpp"
#include "desktop/core/environment.hpp"
#include "desktop/core/navigation.hpp"
#include "desktop/gtk/accelerators.hpp"
#include "desktop/gtk/desktop_app.hpp"
#include "desktop/core/single_instance.hpp"
#include "desktop/manifest/command_access.hpp"
#include "platform/local_socket.hpp"
#include "support/ownership_fixture.hpp"
#include "state/layout.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"

namespace zorla::desktop::gtk {
namespace {

using testing::call_in_page;
using testing::run_main_loop_until;

/// The web UI stand-in: it records the shell's menu actions, routes and
/// sign-in reset events in `window.events`, and calls commands as the web
/// UI does, through `window.invokeZorla`.
constexpr const char* k_web_ui_page = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Varnholt Zorla web UI</title>
<style>
  body { margin: 0; font: 15px sans-serif; color: #1d1d1b; background: #f7f6f2; }
  header { padding: 18px 28px; background: #1d1d1b; color: #f7f6f2; font-weight: 600; }
  main { padding: 28px; }
  .card { background: #fff; border: 1px solid #e2dfd6; border-radius: 10px; padding: 18px 22px; margin-bottom: 16px; }
</style></head>
<body><header>Varnholt Zorla</header><main>
  <div class="card"><b>Inbox</b><p id="status">The web UI of the stand-in bridge is loaded.</p></div>
  <div class="card"><b>Members</b><p>No member is working yet.</p></div>
</main><script>
  window.events = [];
  window.addEventListener("varnholt-zorla:menu", (event) => events.push("menu:" + event.detail.action));
  window.addEventListener("zorla:sign-in-reset", () => events.push("sign-in-reset"));
  window.addEventListener("popstate", () => events.push("route:" + location.pathname + location.search));
  const pending = new Map();
  let next = 0;
  window.addEventListener("message", (event) => {
    const reply = event.data && event.data.zorlaReply;
    if (reply && pending.has(reply.id)) { pending.get(reply.id)(reply); pending.delete(reply.id); }
  });
  window.invokeZorla = (command, args) => new Promise((resolve) => {
    const id = "call-" + (++next);
    pending.set(id, resolve);
    window.postMessage({ zorlaInvoke: { id, command, args } }, "*");
  });
</script></body></html>)HTML";

/// The one shell of this program and what stands in for its neighbours.
struct Running {
    ::zorla::testing::FakeHttpServer web_ui{[](const ::zorla::testing::SeenRequest&) {
        return ::zorla::testing::answer(200, k_web_ui_page, "Content-Type: text/html; charset=utf-8\r\n");
    }};
    std::shared_ptr<::zorla::testing::FakeDesktopServices> services =
        std::make_shared<::zorla::testing::FakeDesktopServices>();
    /// Opened by the test once it saw the loading page tell of the failed
    /// first attempt: the bootstrap retries and answers only then.
    std::atomic<bool> bootstrap_may_answer{false};
    std::vector<std::string> tray_clicks;
    std::unique_ptr<core::InstanceListener> listener;
    std::unique_ptr<DesktopApp> app;
};

Running& running() {
    static Running* shell = [] {
        auto* made = new Running;
        made->services->set_bootstrap_outcome(std::optional<std::string>(made->web_ui.origin() + "/"));
        made->services->on_bootstrap(
            [made](core::Shell&, const ::zorla::testing::FakeDesktopServices::StageObserver& on_stage) {
                on_stage(bootstrap::StartupStage::blocked);
                const auto allowed = [made] { return made->bootstrap_may_answer.load(); };
                EXPECT_TRUE(::zorla::testing::eventually(allowed, std::chrono::minutes(2)))
                    << "the test never let the bootstrap answer";
                on_stage(bootstrap::StartupStage::starting);
            });
        const core::LaunchMessage launch{{"varnholt_zorla"}, "/"};
        auto claimed = core::claim_single_instance(state::resolve_state_layout(), launch);
        EXPECT_TRUE(claimed.ok() && std::holds_alternative<core::FirstInstance>(*claimed));
        if (claimed.ok() && std::holds_alternative<core::FirstInstance>(*claimed)) {
            made->listener = std::move(std::get<core::FirstInstance>(*claimed));
        }
        DesktopNeighbours neighbours = program_neighbours();
        neighbours.services = made->services;
        neighbours.on_tray_click = [made](const core::ShellRef&, std::string_view id) {
            made->tray_clicks.emplace_back(id);
        };
        auto token = core::prepare_shell_environment();
        EXPECT_TRUE(token.ok());
        auto app = DesktopApp::setup(::zorla::testing::shell_manifest(), std::move(neighbours), {},
                                     token.ok() ? *token : std::nullopt);
        EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error().to_string());
        if (app.ok()) made->app = std::move(*app);
        if (made->listener && made->app) {
            // As the program does: taken on the listener's thread, handed
            // to the loop.
            EXPECT_TRUE(made->listener
                            ->start([made](core::LaunchMessage message) {
                                return made->app->port()
                                    .post_to_main_thread([made, message = std::move(message)] {
                                        made->app->on_second_instance(message);
                                    })
                                    .ok();
                            })
                            .ok());
        }
        return made;
    }();
    return *shell;
}

WebKitWebView* main_view() { return running().app->port().web_view(core::k_main_window); }
GtkWindow* main_window() { return running().app->port().window(core::k_main_window); }

std::string page(const char* body) { return call_in_page(main_view(), body); }

std::string current_address() {
    const char* uri = webkit_web_view_get_uri(main_view());
    return uri != nullptr ? uri : "";
}

bool web_ui_loaded() {
    return current_address().starts_with(running().web_ui.origin()) &&
           !webkit_web_view_is_loading(main_view()) &&
           page("return String(typeof window.invokeZorla === 'function');") == "true";
}

/// The page's answer to `command` with `args` (a JSON object text).
nlohmann::json invoke(const std::string& command, const std::string& args) {
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "command", "s", command.c_str());
    g_variant_dict_insert(&arguments, "args", "s", args.c_str());
    const std::string reply = call_in_page(
        main_view(), "const reply = await window.invokeZorla(command, JSON.parse(args)); delete reply.id; "
                     "return JSON.stringify(reply);",
        g_variant_dict_end(&arguments));
    return nlohmann::json::parse(reply, nullptr, false);
}

std::vector<std::string> page_events() {
    const auto events = nlohmann::json::parse(page("return JSON.stringify(window.events || []);"), nullptr, false);
    return events.is_array() ? events.get<std::vector<std::string>>() : std::vector<std::string>{};
}

/// The window as it shows: GTK draws the window (its menu bar), WebKit's
/// snapshot of the web view goes where the view sits.
void write_screenshot(GtkWindow* window, WebKitWebView* view, const char* path) {
    // Two frames after the load, so that the page is painted.
    page("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))); return 'painted';");
    struct Pending {
        bool done = false;
        cairo_surface_t* surface = nullptr;
    } pending;
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* waiting = static_cast<Pending*>(data);
            waiting->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            waiting->done = true;
        },
        &pending);
    ASSERT_TRUE(run_main_loop_until([&] { return pending.done; }));
    ASSERT_NE(pending.surface, nullptr);
    const int width = gtk_widget_get_allocated_width(GTK_WIDGET(window));
    const int height = gtk_widget_get_allocated_height(GTK_WIDGET(window));
    cairo_surface_t* shot = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(shot);
    gtk_widget_draw(GTK_WIDGET(window), cr);
    int x = 0;
    int y = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(view), GTK_WIDGET(window), 0, 0, &x, &y);
    cairo_set_source_surface(cr, pending.surface, x, y);
    cairo_paint(cr);
    cairo_destroy(cr);
    EXPECT_EQ(cairo_surface_write_to_png(shot, path), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(shot);
    cairo_surface_destroy(pending.surface);
}

TEST(DesktopShell, TheMainWindowShowsTheLoadingPageThenTheWebUi) {
    Running& shell = running();
    ASSERT_TRUE(shell.app);
    GtkWindow* window = main_window();
    ASSERT_NE(window, nullptr);
    EXPECT_STREQ(gtk_window_get_title(window), "Varnholt Zorla");
    ASSERT_TRUE(run_main_loop_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)) != FALSE; }));
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 840);

    // The loading page, while the local services are still coming up; the
    // first attempt failed (its dialog would be shown now), and the page
    // says so instead of counting on.
    ASSERT_TRUE(run_main_loop_until([] {
        return current_address() == manifest::asset_url("/index.html") && !webkit_web_view_is_loading(main_view());
    }));
    const std::string status = "return document.getElementById('status').textContent;";
    const std::string failed = "Zorla could not start. The message shown says what went wrong and what you can do.";
    EXPECT_TRUE(run_main_loop_until([&] { return page(status.c_str()) == failed; })) << page(status.c_str());
    EXPECT_TRUE(run_main_loop_until([&] { return shell.app->shell()->loading_page_shown.load(); }));
    EXPECT_EQ(shell.services->bootstraps(), 1);

    // The retry answers: the web UI at the address the bootstrap gave.
    shell.bootstrap_may_answer.store(true);
    ASSERT_TRUE(run_main_loop_until(web_ui_loaded)) << current_address();
    EXPECT_EQ(current_address(), shell.web_ui.origin() + "/");
    EXPECT_EQ(page("return document.title;"), "Varnholt Zorla web UI");
    EXPECT_EQ(shell.app->shell()->bridge_url.get(), shell.web_ui.origin() + "/");

    if (const char* path = std::getenv("ZORLA_SHELL_SCREENSHOT")) write_screenshot(window, main_view(), path);
}

TEST(DesktopShell, APageGetsTheAnswerOfItsCommandAndTheRefusalOfOneNotGranted) {
    ASSERT_TRUE(run_main_loop_until(web_ui_loaded));
    // Answered by the command's body on the command pool: the export is in
    // the Downloads folder.
    EXPECT_EQ(invoke("zorla_save_text_export", R"({"filename": "notes.md", "content": "hello"})"),
              nlohmann::json::parse(R"({"ok": true, "value": {"saved": true, "filename": "notes.md", "bytes": 5}})"));
    // A body's own refusal, after its caller check asked the toolkit for the
    // page's address from the pool.
    EXPECT_EQ(invoke("zorla_titlebar_double_click", "{}"),
              nlohmann::json({{"ok", false}, {"error", "This window preference is available on macOS."}}));
    // A missing argument is the framework's argument error.
    EXPECT_EQ(invoke("zorla_save_text_export", R"({"filename": "notes.md"})")["ok"], false);
    // The access list refuses what the web UI is not granted, before any
    // route; a granted name without a route is unknown.
    EXPECT_EQ(invoke("plugin:window|start_dragging", "{}"),
              nlohmann::json({{"ok", false}, {"error", manifest::refusal_text("plugin:window|start_dragging")}}));
    EXPECT_EQ(invoke("zorla_system_reset_status", "{}"),
              nlohmann::json({{"ok", false}, {"error", "command zorla_system_reset_status not found"}}));
}

TEST(DesktopShell, TheApplicationMenuHandsItsActionsToThePage) {
    ASSERT_TRUE(run_main_loop_until(web_ui_loaded));
    page("window.events = []; return 'cleared';");
    // Control+N and Control+3 on the main window, as the user presses them.
    for (const auto& [key, modifiers] : {std::pair{GDK_KEY_n, GDK_CONTROL_MASK}, std::pair{GDK_KEY_3, GDK_CONTROL_MASK}}) {
        EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(main_window()), key, GdkModifierType(modifiers)));
    }
    ASSERT_TRUE(run_main_loop_until([] { return page_events().size() >= 2; }));
    EXPECT_EQ(page_events(), (std::vector<std::string>{"menu:new-agent", "menu:channels"}));
}

TEST(DesktopShell, ClosingMainHidesItAndTellsThePage) {
    ASSERT_TRUE(run_main_loop_until(web_ui_loaded));
    page("window.events = []; return 'cleared';");
    gtk_window_close(main_window());
    ASSERT_TRUE(run_main_loop_until([] { return gtk_widget_get_visible(GTK_WIDGET(main_window())) == FALSE; }));
    ASSERT_NE(main_window(), nullptr) << "main must be hidden, not closed";
    ASSERT_TRUE(run_main_loop_until([] { return !page_events().empty(); }));
    EXPECT_EQ(page_events(), std::vector<std::string>{"sign-in-reset"});
}

TEST(DesktopShell, ASecondLaunchWithATemplateLinkReachesTheRunningShell) {
    ASSERT_TRUE(run_main_loop_until(web_ui_loaded));
    page("window.events = []; return 'cleared';");
    // Five connections of this user that say nothing do not keep the
    // launch out.
    std::vector<platform::UniqueFd> idle;
    for (int i = 0; i < 5; ++i) {
        auto connection =
            platform::connect_local_socket(state::desktop_instance_dir(state::resolve_state_layout()) / "socket");
        ASSERT_TRUE(connection.ok()) << connection.error().to_string();
        idle.push_back(std::move(*connection));
    }
    ::zorla::testing::ChildOptions options;
    options.input = ::zorla::testing::ChildStream::null_device();
    options.output = ::zorla::testing::ChildStream::null_device();
    ::zorla::testing::Child second({std::string(ZORLA_BIN_DIR) + "/varnholt_zorla",
                                   "zorla://app/v1/agent-template?id=abc123def456&version=007"},
                                  options);
    ASSERT_TRUE(second.started());
    // The running shell takes the launch on its main loop.
    std::optional<int> status;
    ASSERT_TRUE(run_main_loop_until([&] { return (status = second.wait(std::chrono::milliseconds(0))).has_value(); }));
    EXPECT_EQ(*status, 0);

    // The route reaches the page twice: through the link event and through
    // the arguments; and `main` comes forward again.
    ASSERT_TRUE(run_main_loop_until([] { return page_events().size() >= 2; }));
    EXPECT_EQ(page_events(), std::vector<std::string>(2, "route:/marketplace/agents/abc123def456?version=7"));
    EXPECT_TRUE(run_main_loop_until([] { return gtk_widget_get_visible(GTK_WIDGET(main_window())) != FALSE; }));
    EXPECT_EQ(current_address(), running().web_ui.origin() + "/marketplace/agents/abc123def456?version=7");
}

TEST(DesktopShell, TheAboutItemOpensOneInformationWindowOnTheWebUi) {
    Running& shell = running();
    ASSERT_TRUE(run_main_loop_until(web_ui_loaded));
    core::dispatch_menu_action(*shell.app->shell(), "about");
    GtkWindow* about = shell.app->port().window("info-about");
    ASSERT_NE(about, nullptr);
    EXPECT_STREQ(gtk_window_get_title(about), "About Varnholt Zorla");
    EXPECT_FALSE(gtk_window_get_resizable(about));
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(about, &width, &height);
    EXPECT_EQ(width, 520);
    EXPECT_EQ(height, 600);
    WebKitWebView* view = shell.app->port().web_view("info-about");
    ASSERT_TRUE(run_main_loop_until([&] { return !webkit_web_view_is_loading(view); }));
    EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), shell.web_ui.origin() + "/app-info/about");

    // Asked again, the same window comes forward; closed, it is gone.
    core::dispatch_menu_action(*shell.app->shell(), "about");
    EXPECT_EQ(shell.app->port().window("info-about"), about);
    gtk_window_close(about);
    ASSERT_TRUE(run_main_loop_until([&] { return shell.app->port().window("info-about") == nullptr; }));
}

TEST(DesktopShell, ClosingQuickChatHidesIt) {
    Running& shell = running();
    ASSERT_TRUE(shell.app->open_quick_chat(shell.web_ui.origin() + "/quick-chat").ok());
    GtkWindow* quick_chat = shell.app->port().window(core::k_quick_chat_window);
    ASSERT_NE(quick_chat, nullptr);
    ASSERT_TRUE(run_main_loop_until([&] { return gtk_widget_get_visible(GTK_WIDGET(quick_chat)) != FALSE; }));
    gtk_window_close(quick_chat);
    ASSERT_TRUE(run_main_loop_until([&] { return gtk_widget_get_visible(GTK_WIDGET(quick_chat)) == FALSE; }));
    EXPECT_EQ(shell.app->port().window(core::k_quick_chat_window), quick_chat);
}

/// The tree as the native menu shows it: accelerators in GTK's own form.
std::vector<tray::TrayMenuNode> as_shown(std::vector<tray::TrayMenuNode> nodes) {
    for (tray::TrayMenuNode& node : nodes) {
        if (node.kind == tray::EntryKind::separator) {
            // A separator shows nothing of its entry.
            node = tray::TrayMenuNode();
            node.kind = tray::EntryKind::separator;
            continue;
        }
        if (node.accelerator) {
            const auto accelerator = parse_accelerator(*node.accelerator);
            gchar* name = accelerator ? gtk_accelerator_name(accelerator->key, accelerator->modifiers) : nullptr;
            node.accelerator = name != nullptr ? std::optional<std::string>(name) : std::nullopt;
            g_free(name);
        }
        node.children = as_shown(std::move(node.children));
    }
    return nodes;
}

TEST(DesktopShell, TheNativeTrayMenuIsTheModelsTree) {
    Running& shell = running();
    ASSERT_NE(shell.app->tray_icon(), nullptr);
    // The tray's own menu, rendered by the tray (the empty status at first,
    // the status poll's after it): opening the shell first, quitting last.
    const std::vector<tray::TrayMenuNode> shown = read_native_tray_menu(shell.app->tray_icon()->menu());
    ASSERT_GE(shown.size(), 2U);
    EXPECT_EQ(shown.front().id, "open");
    EXPECT_EQ(shown.back().id, "quit");
    // Another icon's menu is refused.
    EXPECT_FALSE(shell.app->set_tray_menu("other-tray", shown).ok());

    // Every kind of entry, labels with "&" and "_" shown literally.
    using tray::EntryKind;
    const std::vector<tray::TrayMenuNode> tree = {
        {EntryKind::item, "open", "Open Zorla && more", true, false, "CmdOrCtrl+Shift+K", {}},
        {EntryKind::separator, "", "", true, false, std::nullopt, {}},
        {EntryKind::check_item, "launch-at-login", "Launch at login", true, true, std::nullopt, {}},
        {EntryKind::submenu, "heading:codex", "Codex_usage", true, false, std::nullopt,
         {{EntryKind::item, "usage-window:codex:5h", "5 h window · 40 % left", false, false, std::nullopt, {}},
          {EntryKind::check_item, "member:g1:m1", "Mira", true, false, std::nullopt, {}}}},
        {EntryKind::item, "quit", "Quit", true, false, std::nullopt, {}},
    };
    ASSERT_TRUE(shell.app->set_tray_menu(core::k_main_tray_icon, tree).ok());
    EXPECT_EQ(read_native_tray_menu(shell.app->tray_icon()->menu()), as_shown(tree));
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(
        static_cast<GtkWidget*>(g_list_nth_data(gtk_container_get_children(GTK_CONTAINER(shell.app->tray_icon()->menu())), 0))));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "Open Zorla & more");

    // A click reports the item's id.
    GtkWidget* menu = shell.app->tray_icon()->menu();
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
    gtk_menu_item_activate(GTK_MENU_ITEM(g_list_last(items)->data));
    // GTK unticks a ticked check item as it takes its click...
    auto* launch = GTK_CHECK_MENU_ITEM(g_list_nth_data(items, 2));
    gtk_menu_item_activate(GTK_MENU_ITEM(launch));
    g_list_free(items);
    EXPECT_EQ(shell.tray_clicks, (std::vector<std::string>{"quit", "launch-at-login"}));
    EXPECT_FALSE(gtk_check_menu_item_get_active(launch));
    // ...and the same tree again keeps the menu but gives the model's tick
    // back, reporting no click.
    ASSERT_TRUE(shell.app->set_tray_menu(core::k_main_tray_icon, tree).ok());
    EXPECT_EQ(shell.app->tray_icon()->menu(), menu);
    EXPECT_TRUE(gtk_check_menu_item_get_active(launch));
    EXPECT_EQ(shell.tray_clicks, (std::vector<std::string>{"quit", "launch-at-login"}));
    EXPECT_EQ(read_native_tray_menu(menu), as_shown(tree));
}

TEST(DesktopShell, ControlQIsRefusedWhileAResetIsPendingAndQuitsOtherwise) {
    Running& shell = running();
    ASSERT_TRUE(run_main_loop_until(web_ui_loaded));
    const core::ShellRef& state = shell.app->shell();
    // A signed-in data set from now on, with a reset pending for it.
    ::zorla::testing::OwnershipFixtureOptions options;
    options.user_config_path = std::getenv("VARNHOLT_USER_CONFIG_PATH");
    auto signed_in = ::zorla::testing::make_ownership_fixture(state->layout().root, options);
    ASSERT_TRUE(signed_in.ok()) << signed_in.error().to_string();
    state->system_reset.set({signed_in->generation, false});
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(main_window()), GDK_KEY_q, GDK_CONTROL_MASK));
    // Refused: the menu event is handled inside the activation, and it
    // shows the main window instead of starting the quit thread; nothing is
    // stopped.
    EXPECT_TRUE(shell.services->actions().empty());

    // Without the reset, File ▸ Quit by its accelerator runs the tray's
    // quit path: the services are stopped.
    state->system_reset.set({});
    EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(main_window()), GDK_KEY_q, GDK_CONTROL_MASK));
    EXPECT_TRUE(run_main_loop_until([&] { return !shell.services->actions().empty(); }));
    EXPECT_EQ(shell.services->actions(),
              std::vector<bootstrap::DesktopServiceAction>{bootstrap::DesktopServiceAction::stop});
}

}  // namespace
}  // namespace zorla::desktop::gtk

int main(int argc, char** argv) { return zorla::testing::run_shell_tests(argc, argv); }
