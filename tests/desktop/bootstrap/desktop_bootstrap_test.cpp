#include "desktop/bootstrap/desktop_bootstrap.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "desktop/bootstrap/service_actions.hpp"
#include "cli/dispatch.hpp"
#include "cli/launch.hpp"
#include "platform/state_files.hpp"
#include "records/events.hpp"
#include "desktop/support/stand_ins.hpp"
#include "state/records.hpp"
#include "support/bridge_process.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zorla::desktop::bootstrap {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::write_file;

/// Every cli check passes in a report of these checks.
cli::DoctorCheck check(std::string label, std::string status, std::string detail, std::string hint = "") {
    // Every built check gets the same id "id". The hint defaults to empty, which drops the
    // indented hint line from the message.
    return {"id", std::move(label), std::move(status), std::move(detail), std::move(hint)};
}

TEST(StartupTexts, FailedChecksListOnlyTheFailuresWithTheirHints) {
    const auto layout = state::state_layout_for_root("/home/me/.varnholt-zorla");
    cli::DoctorReport report;
    report.ok = false;
    report.checks = {check("Node.js runtime", "fail", "node was not found", "Install Node.js 24"),
                     check("Bundled Varnholt CLI", "warn", "missing", "hint of a warning"),
                     check("Zorla daemon", "fail", "not found"), check("Web app port", "ok", "free")};
    // Only checks with status "fail" are listed, so the "warn" and "ok" checks vanish. Each
    // failure gets a bullet, and its hint follows on an indented line only when the hint is
    // non-empty. The doctor advice and the layout root close the text.
    EXPECT_EQ(failed_checks_message(report, layout),
              "\u2022 Node.js runtime: node was not found\n   Install Node.js 24\n\u2022 Zorla daemon: not found\n\n"
              "Run `zorla doctor` for the full report.\nLogs: /home/me/.varnholt-zorla");
}

TEST(StartupTexts, TheSilentWebUiTextGivesWholeSeconds) {
    const auto layout = state::state_layout_for_root("/s");
    // The prefix loses its surrounding blanks and newlines. The wait is truncated to whole
    // seconds, so 1999 ms reads "1 seconds".
    EXPECT_EQ(web_ui_silent_message(" \nVarnholt Zorla daemon did not become ready. Logs: /s/server.log\n", "127.0.0.1",
                                    19821, std::chrono::milliseconds(1999), layout),
              "Varnholt Zorla daemon did not become ready. Logs: /s/server.log\n\nThe web app at http://127.0.0.1:19821 "
              "did not answer within 1 seconds.\n\nLogs: /s\nweb-server.log, server.log, and analytics.log contain "
              "the details.");
    // With an empty prefix, the text begins directly at the web app sentence.
    EXPECT_EQ(web_ui_silent_message("", "localhost", 5, std::chrono::seconds(30), layout).rfind("The web app at "
                                                                                                 "http://localhost:5 "
                                                                                                 "did not answer within "
                                                                                                 "30 seconds.",
                                                                                                 0),
              0U);
}

