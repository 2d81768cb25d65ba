// The tray program `varnholt-zorla-tray` on a display (Xvfb) and a session
// bus of its own. This test is the desktop's tray host: it owns the status
// notifier watcher the program's indicator registers with, reads the menu
// the program exports on the bus and clicks its items there, as a panel
// does. A stand-in daemon answers the status poll for the signed-in
// context, a stand-in web UI serves the address `zorla start` gives the
// program, and a stand-in `xdg-open` first on the search path records what
// the program opens in the browser and the file manager. The windows the
// program opens are read on the accessibility bus.

#include <gio/gio.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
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
#include "desktop/core/environment.hpp"
#include "desktop/gui/accessibility_bus.hpp"
#include "desktop/gui/tray_host.hpp"
#include "desktop/tray/labels.hpp"
#include "desktop/tray/menu_tree.hpp"
#include "records/local_api_replies.hpp"
#include "state/layout.hpp"
#include "state/ownership.hpp"
#include "state/records.hpp"
#include "support/child.hpp"
#include "support/fake_http_server.hpp"
#include "support/ownership_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zorla::desktop::tray {
namespace {

namespace fs = std::filesystem;
using ::zorla::testing::ExportedEntry;
using ::zorla::testing::find_label;
using ::zorla::testing::outline;
using ::zorla::testing::run_main_loop_until;
using ::zorla::testing::TrayHost;
using ::zorla::testing::answer;
using ::zorla::testing::SeenRequest;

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
          web_ui([this](const SeenRequest& request) {
              if (request.target.starts_with("/api/harnesses/usage") && usage_reported.load()) {
                  return answer(200, k_harness_usage);
              }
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
        // Set for the user: "Launch at login" is ticked whatever a click says.
        status.launch_at_login_policy = "forced";
        std::string body;
        records::serialize_status_response(status, body);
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

    /// Clicks the entry labelled `label` until `done` holds: each poll
    /// replaces the menu, and a click between the read and the replacement
    /// reaches no entry.
    bool click_until(TrayHost& host, const std::string& path, const std::string& label,
                     const std::function<bool()>& done) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            const std::vector<ExportedEntry> menu = host.menu(path);
            const ExportedEntry* entry = find_label(menu, label);
            if (entry == nullptr || !host.click(path, entry->number)) continue;
            if (run_main_loop_until(done, std::chrono::seconds(3))) return true;
        }
        return false;
    }
    /// The same until the browser stand-in was handed its `count`-th
    /// address.
    bool click_until_opened(TrayHost& host, const std::string& path, const std::string& label, std::size_t count) {
        return click_until(host, path, label, [&] { return opened().size() >= count; });
    }

    using MenuShown = std::function<bool(const std::vector<ExportedEntry>&)>;
    /// Starts the program and waits until its menu is `shown` (by default:
    /// with the stand-in daemon's member, once the usage poll has answered
    /// too); the menu's object path.
    std::string start_tray_with_menu(TrayHost& host, const MenuShown& shown = {}) {
        tray = start_tray();
        EXPECT_TRUE(tray->started());
        EXPECT_TRUE(host.wait_for_item()) << read_text(dir / "tray.err");
        const std::string path = host.menu_path();
        EXPECT_FALSE(path.empty());
        std::vector<ExportedEntry> menu;
        EXPECT_TRUE(run_main_loop_until([&] {
            menu = host.menu(path);
            if (shown) return shown(menu);
            return find_label(menu, member_label) != nullptr && find_label(menu, "No limits to show") != nullptr;
        })) << outline(menu) << read_text(dir / "tray.err");
        return path;
    }

