/*
 * Tests for run_desktop_service_action, which turns each tray action into opening a web page or
 * calling a daemon route, and returns the text to show. StandInDaemon serves fixed answers from a
 * FakeHttpServer. The fixture builds a state layout and an ownership fixture, and puts its user
 * config path and a missing admin config path in the environment. Its hooks record each opened
 * address and return a fixed browser session. The tests check which daemon receives the requests,
 * the telemetry each action sends, what sign-in and sign-out write to both config files, and how
 * failures surface.
 */
#include "desktop/bootstrap/service_actions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "json/record.hpp"
#include "records/events.hpp"
#include "desktop/support/stand_ins.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/ownership_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zorla::desktop::bootstrap {
namespace {

namespace fs = std::filesystem;
using testing::answer;
using testing::FakeHttpServer;
using testing::SeenRequest;

/// A daemon's GET /status answer for the ownership block given.
std::string status_body(const std::string& generation, const std::string& owner_key, const std::string& dataset_id) {
    // Only the ownership block varies; a daemon whose block differs from the fixture's context is
    // treated as another context's daemon.
    cli::StatusResponse status;
    status.service = "varnholt-zorla-daemon";
    status.version = std::string(records::k_version);
    status.url = "http://127.0.0.1:1";
    status.device_id = "device-1";
    status.ownership = cli::StatusOwnership{generation, owner_key, dataset_id};
    std::string body;
    json::write_document(body, status, json::Style::compact);
    return body;
}

/// A stand-in daemon: answers GET /status for one ownership block and the
/// routes of the actions with fixed bodies.
class StandInDaemon {
public:
    StandInDaemon(std::string status, int launch_status = 200)
        : m_server([status = std::move(status), launch_status](const SeenRequest& request) {
              if (request.target == "/status") return answer(200, status);
              if (request.target == "/telemetry") return answer(200, R"({"success":true})");
              // Echoing the request body lets a test see what the login action sends.
              if (request.target == "/auth/login") return answer(200, "logged in as " + request.body);
              if (request.target == "/auth/logout") return answer(200, "already logged out");
              if (request.target == "/launch-at-login/toggle") return answer(launch_status, R"({"policy":"on"})");
              if (request.target == "/updates/check") {
                  // An update answer with success false, a null latest version and an error text.
                  return answer(200, R"({"success":false,"checkedAt":"t","channel":"c","clientType":"zorla",)"
                                     R"("surface":"s","deviceId":"d","currentVersion":"0.1.26",)"
                                     R"("latestAllowedVersion":null,"updateAvailable":false,"manifestUrl":"",)"
                                     R"("error":"offline"})");
              }
              return answer(404, "{}");
          }) {}
    FakeHttpServer& server() { return m_server; }

private:
    FakeHttpServer m_server;
};

class ServiceActions : public ::testing::Test {
protected:
    // m_dir is declared before m_layout, so the directory exists when this initializer runs.
    ServiceActions() : m_layout(state::state_layout_for_root(m_dir.path() / "state")) {
        auto made = testing::make_ownership_fixture(m_layout.root);
        if (!made.ok()) ADD_FAILURE() << made.error().to_string();
        m_fixture = *made;
        // The ScopedEnv objects live in the fixture, so the code under test sees the fixture's
        // user config and an admin config that does not exist for the whole test.
        m_env.push_back(std::make_unique<testing::ScopedEnv>("VARNHOLT_USER_CONFIG_PATH",
                                                             m_fixture.user_config_path.string()));
        m_env.push_back(std::make_unique<testing::ScopedEnv>("VARNHOLT_ZORLA_ADMIN_CONFIG",
                                                             (m_dir.path() / "no-admin.json").string()));
        // Guarded by m_mutex, which opened() also takes. Every address is recorded, even refused
        // ones, and the hook fails with "no browser" while m_refuse_open is set.
        m_hooks.open_url = [this](std::string_view url) -> Result<void> {
            std::lock_guard lock(m_mutex);
            m_opened.emplace_back(url);
            if (m_refuse_open) return Error::message("no browser");
            return {};
        };
        // Returns a fixed token, email and name, which the login test then looks for in both
        // config files.
        m_hooks.sign_in = [](const state::ZorlaConfig&) -> Result<cli::BrowserSession> {
            return cli::BrowserSession{"session-token", "maker@example.test", std::string("Maker")};
        };
    }

