/*
 * Drives launch_native_run end to end, with VARNHOLT_ZORLA_DAEMON pointing either at a shell
 * script that plays the daemon program's supervisor and launcher modes, or at the real daemon
 * program. NativeLaunchTest builds an ownership fixture, resolves the state layout and ownership
 * context, and runs each launch on a private io_context. Meanwhile an optional helper thread
 * changes state mid-run. The tests then check the outcome, and that the intent, drain receipt,
 * private configuration and run folder are gone and admission stays open. FakeSupervisorTest feeds
 * bad protocol replies through the script only. RealJobTest checks that every process of a real
 * job, grandchildren included, ends with its run.
 */
#include "daemon/runs/native_launch.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include "install/siblings.hpp"
#include "native_work_intents/journal.hpp"
#include "support/eventually.hpp"
#include "support/ownership_fixture.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zorla::daemon::runs {
namespace {

using namespace std::chrono_literals;
using zorla::testing::eventually;
using zorla::testing::read_file;
using zorla::testing::ScopedEnv;
using zorla::testing::write_file;

/// This test process's daemon instance. Job names derive from it, and the
/// test cases run as parallel processes: a shared instance would give two of
/// them the same job.
const std::string k_instance_id = std::to_string(::getpid()) + ":unix-ms:1700000000000";

/// Plays the daemon program's supervisor and launcher modes by the
/// protocol's rules, so the launch can be driven without real jobs. It
/// leaves what it saw in FAKE_DAEMON_DIR; FAKE_READY, FAKE_ATTACHED and
/// FAKE_DRAINED replace one reply ("close" closes the output instead).
constexpr const char* k_fake_daemon = R"sh(#!/bin/sh
dir=$FAKE_DAEMON_DIR
reply() {
    if [ "$1" = close ]; then exec >&-; cat >/dev/null; exit 0; fi
    printf '%s\n' "$1"
}
case "$1" in
--ownership-job)
    printf '%s\n' "$2" > "$dir/job-name"
    printf '%s\n' "$3" > "$dir/receipt"
    env > "$dir/supervisor.env"
    if [ -n "${FAKE_READY+x}" ]; then reply "$FAKE_READY"; cat >/dev/null; exit 0; fi
    reply '{"ready":true,"success":true}'
    tries=0
    while [ ! -s "$dir/launcher.pid" ]; do
        tries=$((tries + 1)); [ $tries -gt 500 ] && exit 1
        sleep 0.02
    done
    if [ -n "${FAKE_ATTACHED+x}" ]; then reply "{\"attached\":$FAKE_ATTACHED,\"success\":true}"; cat >/dev/null; exit 0; fi
    reply "{\"attached\":$(cat "$dir/launcher.pid"),\"success\":true}"
    IFS= read -r request || exit 0
    printf '%s\n' "$request" > "$dir/request"
    kill -s KILL -- -"$(cat "$dir/launcher.pid")" 2>/dev/null
    if [ -n "${FAKE_DRAINED+x}" ]; then reply "$FAKE_DRAINED"; exit 0; fi
    reply '{"drained":true,"success":true}'
    ;;
--ownership-launch)
    env > "$dir/launcher.env"
    echo $$ > "$dir/launcher.pid.tmp" && mv "$dir/launcher.pid.tmp" "$dir/launcher.pid"
    IFS= read -r line || exit 96
    [ "$line" = start ] || exit 97
    shift
    # Its own process group stands in for the job.
    exec setsid "$@"
    ;;
esac
exit 2
)sh";

// The parameter of the suites: which program answers as supervisor and launcher.
enum class Daemon { fake, real };

// Gives each parameterized test a readable suffix instead of an index.
std::string daemon_name(const ::testing::TestParamInfo<Daemon>& info) {
    return info.param == Daemon::fake ? "FakeDaemon" : "RealDaemon";
}

// ZORLA_BIN_DIR is a build-time macro naming the folder of the built programs.
std::filesystem::path real_daemon_program() {
    return std::filesystem::path(ZORLA_BIN_DIR) / "varnholt-zorla-daemon";
}

// Adapts the launch coroutine for co_spawn: the completion handler below receives only an
// exception_ptr, so the result is written into an optional that the caller owns.
asio::awaitable<void> store(asio::awaitable<Result<NativeRunOutcome>> task,
                            std::optional<Result<NativeRunOutcome>>& out) {
    out.emplace(co_await std::move(task));
}