    bool web_engine_loaded() const {
        return read_text("/proc/" + std::to_string(tray->pid()) + "/maps").find("libwebkit2gtk") != std::string::npos;
    }

    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::istringstream in(read_text(dir / "opened"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    /// The web UI reports the harnesses' usage (`k_harness_usage`).
    static constexpr const char* k_harness_usage =
        R"({"success":true,"data":{"harnesses":[{"id":"codex","label":"Codex",)"
        R"("windows":[{"label":"5h","usedPercent":25}]}]}})";
    /// The usage row it gives in the menu ends so.
    static constexpr std::string_view k_usage_row_end = "75% left";

    ::zorla::testing::TempDir dir;
    state::StateLayout layout;
    ::zorla::testing::OwnershipFixture ownership;
    std::atomic<bool> usage_reported{false};
    ::zorla::testing::FakeHttpServer daemon;
    ::zorla::testing::FakeHttpServer web_ui;
    std::unique_ptr<::zorla::testing::Child> tray;
    const std::string member_label = "Ada" + std::string(k_part_separator) + "Working";
};

TEST_F(TrayProgram, ShowsTheStatusOfTheDaemonAndOpensTheWebUiInTheBrowser) {
    TrayHost host;
    ASSERT_TRUE(host.ready());
    // The status poll's menu: the member the stand-in daemon reports.
    const std::string path = start_tray_with_menu(host);
    ASSERT_FALSE(HasFailure());
    const std::string sep(k_part_separator);
    const std::vector<ExportedEntry> menu = host.menu(path);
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
    ASSERT_TRUE(run_main_loop_until([&] { return daemon.requests_to("/status").size() >= polls + 2; }));
    // The second of those polls has had its menu rendered once the third
    // one starts.
    ASSERT_TRUE(run_main_loop_until([&] { return daemon.requests_to("/status").size() >= polls + 3; }));
    EXPECT_EQ(host.revision(path), settled);
    EXPECT_EQ(outline(host.menu(path)), outline(menu));

    // The first item would show the main window: the program has none, so
    // the web UI opens in the browser, at the address it was given.
    ASSERT_TRUE(click_until_opened(host, path, menu.front().node.text, 1));
    EXPECT_EQ(opened(), std::vector<std::string>{web_ui.origin()});
    // A member opens its chat there.
    ASSERT_TRUE(click_until_opened(host, path, member_label, 2));
    EXPECT_EQ(opened(), (std::vector<std::string>{web_ui.origin(), web_ui.origin() + "/conversations/new?member=m1"}));

    // The logs folder goes to the file manager as the folder itself.
    ASSERT_TRUE(click_until_opened(host, path, "Open logs folder", 3));
    EXPECT_EQ(opened().back(), layout.root.string());
    EXPECT_FALSE(tray->wait(std::chrono::milliseconds(0)).has_value()) << read_text(dir / "tray.err");
    // No window was needed, so no web engine was made.
    EXPECT_FALSE(web_engine_loaded());
}

/// Whether an entry of `entries`, at any depth, has a label ending in `end`.
bool has_label_ending(const std::vector<ExportedEntry>& entries, std::string_view end) {
    for (const ExportedEntry& entry : entries) {
        if (entry.node.text.ends_with(end) || has_label_ending(entry.children, end)) return true;
    }
    return false;
}

TEST_F(TrayProgram, ASignInBringsTheUsageRowsWithTheNextPollsAndASignOutTakesThemAway) {
    usage_reported.store(true);
    const fs::path receipt = state::ownership_receipt_file(layout);
    const fs::path put_aside = dir / "receipt-put-aside";
    fs::rename(receipt, put_aside);  // signed out

    TrayHost host;
    ASSERT_TRUE(host.ready());
    const auto signed_out = [](const std::vector<ExportedEntry>& shown) {
        return find_label(shown, "Sign in\u2026") != nullptr;
    };
    const std::string path = start_tray_with_menu(host, signed_out);
    ASSERT_FALSE(HasFailure());
    std::vector<ExportedEntry> menu;
    EXPECT_TRUE(web_ui.requests_to("/api/harnesses/usage").empty());

    // Signed in: the poll that sees the new context asks for its usage, and
    // its rows come with the polls that follow, long before the periodic
    // usage refresh (5 min).
    fs::rename(put_aside, receipt);
    ASSERT_TRUE(run_main_loop_until(
        [&] {
            menu = host.menu(path);
            return !web_ui.requests_to("/api/harnesses/usage").empty() && has_label_ending(menu, k_usage_row_end);
        },
        std::chrono::seconds(10)))
        << outline(menu) << read_text(dir / "tray.err");
    const std::vector<SeenRequest> usage = web_ui.requests_to("/api/harnesses/usage");
    EXPECT_EQ(usage.front().target, "/api/harnesses/usage?refresh=1");
    EXPECT_EQ(usage.front().header("x-zorla-context"), ownership.generation);
    EXPECT_NE(find_label(menu, member_label), nullptr);
    EXPECT_EQ(find_label(menu, "Checking headroom\u2026"), nullptr) << outline(menu);

    // Signed out: the rows go with the poll that sees it.
    fs::rename(receipt, put_aside);
    EXPECT_TRUE(run_main_loop_until(
        [&] {
            menu = host.menu(path);
            return signed_out(menu) && !has_label_ending(menu, k_usage_row_end);
        },
        std::chrono::seconds(10)))
        << outline(menu);
    EXPECT_FALSE(tray->wait(std::chrono::milliseconds(0)).has_value()) << read_text(dir / "tray.err");
}

TEST_F(TrayProgram, AClickedCheckItemShowsTheModelsTickAgainWithoutTheMenuSentAnew) {
    TrayHost host;
    ASSERT_TRUE(host.ready());
    const std::string path = start_tray_with_menu(host);
    ASSERT_FALSE(HasFailure());
    const auto launch_at_login = [&]() -> std::optional<bool> {
        const std::vector<ExportedEntry> menu = host.menu(path);
        const ExportedEntry* entry = find_label(menu, "Launch at login");
        if (entry == nullptr) return std::nullopt;
        return entry->node.checked;
    };
    // Forced for the user: ticked.
    ASSERT_TRUE(run_main_loop_until([&] { return launch_at_login() == true; }));
    const std::optional<guint> settled = host.revision(path);
    ASSERT_TRUE(settled);

    // The click reaches the daemon; the toolkit unticks the item as it
    // takes the click, but the policy stays: the refresh the action asks
    // for ticks it again.
    const std::vector<ExportedEntry> menu = host.menu(path);
    const ExportedEntry* entry = find_label(menu, "Launch at login");
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(host.click(path, entry->number));
    ASSERT_TRUE(run_main_loop_until([&] { return !daemon.requests_to("/launch-at-login/toggle").empty(); }))
        << read_text(dir / "tray.err");
    const std::size_t polls = daemon.requests_to("/status").size();
    EXPECT_TRUE(run_main_loop_until(
        [&] { return daemon.requests_to("/status").size() > polls && launch_at_login() == true; },
        std::chrono::seconds(10)))
        << outline(host.menu(path));
    // Only the tick moved: the menu itself was not sent again.
    EXPECT_EQ(host.revision(path), settled);
    EXPECT_FALSE(tray->wait(std::chrono::milliseconds(0)).has_value()) << read_text(dir / "tray.err");
}

TEST_F(TrayProgram, AboutOpensOneAboutWindowTakingTheWebEngineInOnlyThen) {
    ::zorla::testing::AccessibilityBus accessibility;
    if (!accessibility.ready()) GTEST_SKIP() << "the session has no accessibility bus (at-spi2-core)";
    TrayHost host;
    ASSERT_TRUE(host.ready());
    const std::string path = start_tray_with_menu(host);
    ASSERT_FALSE(HasFailure());
    EXPECT_FALSE(web_engine_loaded());

    const auto about_windows = [&] {
        std::vector<::zorla::testing::AccessibilityBus::Node> found;
        for (const auto& widget : accessibility.widgets(tray->pid())) {
            if (widget.role == "frame" && widget.name == "About Varnholt Zorla") found.push_back(widget.node);
        }
        return found;
    };
    const auto about_requests = [&] { return web_ui.requests_to("/app-info/about").size(); };
    // The window of its own, showing the web UI's about page with the
    // shell's user agent; nothing goes to the browser.
    ASSERT_TRUE(click_until(host, path, "About Varnholt Zorla", [&] {
        const auto windows = about_windows();
        return about_requests() == 1 && windows.size() == 1 && accessibility.showing(windows.front());
    })) << read_text(dir / "tray.err");
    const ::zorla::testing::SeenRequest page = web_ui.requests_to("/app-info/about").front();
    EXPECT_EQ(page.target, "/app-info/about");
    EXPECT_EQ(page.header("user-agent"), core::desktop_user_agent());
    EXPECT_TRUE(opened().empty());
    EXPECT_TRUE(web_engine_loaded());

    // A second About brings the same window forward: no second window, no
    // second load.
    const std::vector<ExportedEntry> menu = host.menu(path);
    const ExportedEntry* about = find_label(menu, "About Varnholt Zorla");
    ASSERT_NE(about, nullptr);
    ASSERT_TRUE(host.click(path, about->number));
    // The click was taken long before the next status poll but one (5 s
    // apart) starts.
    const std::size_t polls = daemon.requests_to("/status").size();
    ASSERT_TRUE(run_main_loop_until([&] { return daemon.requests_to("/status").size() >= polls + 2; }));
    EXPECT_EQ(about_windows().size(), 1U);
    EXPECT_EQ(about_requests(), 1U);
    EXPECT_TRUE(opened().empty());
    EXPECT_FALSE(tray->wait(std::chrono::milliseconds(0)).has_value()) << read_text(dir / "tray.err");
}

}  // namespace
}  // namespace zorla::desktop::tray

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