    std::string current_status() const {
        return status_body(m_fixture.generation, m_fixture.owner_key, m_fixture.dataset_id);
    }

    /// Overrides that put the daemon at `port` and the web UI elsewhere.
    records::PartialZorlaConfig at(std::uint16_t port) const {
        records::PartialZorlaConfig overrides;
        overrides.host = "127.0.0.1";
        overrides.port = port;
        // The UI port 9 differs from the daemon port, so tests can tell which address an action
        // used.
        overrides.open_url = "http://127.0.0.1:9/";
        return overrides;
    }

    Result<std::string> run(DesktopServiceAction action, std::uint16_t port) {
        return run_desktop_service_action(m_layout, at(port), action, m_hooks);
    }

    std::vector<std::string> opened() {
        std::lock_guard lock(m_mutex);
        // exchange empties the list, so each check sees only the addresses opened since the
        // previous call.
        return std::exchange(m_opened, {});
    }

    testing::TempDir m_dir;
    state::StateLayout m_layout;
    testing::OwnershipFixture m_fixture;
    std::vector<std::unique_ptr<testing::ScopedEnv>> m_env;
    ServiceActionHooks m_hooks;
    std::mutex m_mutex;
    std::vector<std::string> m_opened;
    bool m_refuse_open = false;
};

TEST_F(ServiceActions, OpeningActionsReportThemselvesAndOpenTheirPages) {
    StandInDaemon daemon(current_status());
    const std::uint16_t port = daemon.server().port();
    const struct {
        DesktopServiceAction action;
        std::string name;
        std::string address;
    } cases[] = {
        {DesktopServiceAction::open, "open", "http://127.0.0.1:9/"},
        {DesktopServiceAction::queue, "queue", "http://127.0.0.1:9/mission-control"},
        {DesktopServiceAction::settings, "settings", "http://127.0.0.1:9/settings"},
        {DesktopServiceAction::report_bug, "report_bug", "http://127.0.0.1:9/mission-control?feedback=bug"},
        {DesktopServiceAction::give_feedback, "give_feedback", "http://127.0.0.1:9/mission-control?feedback=feedback"},
        {DesktopServiceAction::about, "about", "http://127.0.0.1:9/mission-control?about=zorla"},
    };
    // Each opening action returns "Opened <address>", opens just that address, and posts one
    // tray.<name> event to /telemetry with the context generation in the x-zorla-context header.
    for (const auto& c : cases) {
        auto text = run(c.action, port);
        ASSERT_TRUE(text.ok()) << c.name << ": " << text.error().to_string();
        EXPECT_EQ(*text, "Opened " + c.address + "\n");
        EXPECT_EQ(opened(), std::vector<std::string>{c.address});
        const auto events = daemon.server().requests_to("/telemetry");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().header("x-zorla-context"), m_fixture.generation);
        // deviceId comes from the daemon's status answer; the tray event carries a null timestamp
        // and null metadata.
        EXPECT_EQ(events.back().body, R"({"event":"tray.)" + c.name +
                                          R"(","timestamp":null,"clientType":"zorla","surface":"zorla-tray","version":")" +
                                          std::string(records::k_version) +
                                          R"(","deviceId":"device-1","metadata":null})");
    }

    // The recorded UI address wins over the configured one unless blank.
    testing::write_file(m_layout.tray_file, R"({"pid":1,"host":"h","daemonPort":1,"openUrl":"http://127.0.0.1:7/ui/",)"
                                            R"("startedAt":"s"})");
    // The tray file's openUrl replaces the configured address, and the page path is joined to it
    // without a doubled slash.
    ASSERT_TRUE(run(DesktopServiceAction::settings, port).ok());
    EXPECT_EQ(opened(), std::vector<std::string>{"http://127.0.0.1:7/ui/settings"});
    // An openUrl of only spaces counts as absent, so the configured address is used.
    testing::write_file(m_layout.tray_file, R"({"pid":1,"host":"h","daemonPort":1,"openUrl":"  ","startedAt":"s"})");
    ASSERT_TRUE(run(DesktopServiceAction::open, port).ok());
    EXPECT_EQ(opened(), std::vector<std::string>{"http://127.0.0.1:9/"});

    m_refuse_open = true;
    // A failing open hook fails the action with the hook's own message.
    auto refused = run(DesktopServiceAction::open, port);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "no browser");
}