/// Runs the launch to its end on an io_context driven by this thread.
Result<NativeRunOutcome> run_launch(const NativeLaunch& launch) {
    // A private io_context: io.run() returns only when the spawned coroutine and everything it
    // queued on this context has finished.
    asio::io_context io;
    std::optional<Result<NativeRunOutcome>> result;
    // An exception thrown by the launch is rethrown out of io.run(), so it fails the test rather
    // than leaving the optional empty.
    asio::co_spawn(io, store(launch_native_run(launch), result), [](const std::exception_ptr& error) {
        if (error) std::rethrow_exception(error);
    });
    io.run();
    return std::move(*result);
}

/// Whether `pid` is no longer a live process (gone, or a zombie left to
/// whoever inherited it).
bool process_ended(pid_t pid) {
    // kill with signal 0 only probes the process. ESRCH means it no longer exists; any other
    // failure, such as EPERM, counts as still running.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    // A process that still exists may be a zombie, whose state letter is in /proc/<pid>/stat.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or ')', so the last ')' is found. The
    // state letter sits two characters after it: in "123 (sh) Z 1", ')' is at index 7 and 'Z' at
    // index 9.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

class NativeLaunchTest : public ::testing::TestWithParam<Daemon> {
protected:
    static void SetUpTestSuite() {
        // As in the daemon: a child that went away must not end us.
        std::signal(SIGPIPE, SIG_IGN);
    }

    // The ownership fixture must exist before the layout and context are derived from its root.
    // The user configuration variable is set before the context is resolved.
    void SetUp() override {
        m_root = m_dir / "root";
        auto owner = zorla::testing::make_ownership_fixture(m_root);
        ASSERT_TRUE(owner.ok()) << owner.error().to_string();
        m_owner = std::move(*owner);
        m_env.emplace_back(std::make_unique<ScopedEnv>("VARNHOLT_USER_CONFIG_PATH", m_owner.user_config_path.string()));
        m_layout = state::state_layout_for_root(m_root);
        auto context = state::resolve_ownership_context(m_layout);
        // Both the read and a present context are required; without one no launch can be built.
        ASSERT_TRUE(context.ok() && context->has_value());
        // A copy: tests may alter m_context, as the credential test does, without touching the
        // files on disk.
        m_context = **context;

        m_fake_dir = m_dir / "fake";
        std::filesystem::create_directories(m_fake_dir);
        std::filesystem::create_directories(m_dir / "logs");
        std::filesystem::path program = real_daemon_program();
        // In fake mode the script is written next to the test folder. owner_all replaces its
        // permissions with read, write and execute for the owner.
        if (GetParam() == Daemon::fake) {
            program = m_dir / "fake-daemon";
            write_file(program, k_fake_daemon);
            std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        }
        // Kept in m_env, so both variables hold for the whole test. FAKE_DAEMON_DIR is where the
        // script records what it saw.
        set_env("VARNHOLT_ZORLA_DAEMON", program.string());
        set_env("FAKE_DAEMON_DIR", m_fake_dir.string());
    }

    // Each ScopedEnv is held through a unique_ptr in m_env and lives as long as the fixture.
    void set_env(const std::string& name, const std::optional<std::string>& value) {
        m_env.emplace_back(std::make_unique<ScopedEnv>(name, value));
    }

    std::vector<std::string> harness(const std::string& prompt) const {
        return {zorla::testing::fake_harness(), "--prompt", prompt};
    }

    // All of these derive from m_run_id, so a test that changes the id before a launch moves every
    // path with it.
    std::filesystem::path log_path() const { return m_dir / "logs" / (m_run_id + ".log"); }
    std::filesystem::path intent_path() const {
        return state::native_work_intents_dir(m_layout) / (m_run_id + ".json");
    }
    std::filesystem::path run_dir() const { return m_context.app_root / "native-runs" / m_run_id; }
    std::filesystem::path config_path() const { return run_dir() / "config.json"; }
    // True while the drain state blocks new work, that is, when a launch left cleanup unconfirmed.
    bool cleanup_unconfirmed() { return state::native_drain_blocks_work(m_drain); }

    /// Runs the launch to its end on an io_context driven by this thread,
    /// with `during` on another thread meanwhile.
    Result<NativeRunOutcome> launch(const std::string& harness_name, const std::vector<std::string>& command,
                                    const std::optional<std::string>& workspace = std::nullopt,
                                    const std::function<void()>& during = {}) {
        // Built from the fixture's own m_drain, so a claim or stop made on m_drain by `during`
        // reaches the running launch.
        const NativeLaunch launch{m_layout,  m_context,  m_run_id, workspace, harness_name,
                                  command,   log_path(), k_instance_id, m_drain, m_pool.get_executor()};
        // What the fake daemon saw belongs to one launch. A supervisor of a
        // refused launch ends on its own once its input closes, and may still
        // be writing here: the folder is emptied once it holds still.
        EXPECT_TRUE(eventually([this] {
            // remove_all fails while the script is still writing; eventually retries until one
            // pass succeeds.
            std::error_code error;
            std::filesystem::remove_all(m_fake_dir, error);
            return !error;
        }));
        // Recreated empty so that the script can write its records there.
        std::filesystem::create_directories(m_fake_dir);
        std::thread helper;
        // Started before run_launch, which blocks this thread until the launch ends.
        if (during) helper = std::thread(during);
        auto outcome = run_launch(launch);
        // Taken before the join, so timings measure the end of the launch, not of the helper.
        m_finished_at = std::chrono::steady_clock::now();
        if (helper.joinable()) helper.join();
        return outcome;
    }

    zorla::testing::TempDir m_dir;
    std::filesystem::path m_root;
    std::filesystem::path m_fake_dir;
    zorla::testing::OwnershipFixture m_owner;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
    state::StateLayout m_layout;
    state::OwnershipContext m_context;
    state::NativeDrainState m_drain;
    // Four threads, handed to the launch as its second executor beside the io_context.
    asio::thread_pool m_pool{4};
    // Tests that launch more than once change this first: a log that already exists fails the
    // launch with EEXIST.
    std::string m_run_id = "unix-ms-1700000000000-1";
    std::chrono::steady_clock::time_point m_finished_at;
};

// Exit code 0 gives "completed", 3 gives "failed", and either way the code is carried into the
// outcome.
TEST_P(NativeLaunchTest, HarnessExitCodeDecidesCompletedOrFailed) {
    struct Case {
        std::string prompt;
        std::string status;
        int exit_code;
    };
    const Case cases[] = {{"exit:0", "completed", 0}, {"exit:3", "failed", 3}};
    int run = 0;
    for (const Case& c : cases) {
        // A fresh id per case, so the earlier case's log does not make this launch fail.
        m_run_id = "unix-ms-1700000000000-" + std::to_string(++run);
        const auto outcome = launch("claude", harness(c.prompt));
        ASSERT_TRUE(outcome.ok()) << c.prompt << ": " << outcome.error().to_string();
        EXPECT_EQ(outcome->status, c.status) << c.prompt;
        EXPECT_EQ(outcome->exit_code, c.exit_code) << c.prompt;
        const std::string log = read_file(log_path());
        // The fake harness writes each of its arguments in brackets.
        EXPECT_NE(log.find("[" + c.prompt + "]"), std::string::npos) << log;
        EXPECT_NE(log.find("fake-harness done"), std::string::npos) << log;
        // Settled: the intent, the receipt and the run's own folder are gone,
        // admission stays open.
        EXPECT_FALSE(std::filesystem::exists(intent_path()));
        // replace_extension acts on the returned copy and names the ".drained" receipt next to the
        // intent.
        EXPECT_FALSE(std::filesystem::exists(intent_path().replace_extension("drained")));
        EXPECT_FALSE(std::filesystem::exists(run_dir()));
        EXPECT_FALSE(std::filesystem::exists(config_path()));
        EXPECT_FALSE(cleanup_unconfirmed());
    }
}

// Only the "varnholt" harness gets a private configuration: VARNHOLT_USER_CONFIG_PATH points at
// config.json in the run's folder. The shell command below prints that file, then the octal mode
// of the file and of its folder.
TEST_P(NativeLaunchTest, PrivateConfigurationOnlyForVarnholtAndRemovedAfter) {
    // echo ends the file's line. stat then prints one mode per line: 600 for the file, 700 for its
    // folder.
    const std::vector<std::string> show_config = {
        "/bin/sh", "-c",
        "cat \"$VARNHOLT_USER_CONFIG_PATH\"; echo; stat -c '%a' \"$VARNHOLT_USER_CONFIG_PATH\" "
        "\"$(dirname \"$VARNHOLT_USER_CONFIG_PATH\")\""};
    const auto outcome = launch("varnholt", show_config);
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_EQ(outcome->status, "completed");
    // The configuration carries the fixture's sign-in token and turns telemetry off.
    EXPECT_EQ(read_file(log_path()), "{\"auth\":{\"token\":\"" + m_owner.token +
                                         "\",\"user\":{\"email\":\"maker@example.test\"}},"
                                         "\"provider\":\"varnholtai\",\"telemetry\":{\"enabled\":false}}\n"
                                         "600\n700\n");
    // The configuration is gone once the run has settled.
    EXPECT_FALSE(std::filesystem::exists(config_path()));

    m_run_id = "unix-ms-1700000000000-2";
    // Launched under a second run id; no run folder is left for a harness other than "varnholt".
    const auto other = launch("codex", harness("exit:0"));
    ASSERT_TRUE(other.ok()) << other.error().to_string();
    EXPECT_FALSE(std::filesystem::exists(run_dir()));
}

// The log is opened before anything else. An existing one fails with EEXIST and leaves the log
// untouched, writes no configuration or intent, and never starts the supervisor, so the script
// writes no job-name file.
TEST_P(NativeLaunchTest, ExistingLogFailsBeforeAnyProcessStarts) {
    write_file(log_path(), "earlier\n");
    const auto outcome = launch("varnholt", harness("exit:0"));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().os_code(), EEXIST);
    EXPECT_EQ(read_file(log_path()), "earlier\n");
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    EXPECT_FALSE(std::filesystem::exists(intent_path()));
    EXPECT_FALSE(std::filesystem::exists(m_fake_dir / "job-name"));
    EXPECT_FALSE(cleanup_unconfirmed());
}

