/*
 * Runs the built launcher end to end through ZorlaProgram and checks its exit status, standard
 * output, standard error and the files it leaves in the state directory. The expectations are
 * built from the state path and the daemon, analytics and web port members of ZorlaProgram. The
 * tests follow the lifecycle: rejected command lines, config and telemetry, status with nothing
 * running, start, start again and stop, and refusals when a port or record belongs to another
 * process. Later tests cover restart ordering and unusable configurations or state directories.
 * Small helpers read pids and ports out of record files and check liveness through /proc. Some
 * checks poll, because the daemon removes its record after the stop command has returned.
 */
#include "cli/dispatch.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "state/layout.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/loopback_listener.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/without_access_override.hpp"
#include "support/zorla_program.hpp"

namespace zorla::cli {
namespace {

namespace fs = std::filesystem;
using zorla::testing::read_file;
using zorla::testing::TempDir;
using zorla::testing::write_file;

using Zorla = zorla::testing::ZorlaProgram;

TEST(ZorlaProgram, UsageErrorsCreateNothing) {
    Zorla zorla;
    // The state directory is removed first, so its absence afterwards proves that a rejected
    // command line creates nothing.
    fs::remove_all(zorla.state());
    const auto result = zorla.run({"status", "--bogus"});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, "error: unexpected argument '--bogus' found\n\nUsage: zorla status [OPTIONS]\n\n"
                          "For more information, try '--help'.\n");
    EXPECT_FALSE(fs::exists(zorla.state()));
    // Help also runs without touching state and prints the same text the library builds.
    const auto help = zorla.run({"help", "mcp"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out, zorla_help_text("zorla", CommandKind::mcp));
}

TEST(ZorlaProgram, ConfigHidesSecretsAndTheLauncherEventIsRecorded) {
    Zorla zorla;
    // Secrets passed as options must show as null in the printed configuration.
    const auto result = zorla.run({"config", "--api-auth-token", "tok-SECRET-1", "--company-secret", "co-SECRET-2"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("  \"apiAuthToken\": null,\n  \"companySecret\": null,\n"), std::string::npos);
    EXPECT_TRUE(result.out.starts_with("{\n  \"host\": \"127.0.0.1\",\n  \"port\": " + std::to_string(zorla.m_daemon)));
    const std::string telemetry = read_file(zorla.state() / "telemetry.jsonl");
    EXPECT_NE(telemetry.find("{\"event\":\"launcher.config\""), std::string::npos);
    EXPECT_NE(telemetry.find("\"clientType\":\"cli\",\"surface\":\"zorla-launcher\",\"version\":\"0.1.26\""),
              std::string::npos);
    // Every regular file under the state directory is scanned, so a secret written anywhere on
    // disk fails the test.
    for (const auto& entry : fs::recursive_directory_iterator(zorla.state())) {
        if (!entry.is_regular_file()) continue;
        const std::string bytes = read_file(entry.path());
        EXPECT_EQ(bytes.find("SECRET"), std::string::npos) << entry.path();
    }
    EXPECT_EQ(result.out.find("SECRET"), std::string::npos);
    EXPECT_EQ(result.err.find("SECRET"), std::string::npos);

    const auto before = read_file(zorla.state() / "telemetry.jsonl");
    // An upper-case OFF policy is accepted, and the telemetry file stays byte-for-byte unchanged.
    ASSERT_EQ(zorla.run({"--telemetry-policy", "OFF", "queue"}).exit_code, 0);
    EXPECT_EQ(read_file(zorla.state() / "telemetry.jsonl"), before);
}

TEST(ZorlaProgram, QueueWithoutASelectedDatasetIsEmpty) {
    Zorla zorla;
    const auto result = zorla.run({"queue"});
    EXPECT_EQ(result.exit_code, 0);
    // With no dataset selected, the queue reports success with an empty item list.
    EXPECT_EQ(result.out, "{\n  \"success\": true,\n  \"items\": []\n}\n");
}

TEST(ZorlaProgram, NothingRunning) {
    Zorla zorla;
    const auto stop = zorla.run({"stop"});
    EXPECT_EQ(stop.exit_code, 0);
    // Stopping with nothing running reports each service in the order bridge, analytics, daemon,
    // and still exits 0.
    EXPECT_EQ(stop.out,
              "No verified Zorla bridge is running at this address; no process was stopped.\n"
              "No verified Zorla analytics service is running at this address; no process was stopped.\n"
              "No verified Zorla daemon is running at this address; no process was stopped.\n");

    const std::string analytics_port = std::to_string(zorla.m_analytics);
    // An unreachable analytics service gives status 1, a fallback report on standard output and
    // the connect failure on standard error.
    const auto analytics = zorla.run({"analytics-status", "--analytics-port", analytics_port});
    EXPECT_EQ(analytics.exit_code, 1);
    EXPECT_NE(analytics.out.find("\"source\": \"zorla-cli-fallback\""), std::string::npos);
    EXPECT_EQ(analytics.err, "Varnholt Zorla analytics is not responding at http://127.0.0.1:" + analytics_port +
                                 ": connect http://127.0.0.1:" + analytics_port + "\n");

    const auto serve = zorla.run({"serve-status", "--web-port", std::to_string(zorla.m_web)});
    EXPECT_EQ(serve.exit_code, 1);
    EXPECT_EQ(serve.err, "Varnholt Zorla web server is not running at " + zorla.web_url() + "\n");

    // Unlike the single-service checks, the overall status exits 0 and reports the daemon as not
    // running.
    const auto status = zorla.run({"status"});
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_NE(status.out.find("\"daemon\": {\n    \"running\": false,\n    \"status\": null,"), std::string::npos);
}

TEST(ZorlaProgram, StartStatusStartAgainStop) {
    Zorla zorla;
    const std::string daemon_url = "http://127.0.0.1:" + std::to_string(zorla.m_daemon);
    const std::string analytics_url = "http://127.0.0.1:" + std::to_string(zorla.m_analytics);
    const auto start = zorla.run({"start"});
    EXPECT_EQ(start.exit_code, 0) << start.err;
    EXPECT_EQ(start.out, "Varnholt Zorla started at " + daemon_url + "\nstate: " + zorla.state().string() +
                             "\nVarnholt Zorla analytics started at " + analytics_url +
                             "\nVarnholt Zorla web server started at " + zorla.web_url() +
                             "\nVarnholt Zorla tray started\n");
    // A successful start leaves both the daemon record and the web-server record behind.
    EXPECT_TRUE(fs::exists(zorla.state() / "daemon.json"));
    EXPECT_TRUE(fs::exists(zorla.state() / "web-server.json"));

    const auto status = zorla.run({"status"});
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_NE(status.out.find("  \"analytics\": {\n    \"running\": true,"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("  \"web\": {\n    \"running\": true,"), std::string::npos) << status.out;

    const auto again = zorla.run({"start"});
    // The stand-in tray has ended (started again) or is just ending (left
    // alone): either way nothing else is started.
    const std::string running = "Varnholt Zorla is already running at " + daemon_url + "\nqueue: 0\n" +
                                "Varnholt Zorla analytics is already running at " + analytics_url +
                                "\nVarnholt Zorla web server is already running at " + zorla.web_url() + "\n";
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(again.out == running || again.out == running + "Varnholt Zorla tray started\n") << again.out;

    const auto stop = zorla.run({"stop"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    // The stop goes web server, analytics, daemon and removes the first two records before it
    // returns.
    EXPECT_EQ(stop.out, "Varnholt Zorla service drained and stopped at " + zorla.web_url() +
                            "\nVarnholt Zorla analytics stopped\ndaemon stopping\n");
    EXPECT_FALSE(fs::exists(zorla.state() / "web-server.json"));
    EXPECT_FALSE(fs::exists(zorla.state() / "analytics.json"));
    // The daemon removes its own record as it exits, so this polls up to 100 times at 50 ms, about
    // 5 seconds in total.
    for (int i = 0; i < 100 && fs::exists(zorla.state() / "daemon.json"); ++i) ::usleep(50000);
    EXPECT_FALSE(fs::exists(zorla.state() / "daemon.json"));
}

TEST(ZorlaProgram, AForeignProgramOnTheWebPortRefusesTheStart) {
    Zorla zorla;
    // Holds the web port open before the start, so something that cannot be verified as the
    // launcher's owns it.
    zorla::testing::LoopbackListener held(zorla.m_web, 4);
    ASSERT_EQ(held.port(), zorla.m_web);
    const auto start = zorla.run({"start"});
    // Closed straight after the run, before any assertion can end the test early.
    held.close();
    EXPECT_EQ(start.exit_code, 1);
    EXPECT_EQ(start.err, "Close the app using Zorla's web port and retry. Zorla kept its saved desktop address and "
                         "data: Zorla's required port 127.0.0.1:" + std::to_string(zorla.m_web) +
                             " is occupied by another service. Its owner could not be verified as Zorla, so it was "
                             "left running.\n");
    // The refusal comes before the daemon is launched, so no daemon record is written.
    EXPECT_FALSE(fs::exists(zorla.state() / "daemon.json"));
}

TEST(ZorlaProgram, AStaleDaemonRecordNamingALiveUnrelatedProcessIsRefused) {
    Zorla zorla;
    // A forked child sleeps 30 seconds, giving a live pid that has nothing to do with the
    // launcher.
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The daemon record names that pid on the daemon's own port, so the start sees a record whose
    // process is alive but never answers a health check.
    write_file(zorla.state() / "daemon.json",
               "{\"pid\":" + std::to_string(sleeper) + ",\"host\":\"127.0.0.1\",\"port\":" +
                   std::to_string(zorla.m_daemon) +
                   ",\"url\":\"x\",\"acceptingWork\":true,\"startedAt\":\"x\"}\n");
    const auto start = zorla.run({"start"});
    EXPECT_EQ(start.exit_code, 1);
    EXPECT_EQ(start.err, "A Zorla service at 127.0.0.1:" + std::to_string(zorla.m_daemon) +
                             " is still responding to its process record but not its health check. Its work has been "
                             "preserved; retry shortly.\n");
    // Signal 0 only tests for existence, proving the start left the unrelated process alive; it is
    // then killed and reaped.
    EXPECT_EQ(::kill(sleeper, 0), 0);
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
}

TEST(ZorlaProgram, DoctorJudgesTheNodeVersion) {
    Zorla zorla;
    // Node 22.12.0 is rejected and 24.0.0 is accepted; each version comes from a shell script
    // named by the node path variable that echoes it.
    for (const auto& [version, status] : std::vector<std::pair<std::string, std::string>>{{"v22.12.0", "fail"},
                                                                                           {"v24.0.0", "ok"}}) {
        const fs::path node = zorla.m_dir.path() / ("node-" + version);
        write_file(node, "#!/bin/sh\necho " + version + "\n");
        fs::permissions(node, fs::perms::owner_all);
        const auto doctor = zorla.run({"doctor"}, {{"VARNHOLT_ZORLA_NODE", node.string()}});
        const std::string detail = status == "ok" ? version + " at " + node.string()
                                                  : version + " at " + node.string() +
                                                        " is unsupported; use Node 22.13 LTS or 24+";
        EXPECT_NE(doctor.out.find("\"id\": \"node-runtime\",\n      \"label\": \"Node.js runtime\",\n      \"status\": \"" +
                                  status + "\",\n      \"detail\": \"" + detail + "\""),
                  std::string::npos)
            << doctor.out;
    }
}

/// The state of a process: running, or gone (a zombie counts as gone).
bool process_alive(pid_t pid) {
    // Signal 0 checks existence. A zombie still passes that check, so its state letter in /proc is
    // read next.
    if (::kill(pid, 0) != 0) return false;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state letter sits two characters after the last ')' of the stat line, e.g. "123 (sleep)
    // Z ...". rfind is used because the name in parentheses may itself contain ')'. An unreadable
    // or short line counts as alive.
    const std::size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'Z';
}

/// The "port" member of a record file; 0 when it has none.
int zorla_port(const fs::path& record) {
    const std::string text = read_file(record);
    // Matches the pretty-printed form with a space after the colon; stoi then reads the leading
    // digits, so "\"port\": 4312," gives 4312.
    const std::size_t at = text.find("\"port\": ");
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + 8));
}

pid_t recorded_daemon_pid(const Zorla& zorla) {
    const std::string record = read_file(zorla.state() / "daemon.json");
    // Matches the compact form without a space, as written in the daemon record; 0 when the member
    // is missing.
    const std::size_t at = record.find("\"pid\":");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(record.substr(at + 6)));
}

TEST(ZorlaProgram, RestartStartsTheNewDaemonOnlyOnceTheOldOneIsGone) {
    Zorla zorla;
    ASSERT_TRUE(zorla.run({"start"}).out.starts_with("Varnholt Zorla started at "));
    const pid_t old_daemon = recorded_daemon_pid(zorla);
    ASSERT_GT(old_daemon, 0);

    const auto restart = zorla.run({"restart"});
    EXPECT_EQ(restart.exit_code, 0) << restart.err;
    const std::size_t stopped = restart.out.find("daemon stopping\n");
    // The new daemon keeps the port when it can bind it at once; the old
    // one's closed connections may leave it elsewhere for now.
    const std::size_t started = restart.out.find("Varnholt Zorla started at http://127.0.0.1:");
    EXPECT_NE(stopped, std::string::npos) << restart.out;
    EXPECT_NE(started, std::string::npos) << restart.out;
    // The old daemon must report stopping before the new one reports starting.
    EXPECT_LT(stopped, started);
    // Only the daemon: the restart plans the analytics service on its
    // default port (the stop took the record that steered it to the test's
    // own), where a service of someone else may answer.
    EXPECT_EQ(restart.out.find("Varnholt Zorla is already running"), std::string::npos) << restart.out;
    // The old daemon is gone, and the record now names a different process that is alive.
    EXPECT_FALSE(process_alive(old_daemon));
    const pid_t new_daemon = recorded_daemon_pid(zorla);
    EXPECT_NE(new_daemon, old_daemon);
    EXPECT_TRUE(process_alive(new_daemon));

    // The new daemon answers at its recorded address.
    const auto stop = zorla.run({"stop"});
    // The stop reaching the new daemon shows that the record points at its real address.
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_TRUE(stop.out.ends_with("daemon stopping\n")) << stop.out;
}

TEST(ZorlaProgram, AConfigurationThatCannotBeUsedDoesNotKeepTheServicesFromBeingStopped) {
    // The ports are the configuration's own, left to the start.
    Zorla zorla;
    // Ports are not named on the command line, so the configuration's port 0 decides them at
    // start.
    zorla.m_name_ports = false;
    const fs::path config = zorla.state() / "config.json";
    write_file(config, "{\"port\": 0}\n");
    ASSERT_EQ(zorla.run({"start"}).exit_code, 0);
    // The web port is only known after the start, so the URL is read back from the web-server
    // record.
    const std::string web_url = "http://127.0.0.1:" + std::to_string(zorla_port(zorla.state() / "web-server.json"));

    // Truncated JSON makes the configuration unparsable from here on.
    write_file(config, "{\"port\": 0,\n");
    const std::string cause = "parse " + config.string() + ": ";
    // A start keeps refusing: it would start services the user did not ask for.
    for (const std::string command : {"start", "restart"}) {
        const auto refused = zorla.run({command});
        EXPECT_EQ(refused.exit_code, 1) << command;
        // start and restart exit 1 with an error beginning "parse <path>: " and print nothing to
        // standard output.
        EXPECT_EQ(refused.err.rfind(cause, 0), 0u) << refused.err;
        EXPECT_EQ(refused.out, "") << command;
    }
    // What only looks, and the stop, go on from the records.
    for (const std::string command : {"status", "doctor", "stop"}) {
        const auto result = zorla.run({command});
        SCOPED_TRACE(command);
        // Read-only commands and stop warn that the configuration was ignored and carry on with
        // the defaults and the records.
        EXPECT_EQ(result.err.rfind("Varnholt Zorla configuration ignored: " + cause, 0), 0u) << result.err;
        EXPECT_TRUE(result.err.ends_with(". `zorla " + command +
                                         "` goes on with the default settings and the services' records.\n"))
            << result.err;
        if (command == "status") {
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_NE(result.out.find("  \"web\": {\n    \"running\": true,"), std::string::npos) << result.out;
        }
        if (command == "stop") {
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_EQ(result.out, "Varnholt Zorla service drained and stopped at " + web_url +
                                      "\nVarnholt Zorla analytics stopped\ndaemon stopping\n");
        }
    }
    // The daemon record disappears asynchronously after the stop, so this waits for it.
    EXPECT_TRUE(testing::eventually([&] { return !fs::exists(zorla.state() / "daemon.json"); }));
}

TEST(ZorlaProgram, AnIgnoredConfigurationRecordsNoLauncherEventUnlessALayerThatIsReadAllowsIt) {
    Zorla zorla;
    const fs::path config = zorla.state() / "config.json";
    const fs::path telemetry = zorla.state() / "telemetry.jsonl";
    const fs::path admin = zorla.m_dir / "admin.json";
    write_file(admin, "{\"telemetryPolicy\": \"local-buffered\"}\n");
    // Unparsable text that would have turned telemetry off: because it cannot be read, an event is
    // recorded only if another layer that is read allows it.
    const std::string cut = "{\"telemetryPolicy\": \"off\", \"port\": 0,";
    struct Case {
        const char* name;
        std::string config;
        std::vector<std::string> options;
        Zorla::Environment environment;
        bool recorded;
    };
    // Covered layers: the environment, the command line and the administrator file may allow or
    // forbid events. A readable configuration records by default unless it says off.
    const Case cases[] = {
        {"cut, nothing else chooses", cut, {}, {}, false},
        {"cut, the environment allows", cut, {}, {{"VARNHOLT_ZORLA_TELEMETRY_POLICY", "local-buffered"}}, true},
        {"cut, the command line allows", cut, {"--telemetry-policy", "local-buffered"}, {}, true},
        {"cut, the administrator allows", cut, {}, {{"VARNHOLT_ZORLA_ADMIN_CONFIG", admin.string()}}, true},
        {"cut, the environment turns it off", cut, {}, {{"VARNHOLT_ZORLA_TELEMETRY_POLICY", "off"}}, false},
        {"readable, no choice", "{\"port\": 0}\n", {}, {}, true},
        {"readable, off", "{\"telemetryPolicy\": \"off\"}\n", {}, {}, false},
    };
    for (const std::string command : {"status", "doctor", "stop"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(command + ": " + c.name);
            write_file(config, c.config);
            // Removed before each case, so any event found belongs to this run alone.
            fs::remove(telemetry);
            std::vector<std::string> arguments = c.options;
            arguments.push_back(command);
            // The doctor's own verdict on this machine is not the point.
            const auto result = zorla.run(arguments, c.environment);
            // The warning appears exactly when the configuration is the unparsable one.
            EXPECT_EQ(result.err.starts_with("Varnholt Zorla configuration ignored: "), c.config == cut) << result.err;
            if (!c.recorded) {
                EXPECT_FALSE(fs::exists(telemetry)) << read_file(telemetry);
                continue;
            }
            const std::string events = read_file(telemetry);
            EXPECT_TRUE(events.starts_with("{\"event\":\"launcher." + command + "\"")) << events;
            // Each command records exactly one launcher event line.
            EXPECT_EQ(std::count(events.begin(), events.end(), '\n'), 1) << events;
        }
    }
}

TEST(ZorlaProgram, AnUnusableStateDirectoryIsNamedWithTheWayToChooseAnother) {
    // Under a file: no folder can be made there.
    TempDir dir;
    write_file(dir / "file", "");
    // A path under a regular file, where the bin folder cannot be created (ENOTDIR).
    const fs::path under_file = dir / "file" / "state";
    const auto status = zorla::testing::run_program({zorla::testing::program_path("zorla"), "status"}, {},
                                                    {{"VARNHOLT_ZORLA_HOME", under_file.string()}});
    EXPECT_EQ(status.exit_code, 1);
    // The error names the directory and the variable for choosing another, then the underlying
    // cause.
    EXPECT_EQ(status.err, "cannot use the state directory " + under_file.string() +
                              " (set VARNHOLT_ZORLA_HOME to a writable folder to choose another): create " +
                              (under_file / "bin").string() + ": Not a directory (os error 20)\n");

    // Read-only once its folders exist: the start cannot take its lock, and
    // says where and what to do rather than only which file failed.
    const auto layout = state::state_layout_for_root(dir / "read-only");
    // The folders are created first and the root is then made read-only (0500), so only the start
    // lock file fails to open.
    ASSERT_TRUE(state::ensure_state_dirs(layout).ok());
    fs::permissions(layout.root, fs::perms(0500));
    // The command line is built directly with free loopback ports and a start command, then passed
    // to dispatch_cli_command without a tray.
    ZorlaCli cli;
    cli.overrides.port = zorla::testing::released_loopback_port();
    cli.overrides.open_url = "http://127.0.0.1:" + std::to_string(zorla::testing::released_loopback_port());
    cli.command = ZorlaCommand{};
    cli.command->kind = CommandKind::start;
    std::optional<Result<CommandOutput>> started;
    ASSERT_EQ(zorla::testing::run_without_access_override(
                  [&] { started.emplace(dispatch_cli_command(layout, cli, StartTray::no)); }),
              0);
    // Permissions are restored before the following assertions, which return early on failure, so
    // the temporary directory can still be removed.
    fs::permissions(layout.root, fs::perms(0700));
    ASSERT_TRUE(started.has_value());
    ASSERT_FALSE(started->ok());
    EXPECT_EQ(started->error().to_string(),
              "cannot use the state directory " + layout.root.string() +
                  " (set VARNHOLT_ZORLA_HOME to a writable folder to choose another): open " +
                  state::start_lock_file(layout).string() + ": Permission denied (os error 13)");
    // A failed lock means no daemon was started and no record was written.
    EXPECT_FALSE(fs::exists(layout.daemon_file));
}

TEST(ZorlaProgram, TheControlPlaneTalksToALoopbackBridgeOnly) {
    Zorla zorla;
    // Origins outside loopback: a remote host, a URL whose real host follows the "localhost:1@"
    // user part, and a private-network https address.
    for (const std::string origin : {"http://example.invalid:4321", "http://localhost:1@example.invalid/",
                                     "https://10.0.0.1:8443"}) {
        const auto mcp = zorla.run({"mcp", "--bridge", origin});
        EXPECT_EQ(mcp.exit_code, 1) << origin;
        EXPECT_NE(mcp.err.find("The control plane talks to a loopback bridge only; refusing the bridge origin " +
                               origin),
                  std::string::npos)
            << mcp.err;
        // Each is refused with status 1 before anything is written to standard output.
        EXPECT_TRUE(mcp.out.empty());
    }
}

}  // namespace
}  // namespace zorla::cli