TEST_F(ServiceActions, TheDaemonOfTheCurrentContextIsTheTarget) {
    // Same owner and dataset but a different generation, so this daemon does not belong to the
    // current context.
    StandInDaemon other(status_body("00000000-0000-4000-8000-000000000000", m_fixture.owner_key, m_fixture.dataset_id));
    StandInDaemon current(current_status());
    // daemon.json names the current daemon's port, which the action uses instead of the configured
    // one.
    testing::write_file(m_layout.daemon_file, R"({"pid":1,"host":"127.0.0.1","port":)" +
                                                  std::to_string(current.server().port()) +
                                                  R"(,"url":"u","acceptingWork":true,"startedAt":"s"})");
    auto text = run(DesktopServiceAction::launch_at_login, other.server().port());
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    EXPECT_EQ(*text, "{\"policy\":\"on\"}\n");
    // The configured daemon is only asked for its status; no event or toggle reaches it.
    EXPECT_EQ(other.server().requests_to("/status").size(), 1U);
    EXPECT_TRUE(other.server().requests_to("/telemetry").empty());
    EXPECT_TRUE(other.server().requests_to("/launch-at-login").empty());
    EXPECT_EQ(current.server().requests_to("/telemetry").size(), 1U);
    const auto toggles = current.server().requests_to("/launch-at-login/toggle");
    ASSERT_EQ(toggles.size(), 1U);
    // Only the telemetry event carries the context header; the toggle request has none and an
    // empty body.
    EXPECT_FALSE(toggles[0].header("x-zorla-context"));
    EXPECT_EQ(toggles[0].body, "");
}

TEST_F(ServiceActions, WithoutAContextNothingIsAskedOrReported) {
    StandInDaemon daemon(current_status());
    // An empty user config leaves no ownership context, so status and telemetry are skipped while
    // the update check still runs.
    testing::write_file(m_fixture.user_config_path, "{}");
    auto text = run(DesktopServiceAction::update, daemon.server().port());
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    // A null latestAllowedVersion shows as "latest unknown", and success false in the answer does
    // not fail the action.
    EXPECT_EQ(*text, "Update checked: current 0.1.26, latest unknown, available false\n");
    EXPECT_TRUE(daemon.server().requests_to("/status").empty());
    EXPECT_TRUE(daemon.server().requests_to("/telemetry").empty());
    EXPECT_EQ(daemon.server().requests_to("/updates/check").size(), 1U);
}