// With no daemon record, the daemon port is the configured port. When that port equals the web
// UI's port, it moves one past it. A daemon record, once present, overrides both host and port.
TEST(ControllerRecord, TheDaemonRecordElseTheConfiguredAddressMovedPastTheUiPort) {
    testing::TempDir dir;
    const auto layout = state::state_layout_for_root(dir.path());
    state::ZorlaConfig loaded = state::default_config();
    loaded.host = "127.0.0.1";
    loaded.port = 19821;
    loaded.open_url = "http://127.0.0.1:19821";
    // The configured port 19821 is the open URL's port, so the record takes 19822. The planned URL
    // passed in becomes open_url as given.
    cli::TrayRecord record = controller_record(layout, loaded, "http://planned");
    EXPECT_EQ(record.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(record.host, "127.0.0.1");
    EXPECT_EQ(record.daemon_port, 19822);
    EXPECT_EQ(record.open_url, "http://planned");
    EXPECT_EQ(record.started_at.rfind("unix-ms:", 0), 0U);
    // At 65535 there is no port past the UI's, and the expected daemon port stays 65535.
    loaded.port = 65535;
    loaded.open_url = "http://127.0.0.1:65535/";
    EXPECT_EQ(controller_record(layout, loaded, "x").daemon_port, 65535);
    write_file(layout.daemon_file, R"({"pid":1,"host":"localhost","port":4321,"url":"u","acceptingWork":true,)"
                                   R"("startedAt":"s"})");
    // The daemon record's host "localhost" and port 4321 win over the configuration.
    record = controller_record(layout, loaded, "x");
    EXPECT_EQ(record.host, "localhost");
    EXPECT_EQ(record.daemon_port, 4321);
}

/// A state directory of its own, the real daemon, analytics service and
/// bridge of this build (Node found through a stand-in that reports a
/// supported version), a scripted dialog and a recording `xdg-open`.
class DesktopBootstrap : public ::testing::Test {
protected:
    // m_dir is declared before m_layout, so the temp directory exists before the layout is derived
    // from it. Moving either declaration breaks this initialisation.
    DesktopBootstrap()
        : m_layout(state::state_layout_for_root(m_dir.path() / "state")),
          m_web(testing::released_loopback_port()),
          m_daemon(testing::released_loopback_port()),
          m_analytics(testing::released_loopback_port()),
          m_opener(m_dir.path() / "opener") {
        stand_ins::write_script(m_dir.path() / "node", "[ \"$1\" = --version ] && { echo v24.0.0; exit 0; }\nexec '" +
                                                           testing::node_program() + "' \"$@\"\n");
        // An empty file, so VARNHOLT_ZORLA_DESKTOP_SHELL names an existing file for the tests that
        // need tray.json.
        write_file(m_dir.path() / "shell", "");
        // This has to run before any start, so the start's planner finds the test's analytics port
        // in the record.
        steer_analytics_port();
        // The overrides point the web app at the test's web port and the daemon at its own port.
        // Every start and stop in the fixture uses them.
        m_overrides.open_url = web_url();
        m_overrides.port = m_daemon;
        set("HOME", (m_dir.path() / "home").string());
        set("VARNHOLT_USER_CONFIG_PATH", (m_dir.path() / "user.json").string());
        set("VARNHOLT_ZORLA_ADMIN_CONFIG", (m_dir.path() / "no-admin.json").string());
        set("VARNHOLT_ZORLA_DAEMON", testing::program_path("varnholt-zorla-daemon"));
        set("VARNHOLT_ZORLA_ANALYTICS", testing::program_path("varnholt-zorla-analytics"));
        set("VARNHOLT_ZORLA_WEB_SERVER", testing::program_path("runtime/server.mjs"));
        set("VARNHOLT_ZORLA_NODE", (m_dir.path() / "node").string());
        set("VARNHOLT_ZORLA_TRAY", (m_dir.path() / "no-tray").string());
        set("VARNHOLT_ZORLA_DESKTOP_SHELL", (m_dir.path() / "shell").string());
        set("VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN", "grant-secret");
        set("VARNHOLT_ZORLA_READY_TIMEOUT_MS", "20000");
    }

    // The cleanup runs only when some start returned a URL or a test set m_started. It issues the
    // CLI stop without starting a tray, and a failed stop fails the test rather than passing
    // silently.
    ~DesktopBootstrap() override {
        if (m_started) {
            const cli::ZorlaCli stop = build_cli_invocation(cli::CommandKind::stop, m_overrides);
            if (auto stopped = cli::dispatch_cli_command(m_layout, stop, cli::StartTray::no); !stopped) {
                ADD_FAILURE() << stopped.error().to_string();
            }
        }
    }

    // Each ScopedEnv is kept until the fixture ends, so every variable stays set for the whole
    // test. A nullopt value is what the tests label "unset".
    void set(std::string name, std::optional<std::string> value) {
        m_env.push_back(std::make_unique<ScopedEnv>(std::move(name), value));
    }

    std::string web_url() const { return "http://127.0.0.1:" + std::to_string(m_web); }
    /// Steers the start's planner to the test's own analytics port, never
    /// the shared default one: a record of a gone analytics service, which
    /// the service's own stop leaves in place (it removes only its own).
    void steer_analytics_port() const {
        // Pid 0 marks a service that is gone. Only the port matters, because the planner reuses it
        // instead of the default.
        write_file(m_layout.analytics_file, R"({"pid":0,"host":"127.0.0.1","port":)" + std::to_string(m_analytics) +
                                                R"(,"url":"x","startedAt":"x"})");
    }

    Result<std::optional<std::string>> bootstrap(const stand_ins::ScriptedDialog& dialog) {
        ProcessBootstrapHost host({dialog.program(), {}});
        auto outcome = bootstrap_desktop_services(m_layout, m_overrides, host);
        // m_started is set only on success. A blocked or abandoned attempt leaves nothing for the
        // destructor to stop.
        if (outcome.ok() && outcome->has_value()) m_started = true;
        return outcome;
    }

    /// The desktop events in `telemetry.jsonl`: name and metadata.
    std::vector<std::string> desktop_events() const {
        std::vector<std::string> events;
        // Reads at most 1000 events and keeps only the "desktop." ones. Each kept event must carry
        // the launcher's client type and surface, and a missing metadata value is rendered as a
        // default JSON value.
        for (const auto& event : state::read_telemetry_events(m_layout, 1000)) {
            if (!event.event.starts_with("desktop.")) continue;
            EXPECT_EQ(event.client_type, "cli");
            EXPECT_EQ(event.surface, "zorla-launcher");
            events.push_back(event.event + " " + json::to_text(event.metadata.value_or(json::Value())));
        }
        return events;
    }

    testing::TempDir m_dir;
    state::StateLayout m_layout;
    // Three loopback ports, chosen once per fixture, for the web app, the daemon and the analytics
    // service.
    std::uint16_t m_web;
    std::uint16_t m_daemon;
    std::uint16_t m_analytics;
    records::PartialZorlaConfig m_overrides;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
    stand_ins::RecordingOpener m_opener;
    bool m_started = false;
};

// Dialog answers 10 act as Retry.
TEST_F(DesktopBootstrap, AStartThatSucceedsOnTheSecondAttempt) {
    // The first attempt finds no daemon program; the user puts it in place
    // and answers Retry.
    const fs::path daemon = m_dir.path() / "later" / "varnholt-zorla-daemon";
    set("VARNHOLT_ZORLA_DAEMON", daemon.string());
    // A single answer of Retry, so any second showing would leave the script without answers.
    const stand_ins::ScriptedDialog dialog(m_dir.path() / "dialog", {10});
    // This runs before the first showing, so the daemon program exists by the time the user
    // answers Retry.
    dialog.before(1, "mkdir -p '" + daemon.parent_path().string() + "' && ln -s '" +
                         testing::program_path("varnholt-zorla-daemon") + "' '" + daemon.string() + "'\n");

    auto outcome = bootstrap(dialog);
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ(**outcome, web_url());

    ASSERT_EQ(dialog.showings(), 1);
    auto request = parse_startup_dialog_request(dialog.request(1));
    ASSERT_TRUE(request.ok()) << dialog.request(1);
    EXPECT_EQ(request->title, "Varnholt Zorla cannot start");
    // The dialog text opens with the failed check's bullet. The doctor advice and the logs path
    // follow, and k_startup_dialog_choices is appended right after the path.
    EXPECT_EQ(request->text.rfind("\u2022 Zorla daemon: varnholt-zorla-daemon was not found.", 0), 0U) << request->text;
    EXPECT_NE(request->text.find("\n\nRun `zorla doctor` for the full report.\nLogs: " + m_layout.root.string() +
                                 std::string(k_startup_dialog_choices)),
              std::string::npos)
        << request->text;
    // The dialog process must not inherit the grant token set in the fixture.
    EXPECT_EQ(dialog.environment(1).find("grant-secret"), std::string::npos);

    // Attempt numbers count across the run: the blocked first attempt, then readiness on the
    // second with the web URL.
    EXPECT_EQ(desktop_events(), (std::vector<std::string>{
                                    R"(desktop.blocked {"attempt":1,"title":"Varnholt Zorla cannot start"})",
                                    R"(desktop.ready {"attempt":2,"url":")" + web_url() + R"("})"}));
    const std::string incidents = testing::read_file(m_layout.tray_log);
    // Each incident in the tray log follows a closing bracket, which is why the search starts at
    // "] ".
    EXPECT_NE(incidents.find("] Varnholt Zorla cannot start\n\u2022 Zorla daemon: "), std::string::npos) << incidents;
    EXPECT_NE(testing::read_file(m_layout.tray_otlp_log).find(R"({"stringValue":"Varnholt Zorla cannot start"})"),
              std::string::npos);

    auto record = cli::read_tray_record(m_layout);
    ASSERT_TRUE(record.ok() && record->has_value());
    EXPECT_EQ((*record)->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ((*record)->host, "127.0.0.1");
    EXPECT_EQ((*record)->daemon_port, m_daemon);
    EXPECT_EQ((*record)->open_url, web_url());
    EXPECT_EQ((*record)->started_at.rfind("unix-ms:", 0), 0U);
    // The recording opener only sees "Open logs" answers, and none were given here.
    EXPECT_TRUE(m_opener.calls().empty());

    // Started again, the services answer at once; `tray.json` is written
    // only while VARNHOLT_ZORLA_DESKTOP_SHELL names an existing file.
    for (const std::optional<std::string>& shell : {std::optional<std::string>(m_dir.path().string()),
                                                   std::optional<std::string>((m_dir.path() / "gone").string()),
                                                   std::optional<std::string>()}) {
        fs::remove(m_layout.tray_file);
        // Writing this file each pass keeps the tray path existing, so the missing tray.json is
        // down to the shell setting alone.
        write_file(m_dir.path() / "no-tray", "");
        set("VARNHOLT_ZORLA_DESKTOP_SHELL", shell);
        auto again = bootstrap(dialog);
        ASSERT_TRUE(again.ok() && again->has_value()) << shell.value_or("unset");
        EXPECT_FALSE(fs::exists(m_layout.tray_file)) << shell.value_or("unset");
    }
    // Two events from the first run plus one ready event for each of the three further starts.
    EXPECT_EQ(desktop_events().size(), 5U);
    // The services are already up, so none of the further starts shows the dialog.
    EXPECT_EQ(dialog.showings(), 1);
}

TEST_F(DesktopBootstrap, FiveFailedAttemptsFollowTheScriptedAnswers) {
    set("VARNHOLT_ZORLA_DAEMON", (m_dir.path() / "missing").string());
    const auto blocked = [](int attempt) {
        return R"(desktop.blocked {"attempt":)" + std::to_string(attempt) + R"(,"title":"Varnholt Zorla cannot start"})";
    };
    const struct {
        std::string name;
        std::vector<int> answers;
        int attempts;
        int showings;
        std::size_t folders_opened;
    } cases[] = {
        {"abort", {12}, 1, 1, 0},
        {"open logs, then abort", {11, 12}, 1, 2, 1},
        {"open logs twice", {11, 11}, 1, 2, 1},
        {"an unknown answer", {0}, 1, 1, 0},
        {"open logs, retry, then abort", {11, 10, 12}, 2, 3, 1},
        {"retry after every attempt", {10, 10, 10, 11, 10, 10, 10}, 5, 6, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the whole state root gives each case fresh telemetry, incident logs and
        // records.
        fs::remove_all(m_layout.root);
        const stand_ins::RecordingOpener opener(m_dir.path() / ("opener-" + c.name));
        const stand_ins::ScriptedDialog dialog(m_dir.path() / ("dialog-" + c.name), c.answers);
        auto outcome = bootstrap(dialog);
        ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
        EXPECT_FALSE(outcome->has_value());
        std::vector<std::string> expected;
        for (int attempt = 1; attempt <= c.attempts; ++attempt) expected.push_back(blocked(attempt));
        EXPECT_EQ(desktop_events(), expected);
        EXPECT_EQ(dialog.showings(), c.showings);
        if (c.folders_opened > 0) {
            // The folder opener runs asynchronously, so its calls are polled for before being
            // counted exactly.
            ASSERT_TRUE(testing::eventually([&] { return opener.calls().size() >= c.folders_opened; }));
        }
        // The folder is opened with the state directory as its one
        // argument, without the grant token.
        const auto calls = opener.calls();
        EXPECT_EQ(calls.size(), c.folders_opened);
        for (const auto& call : calls) EXPECT_EQ(call, m_layout.root.string() + "|no token");
        EXPECT_FALSE(fs::exists(m_layout.tray_file));
        // One incident entry per failed attempt.
        const std::string incidents = testing::read_file(m_layout.tray_log);
        int entries = 0;
        // at advances by one past each match, so each incident header is counted once.
        for (std::size_t at = 0; (at = incidents.find("] Varnholt Zorla cannot start\n", at)) != std::string::npos; ++at) {
            ++entries;
        }
        EXPECT_EQ(entries, c.attempts);
    }
}

TEST_F(DesktopBootstrap, TheCommandActionsRunTheToolsCommands) {
    const stand_ins::ScriptedDialog dialog(m_dir.path() / "dialog", {});
    // With no answers scripted, this start must succeed without any dialog.
    auto outcome = bootstrap(dialog);
    ASSERT_TRUE(outcome.ok() && outcome->has_value());
    const ServiceActionHooks hooks = system_service_action_hooks();
    const auto run = [&](DesktopServiceAction action) {
        auto text = run_desktop_service_action(m_layout, m_overrides, action, hooks);
        EXPECT_TRUE(text.ok()) << text.error().to_string();
        return text.ok() ? *text : std::string();
    };
    const std::string daemon_url = "http://127.0.0.1:" + std::to_string(m_daemon);
    const std::string stopped = "Varnholt Zorla service drained and stopped at " + web_url() +
                                "\nVarnholt Zorla analytics stopped\ndaemon stopping\n";
    // Stopping drains the web app first, then stops analytics, and the daemon only reports that it
    // is stopping. Its record is therefore polled for below.
    EXPECT_EQ(run(DesktopServiceAction::stop), stopped);
    ASSERT_TRUE(testing::eventually([&] { return !fs::exists(m_layout.daemon_file); }));
    // The stop took the analytics record along; the restart below plans
    // the analytics service on its default port (so this program holds the
    // tests' lock on that port).
    steer_analytics_port();
    const std::string started = run(DesktopServiceAction::start);
    EXPECT_EQ(started.rfind("Varnholt Zorla started at " + daemon_url + "\n", 0), 0U) << started;
    EXPECT_NE(started.find("Varnholt Zorla web server started at " + web_url()), std::string::npos) << started;
    EXPECT_NE(started.find("Varnholt Zorla analytics started at http://127.0.0.1:" + std::to_string(m_analytics)),
              std::string::npos)
        << started;
    // Restart output is only searched for the daemon line, not compared whole.
    const std::string restarted = run(DesktopServiceAction::restart);
    EXPECT_NE(restarted.find("Varnholt Zorla started at " + daemon_url), std::string::npos) << restarted;
    const std::string quit = run(DesktopServiceAction::quit);
    EXPECT_EQ(quit.rfind("Varnholt Zorla service drained and stopped at ", 0), 0U) << quit;
    // Quit stops like stop, then ends with k_quit_sentence on its own line.
    EXPECT_TRUE(quit.ends_with("\n" + std::string(k_quit_sentence) + "\n")) << quit;
    ASSERT_TRUE(testing::eventually([&] { return !fs::exists(m_layout.daemon_file); }));
    // Quit stopped everything, so the destructor must not issue another stop.
    m_started = false;

    std::vector<std::string> launcher;
    for (const auto& event : state::read_telemetry_events(m_layout, 1000)) {
        if (event.event.starts_with("launcher.")) launcher.push_back(event.event);
    }
    // Quit records "launcher.stop", so stop and quit give the same telemetry event.
    EXPECT_EQ(launcher, (std::vector<std::string>{"launcher.stop", "launcher.start", "launcher.restart", "launcher.stop"}));
}

TEST_F(DesktopBootstrap, AWebUiThatNeverAnswersBlocksTheAttempt) {
    // A web server that starts but never reports itself healthy.
    const fs::path server = m_dir.path() / "web" / "server.mjs";
    // Answers every request with 503, so the server listens on the given host and port but never
    // counts as healthy.
    write_file(server, "import http from 'node:http';\n"
                       "const arg = (name) => process.argv[process.argv.indexOf(name) + 1];\n"
                       "http.createServer((q, r) => { r.writeHead(503); r.end('{}'); })"
                       ".listen(Number(arg('--port')), arg('--host'));\n");
    write_file(m_dir.path() / "web" / "dist" / "index.html", "<html></html>");
    set("VARNHOLT_ZORLA_WEB_SERVER", server.string());
    set("VARNHOLT_ZORLA_READY_TIMEOUT_MS", " 1500");
    const stand_ins::ScriptedDialog dialog(m_dir.path() / "dialog", {12});
    const auto started = std::chrono::steady_clock::now();
    auto outcome = bootstrap(dialog);
    const auto waited = std::chrono::steady_clock::now() - started;
    // The daemon and analytics service did start, so the destructor must stop them even though the
    // outcome is empty.
    m_started = true;
    auto web = state::read_web_server_record(m_layout);
    // The web server is killed directly through its record's pid, without waiting for the stop.
    if (web.ok() && web->has_value()) ::kill(static_cast<pid_t>((*web)->pid), SIGKILL);

    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_FALSE(outcome->has_value());
    // The start's own wait and the bootstrap's, 1.5 s each.
    EXPECT_GE(waited, std::chrono::milliseconds(3000));
    ASSERT_EQ(dialog.showings(), 1);
    auto request = parse_startup_dialog_request(dialog.request(1));
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->title, "Varnholt Zorla started but the app did not become ready");
    const std::string daemon_url = "http://127.0.0.1:" + std::to_string(m_daemon);
    // The dialog carries the start's own output first. The silent web UI text follows, with 1500
    // ms truncated to "1 seconds".
    EXPECT_EQ(request->text.rfind("Varnholt Zorla started at " + daemon_url + "\nstate: " + m_layout.root.string() +
                                      "\nVarnholt Zorla analytics started at http://127.0.0.1:" +
                                      std::to_string(m_analytics) +
                                      "\nVarnholt Zorla web server did not become ready. Logs: " +
                                      m_layout.web_server_log.string() + "\n\nThe web app at " + web_url() +
                                      " did not answer within 1 seconds.\n\nLogs: " + m_layout.root.string() +
                                      "\nweb-server.log, server.log, and analytics.log contain the details.",
                                  0),
              0U)
        << request->text;
    EXPECT_EQ(desktop_events(),
              (std::vector<std::string>{
                  R"(desktop.blocked {"attempt":1,"title":"Varnholt Zorla started but the app did not become ready"})"}));
}

TEST_F(DesktopBootstrap, AnAttemptTakesTheStartLockOfZorlaItself) {
    // A `zorla start` of the same state directory holds the lock for four
    // readiness windows of a second: the attempt gives up waiting, shows
    // why, and starts nothing.
    auto held = platform::lock_file_exclusively(state::start_lock_file(m_layout), platform::LockWait::fail_if_held);
    ASSERT_TRUE(held.ok()) << held.error().to_string();
    set("VARNHOLT_ZORLA_READY_TIMEOUT_MS", "1000");
    const stand_ins::ScriptedDialog dialog(m_dir.path() / "dialog", {12});
    auto outcome = bootstrap(dialog);
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_FALSE(outcome->has_value());
    ASSERT_EQ(dialog.showings(), 1);
    auto request = parse_startup_dialog_request(dialog.request(1));
    ASSERT_TRUE(request.ok());
    // A held lock is reported as a failure to prepare, not as a failed check.
    EXPECT_EQ(request->title, "Varnholt Zorla could not prepare its local services");
    EXPECT_EQ(request->text.rfind("Another zorla start, stop or restart is still running for the state directory " +
                                      m_layout.root.string() + "; try again once it has finished\n\nLogs: ",
                                  0),
              0U)
        << request->text;
    // Neither a daemon record nor a server log appears, so the attempt started no process.
    EXPECT_FALSE(fs::exists(m_layout.daemon_file));
    EXPECT_FALSE(fs::exists(m_layout.server_log));
}

TEST_F(DesktopBootstrap, AConfigurationThatDoesNotLoadEndsBeforeAnyAttempt) {
    // A string where the port number belongs makes the configuration fail to load.
    write_file(m_layout.config_file, "{\"port\": \"not a port\"}");
    const stand_ins::ScriptedDialog dialog(m_dir.path() / "dialog", {10});
    auto outcome = bootstrap(dialog);
    // A configuration that does not load is returned as an error naming the file. No dialog is
    // shown and no retry is offered.
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().to_string().find(m_layout.config_file.string()), std::string::npos)
        << outcome.error().to_string();
    EXPECT_EQ(dialog.showings(), 0);
    // No attempt was made, so neither telemetry nor an incident log was created.
    EXPECT_FALSE(fs::exists(m_layout.telemetry_file));
    EXPECT_FALSE(fs::exists(m_layout.tray_log));
}

}  // namespace
}  // namespace zorla::desktop::bootstrap