TEST_P(NativeLaunchTest, ChangedCredentialRefusesThePrivateConfiguration) {
    // The context check does not compare fingerprints; the token check does.
    m_context.credential_fingerprint = std::string(64, '0');
    const auto outcome = launch("varnholt", harness("exit:0"));
    ASSERT_FALSE(outcome.ok());
    // The credential check comes after the context check, so neither the configuration nor the log
    // is created.
    EXPECT_EQ(outcome.error().to_string(), "The sign-in credential changed before execution.");
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    EXPECT_FALSE(std::filesystem::exists(log_path()));
}

// Removing the receipt changes the resolved context, so the launch is refused before any run
// folder or log exists.
TEST_P(NativeLaunchTest, ChangedContextRefusesBeforeAnything) {
    std::filesystem::remove(m_owner.receipt_path);
    const auto outcome = launch("claude", harness("exit:0"));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().to_string(), "The Zorla context changed before execution.");
    EXPECT_FALSE(std::filesystem::exists(run_dir()));
    EXPECT_FALSE(std::filesystem::exists(log_path()));
}

// The log ends at least one byte past 32 MiB (33,554,432 bytes). The run stops as "interrupted"
// with exit code 1, and its intent is settled.
TEST_P(NativeLaunchTest, OversizedLogStopsTheRun) {
    // The harness writes 40 MB, then lingers; the next check stops it.
    const auto outcome = launch("claude", harness("write:40000000 sleep:30"));
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_EQ(outcome->status, "interrupted");
    EXPECT_EQ(outcome->exit_code, 1);
    EXPECT_GE(std::filesystem::file_size(log_path()), 33'554'433u);
    EXPECT_FALSE(std::filesystem::exists(intent_path()));
    EXPECT_FALSE(cleanup_unconfirmed());
}