TEST_F(ServiceActions, TheDaemonPortNeverTheWebPort) {
    StandInDaemon daemon(current_status());
    // Configured like the defaults: daemon port and UI port equal. The
    // daemon's own address is the UI port plus one, unless daemon.json
    // says otherwise.
    records::PartialZorlaConfig overrides;
    overrides.host = "127.0.0.1";
    overrides.port = 9;
    overrides.open_url = "http://127.0.0.1:9";
    testing::write_file(m_layout.daemon_file, R"({"pid":1,"host":"127.0.0.1","port":)" +
                                                  std::to_string(daemon.server().port()) +
                                                  R"(,"url":"u","acceptingWork":true,"startedAt":"s"})");
    // Each daemon-backed action must reach the daemon at the daemon.json port, never the UI port
    // 9, and hit its route exactly once.
    for (const auto action : {DesktopServiceAction::update, DesktopServiceAction::launch_at_login,
                              DesktopServiceAction::logout, DesktopServiceAction::login}) {
        auto text = run_desktop_service_action(m_layout, overrides, action, m_hooks);
        EXPECT_TRUE(text.ok()) << desktop_service_action_name(action) << ": "
                               << text.error().to_string();
    }
    EXPECT_EQ(daemon.server().requests_to("/updates/check").size(), 1U);
    EXPECT_EQ(daemon.server().requests_to("/launch-at-login/toggle").size(), 1U);
    EXPECT_EQ(daemon.server().requests_to("/auth/logout").size(), 1U);
    EXPECT_EQ(daemon.server().requests_to("/auth/login").size(), 1U);
}

TEST_F(ServiceActions, SignInSavesBothFilesThenTellsTheDaemon) {
    StandInDaemon daemon(current_status());
    // The echoed body shows only the email is sent to the daemon; the action then opens the
    // configured page and joins both texts.
    auto text = run(DesktopServiceAction::login, daemon.server().port());
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    EXPECT_EQ(*text, R"(logged in as {"email":"maker@example.test"}. Opened http://127.0.0.1:9/)" "\n");
    EXPECT_EQ(opened(), std::vector<std::string>{"http://127.0.0.1:9/"});
    // The user config gains the token and a user object with email and name.
    const json::Value user = json::Value::parse(testing::read_file(m_fixture.user_config_path));
    EXPECT_EQ(user["auth"]["token"], "session-token");
    EXPECT_EQ(user["auth"]["user"], json::Value::parse(R"({"email":"maker@example.test","name":"Maker"})"));
    const json::Value config = json::Value::parse(testing::read_file(m_layout.config_file));
    EXPECT_EQ(config["apiAuthToken"], "session-token");
    EXPECT_EQ(config["accountEmail"], "maker@example.test");
    // The config file may be read and written only by its owner.
    EXPECT_EQ(fs::status(m_layout.config_file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // With the daemon down the sign-in is saved all the same; a browser
    // that cannot be started fails the action after saving.
    const std::uint16_t down = FakeHttpServer([](const SeenRequest&) { return answer(200); }).port();
    auto saved = run(DesktopServiceAction::login, down);
    ASSERT_TRUE(saved.ok()) << saved.error().to_string();
    // With the daemon unreachable the login is still saved, and the text names the failed
    // connection before the opened page.
    EXPECT_EQ(saved->rfind("saved login; local daemon state will refresh on restart (connect http://127.0.0.1:" +
                               std::to_string(down),
                           0),
              0U)
        << *saved;
    EXPECT_TRUE(saved->ends_with("). Opened http://127.0.0.1:9/\n")) << *saved;
    m_refuse_open = true;
    // Emptying the config file first shows that the refused open fails the action only after the
    // token has been written again.
    testing::write_file(m_layout.config_file, "{}");
    EXPECT_FALSE(run(DesktopServiceAction::login, down).ok());
    EXPECT_EQ(json::Value::parse(testing::read_file(m_layout.config_file))["apiAuthToken"], "session-token");

    // A cancelled sign-in fails the action with the hook's error.
    m_hooks.sign_in = [](const state::ZorlaConfig&) -> Result<cli::BrowserSession> {
        return Error::message("browser login was cancelled");
    };
    auto cancelled = run(DesktopServiceAction::login, down);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().to_string(), "browser login was cancelled");
}

TEST_F(ServiceActions, SignOutClearsBothFilesThenTellsTheDaemon) {
    StandInDaemon daemon(current_status());
    // Keys other than the two account fields survive; sign-out sets those fields to empty strings
    // and removes the token from the user config's auth object.
    testing::write_file(m_layout.config_file, R"({"apiAuthToken":"t","accountEmail":"e","keep":1})");
    auto text = run(DesktopServiceAction::logout, daemon.server().port());
    ASSERT_TRUE(text.ok()) << text.error().to_string();
    // The daemon's logout reply becomes the action text.
    EXPECT_EQ(*text, "already logged out\n");
    const json::Value user = json::Value::parse(testing::read_file(m_fixture.user_config_path));
    EXPECT_FALSE(user["auth"].contains("token"));
    const json::Value config = json::Value::parse(testing::read_file(m_layout.config_file));
    EXPECT_EQ(config, json::Value::parse(R"({"accountEmail":"","apiAuthToken":"","keep":1})"));

    const std::uint16_t down = FakeHttpServer([](const SeenRequest&) { return answer(200); }).port();
    // With the daemon unreachable the logout is still saved and reported as saved.
    auto saved = run(DesktopServiceAction::logout, down);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->rfind("saved logout; local daemon state will refresh on restart (connect ", 0), 0U) << *saved;
    EXPECT_TRUE(saved->ends_with(")\n"));
}