// The helper waits for the harness's started file, records the time, then claims the drain. The
// launch must notice within 3 seconds and report "interrupted" with exit code 1.
TEST_P(NativeLaunchTest, ClaimedDrainStopsTheRunAtTheNextCheck) {
    const auto started = m_dir / "started";
    std::chrono::steady_clock::time_point claimed_at;
    const auto outcome = launch("claude", harness("started:" + started.string() + " sleep:30"), std::nullopt, [&] {
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }, 20s));
        claimed_at = std::chrono::steady_clock::now();
        // The claim is made on the fixture's m_drain, the same state the running launch holds.
        ASSERT_TRUE(state::claim_native_drain(m_drain, "11111111-2222-3333-4444-555555555555").ok());
    });
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_EQ(outcome->status, "interrupted");
    EXPECT_EQ(outcome->exit_code, 1);
    // One 250 ms period, plus the job's drain and slow sanitizer builds.
    EXPECT_LT(m_finished_at - claimed_at, 3s);
    EXPECT_FALSE(std::filesystem::exists(intent_path()));
}

// The receipt is removed only after the harness has started, so the launch passes its first
// context check and the change is caught by a later one.
TEST_P(NativeLaunchTest, ChangedContextDuringTheRunInterruptsIt) {
    const auto started = m_dir / "started";
    const auto outcome = launch("claude", harness("started:" + started.string() + " sleep:30"), std::nullopt, [&] {
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }, 20s));
        std::filesystem::remove(m_owner.receipt_path);
    });
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_EQ(outcome->status, "interrupted");
    EXPECT_EQ(outcome->exit_code, 1);
}

// The workspace is resolved to its canonical path before use. Inside the state root, only the
// member homes are accepted.
TEST_P(NativeLaunchTest, WorkspaceIsCanonicalAndNeverPrivateAccountData) {
    // Outside the state root, reached through a link: used in canonical form.
    std::filesystem::create_directories(m_dir / "work");
    // A symbolic link to a folder outside the state root.
    std::filesystem::create_directory_symlink(m_dir / "work", m_dir / "work-link");
    auto outcome = launch("claude", harness("pwd"), (m_dir / "work-link").string());
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    // "pwd" makes the fake harness print its working folder on a line of its own: the link's
    // target, not the link.
    EXPECT_NE(read_file(log_path()).find("\n" + std::filesystem::canonical(m_dir / "work").string() + "\n"),
              std::string::npos)
        << read_file(log_path());

    // Inside the member homes: accepted.
    m_run_id = "unix-ms-1700000000000-2";
    std::filesystem::create_directories(m_owner.member_homes_dir / "maker");
    outcome = launch("claude", harness("pwd"), (m_owner.member_homes_dir / "maker").string());
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_EQ(outcome->status, "completed");

    // Anywhere else in the state root: refused before the launcher starts.
    for (const auto& private_data : {m_root, m_owner.app_dir, m_owner.state_dir}) {
        // A distinct run id per refused folder, named after the folder, so no log of an earlier
        // case is in the way.
        m_run_id = "unix-ms-1700000000000-private-" + private_data.filename().string();
        outcome = launch("claude", harness("pwd"), private_data.string());
        ASSERT_FALSE(outcome.ok()) << private_data;
        EXPECT_EQ(outcome.error().to_string(), "Private Zorla account data is not a work folder.");
        // No launcher.pid means the launcher mode never ran.
        EXPECT_FALSE(std::filesystem::exists(m_fake_dir / "launcher.pid"));
        EXPECT_FALSE(std::filesystem::exists(intent_path()));
        EXPECT_FALSE(cleanup_unconfirmed());
    }
}

// Every NativeLaunchTest case runs once with the script and once with the real program.
INSTANTIATE_TEST_SUITE_P(Daemons, NativeLaunchTest, ::testing::Values(Daemon::fake, Daemon::real), daemon_name);

// ---- the protocol, against the fake daemon ------------------------------------------

class FakeSupervisorTest : public NativeLaunchTest {};