TEST_F(ServiceActions, FailuresOfTheDaemonsRoutesFailTheAction) {
    StandInDaemon daemon(current_status(), 500);
    auto toggled = run(DesktopServiceAction::launch_at_login, daemon.server().port());
    ASSERT_FALSE(toggled.ok());
    // A non-success status becomes an error naming the route and the code.
    EXPECT_EQ(toggled.error().to_string(), "/launch-at-login/toggle request failed with HTTP 500");
    const std::uint16_t down = FakeHttpServer([](const SeenRequest&) { return answer(200); }).port();
    auto update = run(DesktopServiceAction::update, down);
    ASSERT_FALSE(update.ok());
    // An unreachable daemon fails the update with a connect error naming the address.
    EXPECT_EQ(update.error().to_string().rfind("connect http://127.0.0.1:" + std::to_string(down), 0), 0U);
}

TEST_F(ServiceActions, TheSystemOpenerTakesOnlyWebAddressesAsOneArgument) {
    // opener.calls() returns what the opener received; the expected entry carries "no token" even
    // though a grant token is set just below.
    const stand_ins::RecordingOpener opener(m_dir.path() / "opener");
    testing::ScopedEnv grant("VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN", std::string("grant-secret"));
    const ServiceActionHooks system = system_service_action_hooks();
    StandInDaemon daemon(current_status());
    testing::write_file(m_layout.tray_file, R"({"pid":1,"host":"h","daemonPort":1,)"
                                            R"("openUrl":"http://127.0.0.1:7/a b&c","startedAt":"s"})");
    // An address containing a space is refused before the opener is called.
    EXPECT_FALSE(run_desktop_service_action(m_layout, at(daemon.server().port()), DesktopServiceAction::open, system).ok());
    testing::write_file(m_layout.tray_file, R"({"pid":1,"host":"h","daemonPort":1,)"
                                            R"("openUrl":"file:///etc/passwd","startedAt":"s"})");
    // A file: address is refused as well.
    EXPECT_FALSE(run_desktop_service_action(m_layout, at(daemon.server().port()), DesktopServiceAction::open, system).ok());
    testing::write_file(m_layout.tray_file, R"({"pid":1,"host":"h","daemonPort":1,)"
                                            R"("openUrl":"http://127.0.0.1:7/x?a=1&b=2;echo","startedAt":"s"})");
    // Query characters such as & and ; are accepted and passed unchanged as one argument.
    auto opened_page =
        run_desktop_service_action(m_layout, at(daemon.server().port()), DesktopServiceAction::open, system);
    ASSERT_TRUE(opened_page.ok()) << opened_page.error().to_string();
    // The opener's call is polled for, because it can be recorded after the action returns.
    ASSERT_TRUE(testing::eventually([&] { return !opener.calls().empty(); }));
    EXPECT_EQ(opener.calls(), std::vector<std::string>{"http://127.0.0.1:7/x?a=1&b=2;echo|no token"});
}

}  // namespace
}  // namespace zorla::desktop::bootstrap