// None of the worker, grant or context tokens, nor any value starting "secret-", reaches the
// supervisor's or the launcher's environment. The launcher alone gets the job pipe variable, the
// extended search path and the private configuration path.
TEST_P(FakeSupervisorTest, ChildrenGetTheirArgumentsAndEnvironment) {
    set_env("VARNHOLT_ZORLA_WORKER_TOKEN", "secret-1");
    set_env("VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN", "secret-2");
    set_env("VARNHOLT_ZORLA_WORKER_CONTEXT", "secret-3");
    set_env("VARNHOLT_ZORLA_API_AUTH_TOKEN", "secret-4");
    set_env("VARNHOLT_ZORLA_AUTH_TOKEN", "secret-5");
    set_env("VARNHOLT_ZORLA_COMPANY_SECRET", "secret-6");
    const auto outcome = launch("varnholt", harness("exit:0"));
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();

    // The job name derives from the instance and run ids, which is why k_instance_id includes this
    // process's pid.
    const std::string job_name = native_work_intents::owned_job_name_for_run(k_instance_id, m_run_id);
    EXPECT_EQ(read_file(m_fake_dir / "job-name"), job_name + "\n");
    // The supervisor's third argument is the receipt path: the intent folder, the run id and
    // ".drained".
    EXPECT_EQ(read_file(m_fake_dir / "receipt"),
              (state::native_work_intents_dir(m_layout) / (m_run_id + ".drained")).string() + "\n");
    // After the harness ends, the daemon sends one terminate line; the script then kills the
    // launcher's group and reports the drain.
    EXPECT_EQ(read_file(m_fake_dir / "request"), "{\"action\":\"terminate\"}\n");

    for (const char* file : {"supervisor.env", "launcher.env"}) {
        const std::string env = read_file(m_fake_dir / file);
        EXPECT_EQ(env.find("VARNHOLT_ZORLA_WORKER_TOKEN="), std::string::npos) << file;
        EXPECT_EQ(env.find("VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN="), std::string::npos) << file;
        EXPECT_EQ(env.find("VARNHOLT_ZORLA_WORKER_CONTEXT="), std::string::npos) << file;
        EXPECT_EQ(env.find("secret-"), std::string::npos) << file;
    }
    const std::string launcher_env = "\n" + read_file(m_fake_dir / "launcher.env");
    // The pipe name is "VarnholtZorla-" followed by the job name from its twenty-second character
    // on.
    EXPECT_NE(launcher_env.find("\nVARNHOLT_ZORLA_WIN_JOB_PIPE=VarnholtZorla-" + job_name.substr(21) + "\n"),
              std::string::npos);
    EXPECT_NE(launcher_env.find("\nPATH=" + install::extended_search_path() + "\n"), std::string::npos);
    EXPECT_NE(launcher_env.find("\nVARNHOLT_USER_CONFIG_PATH=" + config_path().string() + "\n"), std::string::npos);
    // The supervisor does not get the pipe variable.
    EXPECT_EQ(read_file(m_fake_dir / "supervisor.env").find("VARNHOLT_ZORLA_WIN_JOB_PIPE"), std::string::npos);
}

// Each reply the script substitutes fails the launch with its own message. A missing or false
// "ready" means the supervisor did not start. A "success" that is missing or not boolean true, or
// a reply that is not an object, fails supervision. A closed output or an over-long blank line
// counts as stopped or invalid. An "attached" value that is not the launcher's pid fails the
// match.
TEST_P(FakeSupervisorTest, BadRepliesFailTheLaunchAndSettleTheIntent) {
    struct Case {
        const char* variable;
        std::string reply;
        std::string message;
    };
    const Case cases[] = {
        {"FAKE_READY", R"({"ready":false,"success":true})", "The native job supervisor did not start"},
        {"FAKE_READY", R"({"success":true})", "The native job supervisor did not start"},
        {"FAKE_READY", R"({"ready":true})", "Native job supervision failed"},
        {"FAKE_READY", R"({"ready":true,"success":"true"})", "Native job supervision failed"},
        {"FAKE_READY", "[true]", "Native job supervision failed"},
        {"FAKE_READY", "close", "The native job supervisor stopped or returned an invalid reply"},
        {"FAKE_READY", std::string(8192, ' '), "The native job supervisor stopped or returned an invalid reply"},
        {"FAKE_ATTACHED", "1", "The native launch did not match its job supervisor"},
        {"FAKE_ATTACHED", "-1", "The native launch did not match its job supervisor"},
        {"FAKE_ATTACHED", "\"1\"", "The native launch did not match its job supervisor"},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.reply.substr(0, 40));
        state::NativeDrainState fresh;
        m_run_id = "unix-ms-1700000000000-" + std::to_string(++run);
        // The script's supervisor waits for launcher.pid. A stale file from the previous case
        // would let it answer before this case's launcher starts.
        std::filesystem::remove(m_fake_dir / "launcher.pid");
        // Lives for one iteration, so only this case's reply is replaced.
        ScopedEnv reply(c.variable, c.reply);
        // Each case with its own drain state (it is not copyable).
        const NativeLaunch launch{m_layout,  m_context,  m_run_id,      std::nullopt, "varnholt",
                                  harness("exit:0"), log_path(), k_instance_id, fresh,        m_pool.get_executor()};
        // run_launch is called directly, not through launch(), so the fake folder is not emptied;
        // the removal above stands in for that.
        const auto outcome = run_launch(launch);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().to_string(), c.message);
        // Nothing was admitted: the intent goes, work goes on.
        EXPECT_FALSE(std::filesystem::exists(intent_path()));
        // A refused launch admitted nothing, so the fresh drain state leaves work open.
        EXPECT_FALSE(state::native_drain_blocks_work(fresh));
        EXPECT_FALSE(std::filesystem::exists(config_path()));
    }
}

TEST_P(FakeSupervisorTest, ADrainTheSupervisorCannotConfirmIsConfirmedByTheDaemon) {
    // The supervisor has ended the job (as one killed outright would have
    // through the lifeline) but cannot say so: the daemon looks for what is
    // left of the job itself, finds nothing, and the run ends as its
    // harness did.
    const std::string replies[] = {R"({"drained":false,"success":true})", R"({"drained":true,"success":false})",
                                   "close"};
    int run = 0;
    // Each reply about the drain is unusable, yet the run keeps the harness's own "completed" with
    // exit code 0.
    for (const std::string& bad : replies) {
        SCOPED_TRACE(bad);
        state::NativeDrainState fresh;
        m_run_id = "unix-ms-1700000000000-" + std::to_string(++run);
        std::filesystem::remove(m_fake_dir / "launcher.pid");
        ScopedEnv reply("FAKE_DRAINED", bad);
        const NativeLaunch launch{m_layout,  m_context,  m_run_id,      std::nullopt, "varnholt",
                                  harness("exit:0"), log_path(), k_instance_id, fresh,        m_pool.get_executor()};
        const auto outcome = run_launch(launch);
        ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
        EXPECT_EQ(outcome->status, "completed");
        EXPECT_EQ(outcome->exit_code, 0);
        EXPECT_FALSE(std::filesystem::exists(intent_path()));
        EXPECT_FALSE(state::native_drain_blocks_work(fresh));
        EXPECT_FALSE(std::filesystem::exists(config_path()));
    }
    // Each of these runs appends the same failure line to the daemon's server log.
    const std::string log = read_file(m_layout.server_log);
    EXPECT_NE(log.find("job supervision failed: Native job cleanup was not confirmed; the daemon ended the job itself\n"),
              std::string::npos)
        << log;
}

// The script only: the real program never sends these replies.
INSTANTIATE_TEST_SUITE_P(Daemons, FakeSupervisorTest, ::testing::Values(Daemon::fake), daemon_name);

// ---- the real owned job ----------------------------------------------------------------

class RealJobTest : public NativeLaunchTest {};

// The fake harness leaves a grandchild and writes its pid. The grandchild must end within 5
// seconds of the run.
TEST_P(RealJobTest, NoProcessOfTheJobOutlivesTheRun) {
    const auto grandchild = m_dir / "grandchild";
    const auto outcome = launch("claude", harness("grandchild:" + grandchild.string() + " exit:0"));
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_EQ(outcome->status, "completed");
    pid_t pid = 0;
    std::istringstream(read_file(grandchild)) >> pid;
    // Above 1 rules out an empty file, which parses as 0, and pid 1, which kill must never target.
    ASSERT_GT(pid, 1);
    EXPECT_TRUE(eventually([pid] { return process_ended(pid); }, 5s));
    // A survivor is killed so that it does not outlive the test.
    if (!process_ended(pid)) ::kill(pid, SIGKILL);
}

// "ignore-term" makes the harness ignore the polite signals. A stop requested from the helper must
// still end it and its grandchild, with status "interrupted".
TEST_P(RealJobTest, DrainedStopEndsTheHarnessTree) {
    // A harness that ignores the polite signals still ends with its job.
    const auto started = m_dir / "started";
    const auto grandchild = m_dir / "grandchild";
    const auto outcome =
        launch("claude",
               harness("ignore-term grandchild:" + grandchild.string() + " started:" + started.string() + " sleep:30"),
               std::nullopt, [&] {
                   ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }, 20s));
                   // Made on the fixture's m_drain once the harness has started.
                   state::request_native_stop(m_drain);
               });
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_EQ(outcome->status, "interrupted");
    pid_t pid = 0;
    std::istringstream(read_file(grandchild)) >> pid;
    ASSERT_GT(pid, 1);
    EXPECT_TRUE(eventually([pid] { return process_ended(pid); }, 5s));
    if (!process_ended(pid)) ::kill(pid, SIGKILL);
}

// The real program only: the script cannot own a job.
INSTANTIATE_TEST_SUITE_P(Daemons, RealJobTest, ::testing::Values(Daemon::real), daemon_name);

}  // namespace
}  // namespace zorla::daemon::runs
