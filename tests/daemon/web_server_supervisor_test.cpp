// The web-server supervisor: in process against a real stand-in bridge
// (tests/fixtures/fake-bridge, under Node.js) with short timings, and once
// inside the real daemon with its own timings.

#include "daemon/web_server_supervisor.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/service.hpp"
#include "install/siblings.hpp"
#include "install/web_server.hpp"
#include "platform/process.hpp"
#include "platform/state_files.hpp"
#include "records/events.hpp"
#include "state/layout.hpp"
#include "state/records.hpp"
#include "support/child.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/ownership_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/service_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zorla::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using zorla::testing::eventually;
using zorla::testing::read_file;
using zorla::testing::ScopedEnv;
using zorla::testing::write_file;

/// How long a test waits for the supervisor to act.
constexpr milliseconds k_supervision_limit = 60s;

const std::string k_host = "127.0.0.1";
const std::string k_health_body = R"({"success":true,"service":"varnholt-zorla-bridge","ownership":1})";

fs::path bridge_script() { return fs::path(ZORLA_SOURCE_DIR) / "tests" / "fixtures" / "fake-bridge" / "server.mjs"; }

/// The texts of the daemon log's lines, without their time stamps.
std::vector<std::string> log_lines(const state::StateLayout& layout) {
    std::vector<std::string> lines;
    const std::string text = read_file(layout.server_log);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        const std::size_t space = line.find(' ');
        lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> lines_starting(const state::StateLayout& layout, const std::string& prefix) {
    std::vector<std::string> found;
    for (auto& line : log_lines(layout)) {
        if (line.starts_with(prefix)) found.push_back(std::move(line));
    }
    return found;
}

std::vector<std::string> restart_event_metadata(const state::StateLayout& layout) {
    std::vector<std::string> found;
    for (const auto& event : state::read_telemetry_events(layout, 1000)) {
        if (event.event == records::k_daemon_web_server_restarted) {
            found.push_back(event.metadata ? event.metadata->dump() : "");
        }
    }
    return found;
}

std::optional<records::WebServerRecord> recorded(const state::StateLayout& layout) {
    auto record = state::read_web_server_record(layout);
    if (!record.ok()) return std::nullopt;
    return *record;
}

bool health_answers(std::uint16_t port) { return install::probe_web_server_health(k_host, port); }

std::string missed(std::uint32_t probe, std::uint32_t pid) {
    return "web server did not answer probe " + std::to_string(probe) + " of 12 (pid " + std::to_string(pid) +
           " alive)";
}

struct SeenPause {
    SupervisorPause kind;
    milliseconds length;
    bool operator==(const SeenPause&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SeenPause& pause) {
    return out << (pause.kind == SupervisorPause::pass ? "pass " : "backoff ") << pause.length.count() << "ms";
}

/// A service context on a private state root with a runtime of its own, the
/// stand-in bridge as the daemon's own `server.mjs`, and a supervisor that
/// reports every pause it takes.
class SupervisorTest : public testing::ServiceFixture {
protected:
    void TearDown() override {
        // The runtime goes first: no supervisor job may outlive the context.
        m_runtime.reset();
        // Every stand-in of this state root ends on its own; the recorded one
        // at once.
        write_file(m_layout.root / "exit", "");
        if (auto record = recorded(m_layout); record && install::process_runs_web_server(record->pid, bridge_script())) {
            ::kill(-static_cast<pid_t>(record->pid), SIGKILL);
        }
    }

    /// Starts the supervisor with these timings. `on_pass(n)` runs on the
    /// supervisor's executor right before the n-th pass pause (from 1).
    void start(milliseconds pass_pause, milliseconds backoff_unit, std::function<void(int)> on_pass = {}) {
        m_runtime.emplace();
        m_context->executors = TaskExecutors{m_runtime->io(), m_runtime->blocking()};
        SupervisorSettings settings;
        settings.pass_pause = pass_pause;
        settings.backoff_unit = backoff_unit;
        settings.on_pause = [this, on_pass = std::move(on_pass)](SupervisorPause kind, milliseconds length) {
            int passes = 0;
            {
                std::lock_guard lock(m_mutex);
                m_pauses.push_back({kind, length});
                for (const auto& pause : m_pauses) passes += pause.kind == SupervisorPause::pass ? 1 : 0;
            }
            if (kind == SupervisorPause::pass && on_pass) on_pass(passes);
        };
        asio::co_spawn(m_runtime->io(), supervise_web_server(nullptr, *m_context, std::move(settings)), asio::detached);
    }

    std::vector<SeenPause> pauses() {
        std::lock_guard lock(m_mutex);
        return m_pauses;
    }
    std::size_t count(SupervisorPause kind) {
        std::size_t n = 0;
        for (const auto& pause : pauses()) n += pause.kind == kind ? 1 : 0;
        return n;
    }
    /// Waits until `n` more passes have begun (so at least n - 1 more have
    /// ended).
    bool wait_passes(std::size_t n) {
        const std::size_t target = count(SupervisorPause::pass) + n;
        return eventually([&] { return count(SupervisorPause::pass) >= target; }, k_supervision_limit);
    }

    /// Starts the stand-in on `port` the way the daemon does and waits until
    /// it answers.
    records::WebServerRecord start_bridge(std::uint16_t port) {
        auto started = install::spawn_web_server(m_layout, k_host, bridge_script(), port, install::DevMode::no);
        EXPECT_TRUE(started.ok()) << started.error().to_string();
        if (!started.ok()) return {};
        EXPECT_TRUE(eventually([&] { return health_answers(port); }, k_supervision_limit))
            << read_file(m_layout.web_server_log);
        return *started;
    }

    void write_record(const records::WebServerRecord& record) {
        ASSERT_TRUE(state::write_web_server_record(m_layout, record).ok());
    }

    records::WebServerRecord record_for(std::uint32_t pid, std::uint16_t port, const fs::path& script,
                                        const std::string& host = k_host) {
        return records::WebServerRecord{pid, host, port, "http://" + host + ":" + std::to_string(port),
                                        script.string(), false, "unix-ms:1"};
    }

    void set_accepting(bool accepting) {
        auto admission = m_context->admission_owner.lock();
        m_context->accepting_work.store(accepting);
    }

    std::uint64_t restarts() { return m_context->web_server_restarts.load(); }

    ScopedEnv m_own_script{"VARNHOLT_ZORLA_WEB_SERVER", bridge_script().string()};
    std::mutex m_mutex;
    std::vector<SeenPause> m_pauses;  // guarded by m_mutex
    std::optional<ServiceRuntime> m_runtime;
};

TEST_F(SupervisorTest, NoRecordOrAnotherHostsBridgeIsLeftAlone) {
    zorla::testing::FakeHttpServer bridge([](const zorla::testing::SeenRequest&) {
        return zorla::testing::answer(200, k_health_body);
    });
    start(5ms, 1ms);

    // No record: nothing to probe, nothing to restart.
    ASSERT_TRUE(wait_passes(5));
    EXPECT_FALSE(fs::exists(m_layout.web_server_file));

    // A record for "localhost" while the daemon's host is "127.0.0.1": not
    // ours to supervise, even with its process gone.
    write_record(record_for(0, bridge.port(), bridge_script(), "localhost"));
    ASSERT_TRUE(wait_passes(5));
    EXPECT_TRUE(bridge.requests().empty());
    EXPECT_EQ(restarts(), 0u);
    EXPECT_EQ(read_file(m_layout.server_log), "");
    EXPECT_EQ(recorded(m_layout)->host, "localhost");

    // The same record for the daemon's host is probed, and answers.
    write_record(record_for(0, bridge.port(), bridge_script()));
    ASSERT_TRUE(eventually([&] { return !bridge.requests_to("/api/health").empty(); }, k_supervision_limit));
    ASSERT_TRUE(wait_passes(3));
    EXPECT_EQ(restarts(), 0u);
    EXPECT_EQ(read_file(m_layout.server_log), "");
}

TEST_F(SupervisorTest, AKilledBridgeIsRestartedOnItsPortAndTheRestartIsRecorded) {
    const std::uint16_t port = zorla::testing::released_loopback_port();
    const records::WebServerRecord first = start_bridge(port);
    ASSERT_NE(first.pid, 0u);
    // The backoff after the restart leaves the new bridge time to come up.
    start(300ms, 200ms);
    ASSERT_TRUE(wait_passes(2));
    ASSERT_EQ(::kill(-static_cast<pid_t>(first.pid), SIGKILL), 0);

    ASSERT_TRUE(eventually([&] { return restarts() >= 1; }, k_supervision_limit)) << read_file(m_layout.server_log);
    ASSERT_TRUE(eventually([&] { return health_answers(port); }, k_supervision_limit))
        << read_file(m_layout.web_server_log);
    const auto second = recorded(m_layout);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->pid, first.pid);
    EXPECT_EQ(second->port, port);
    EXPECT_EQ(second->host, k_host);
    EXPECT_TRUE(install::process_runs_web_server(second->pid, bridge_script()));

    const std::vector<std::string> restart_lines = lines_starting(m_layout, "web server restart");
    ASSERT_GE(restart_lines.size(), 2u);
    EXPECT_EQ(restart_lines[0],
              "web server restart: the bridge process is gone; restarting pid " + std::to_string(first.pid));
    EXPECT_EQ(restart_lines[1],
              "web server restarted as pid " + std::to_string(second->pid) + " (restart 1 this daemon run)");

    const std::string metadata = R"({"pid":)" + std::to_string(second->pid) + R"(,"previousPid":)" +
                                 std::to_string(first.pid) +
                                 R"(,"reason":"the bridge process is gone","restarts":1})";
    const auto events = restart_event_metadata(m_layout);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0], metadata);
    // Written with its keys in byte order.
    EXPECT_NE(read_file(m_layout.telemetry_file).find(R"("metadata":)" + metadata), std::string::npos);
}

TEST_F(SupervisorTest, ElevenUnansweredProbesAreForgottenWhenTheBridgeAnswersAgain) {
    const std::uint16_t port = zorla::testing::released_loopback_port();
    const records::WebServerRecord bridge = start_bridge(port);
    const fs::path silent = m_layout.root / "silent";
    write_file(silent, "");
    // Probes 1 to 11 go unanswered, the 12th is answered, the 14th is not.
    // The supervisor goes on after the checks below, until the fixture ends
    // it: the callback keeps its own copy of the path.
    start(20ms, 1ms, [silent](int pass) {
        if (pass == 12) fs::remove(silent);
        if (pass == 14) write_file(silent, "");
    });

    const std::string prefix = "web server did not answer probe";
    ASSERT_TRUE(eventually([&] { return lines_starting(m_layout, prefix).size() >= 12; }, 120s))
        << read_file(m_layout.server_log);
    std::vector<std::string> expected;
    for (std::uint32_t probe = 1; probe <= 11; ++probe) expected.push_back(missed(probe, bridge.pid));
    expected.push_back(missed(1, bridge.pid));
    std::vector<std::string> lines = log_lines(m_layout);
    lines.resize(std::min<std::size_t>(lines.size(), 12));
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(restarts(), 0u);
    EXPECT_EQ(recorded(m_layout)->pid, bridge.pid);
}

TEST_F(SupervisorTest, TheTwelfthUnansweredProbeRestartsTheBridgeAfterVerifyingIt) {
    // The bridge lives but its record names a port where nobody answers.
    const records::WebServerRecord bridge = start_bridge(zorla::testing::released_loopback_port());
    const std::uint16_t recorded_port = zorla::testing::released_loopback_port();
    write_record(record_for(bridge.pid, recorded_port, bridge_script()));
    start(1s, 1s);

    ASSERT_TRUE(eventually([&] { return restarts() >= 1; }, 120s)) << read_file(m_layout.server_log);
    std::vector<std::string> expected;
    for (std::uint32_t probe = 1; probe <= 11; ++probe) expected.push_back(missed(probe, bridge.pid));
    expected.push_back("web server restart: the bridge did not answer 12 probes in a row (1s each); restarting pid " +
                       std::to_string(bridge.pid));
    std::vector<std::string> lines = log_lines(m_layout);
    lines.resize(std::min<std::size_t>(lines.size(), 12));
    EXPECT_EQ(lines, expected);

    // The recorded process was verified as our bridge and ended; the new one
    // runs on the recorded port.
    EXPECT_TRUE(eventually([&] { return !platform::process_is_running(bridge.pid); }, k_supervision_limit));
    EXPECT_TRUE(eventually([&] { return health_answers(recorded_port); }, k_supervision_limit))
        << read_file(m_layout.web_server_log);
    const auto events = restart_event_metadata(m_layout);
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events[0].find(R"x("reason":"the bridge did not answer 12 probes in a row (1s each)")x"),
              std::string::npos)
        << events[0];
}

TEST_F(SupervisorTest, FailingRestartsBackOffAndAnAnswerResetsTheBackoff) {
    const std::uint16_t port = zorla::testing::released_loopback_port();
    const records::WebServerRecord bridge = start_bridge(port);
    // A record whose script folder is missing: every start fails.
    const fs::path missing = m_dir.path() / "missing" / "server.mjs";
    write_record(record_for(0, zorla::testing::released_loopback_port(), missing));
    start(10ms, 2ms);

    ASSERT_TRUE(eventually([&] { return count(SupervisorPause::backoff) >= 6; }, k_supervision_limit))
        << read_file(m_layout.server_log);
    std::vector<SeenPause> seen = pauses();
    seen.resize(12);
    const auto p = SeenPause{SupervisorPause::pass, 10ms};
    const auto b = [](milliseconds length) { return SeenPause{SupervisorPause::backoff, length}; };
    EXPECT_EQ(seen, (std::vector<SeenPause>{p, b(10ms), p, b(20ms), p, b(40ms), p, b(80ms), p, b(120ms), p, b(120ms)}));

    auto node = install::locate_node_exe();
    ASSERT_TRUE(node.ok());
    const auto failures = lines_starting(m_layout, "web server restart failed: ");
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures[0],
              "web server restart failed: start " + node->string() + " " + missing.string() + ": " +
                  Error::os(ENOENT).to_string());
    EXPECT_EQ(lines_starting(m_layout, "web server restart: the bridge process is gone; restarting pid 0").size(),
              failures.size());
    // Failed attempts are neither counted nor recorded.
    EXPECT_EQ(restarts(), 0u);
    EXPECT_TRUE(restart_event_metadata(m_layout).empty());

    // The bridge answers again: logged once, and the next restart backs off
    // from the start.
    write_record(bridge);
    ASSERT_TRUE(eventually([&] { return !lines_starting(m_layout, "web server is answering again").empty(); },
                           k_supervision_limit));
    const std::size_t answered_at = pauses().size();
    ASSERT_EQ(::kill(-static_cast<pid_t>(bridge.pid), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return restarts() >= 1; }, k_supervision_limit)) << read_file(m_layout.server_log);
    ASSERT_TRUE(eventually(
        [&] {
            const auto all = pauses();
            for (std::size_t i = answered_at; i < all.size(); ++i) {
                if (all[i].kind == SupervisorPause::backoff) return true;
            }
            return false;
        },
        k_supervision_limit));
    const auto all = pauses();
    for (std::size_t i = answered_at; i < all.size(); ++i) {
        if (all[i].kind != SupervisorPause::backoff) continue;
        EXPECT_EQ(all[i].length, 10ms);
        break;
    }
    EXPECT_EQ(lines_starting(m_layout, "web server is answering again").size(), 1u);
}

TEST_F(SupervisorTest, WhileWorkIsNotAcceptedNothingIsRestartedAndMissesAreForgotten) {
    // A silent live bridge: misses 1 and 2, three passes without admission,
    // then the count starts over.
    const records::WebServerRecord bridge = start_bridge(zorla::testing::released_loopback_port());
    write_file(m_layout.root / "silent", "");
    start(20ms, 1ms, [&](int pass) {
        if (pass == 3) set_accepting(false);
        if (pass == 6) set_accepting(true);
    });
    ASSERT_TRUE(eventually([&] { return log_lines(m_layout).size() >= 3; }, 120s));
    std::vector<std::string> lines = log_lines(m_layout);
    lines.resize(3);
    EXPECT_EQ(lines, (std::vector<std::string>{missed(1, bridge.pid), missed(2, bridge.pid), missed(1, bridge.pid)}));
}

TEST_F(SupervisorTest, WhileWorkIsNotAcceptedAGoneBridgeWaitsAndTheBackoffIsKept) {
    // Restarts fail here, so every attempt shows as a backoff pause.
    write_record(record_for(0, zorla::testing::released_loopback_port(), m_dir.path() / "missing" / "server.mjs"));
    start(10ms, 2ms, [&](int pass) {
        if (pass == 2) set_accepting(false);
        if (pass == 5) set_accepting(true);
    });
    ASSERT_TRUE(eventually([&] { return count(SupervisorPause::backoff) >= 2; }, k_supervision_limit));
    std::vector<SeenPause> seen = pauses();
    seen.resize(7);
    const auto p = SeenPause{SupervisorPause::pass, 10ms};
    EXPECT_EQ(seen, (std::vector<SeenPause>{p, {SupervisorPause::backoff, 10ms}, p, p, p, p,
                                            {SupervisorPause::backoff, 20ms}}));
    EXPECT_EQ(restarts(), 0u);
}

TEST_F(SupervisorTest, ARecordedPidThatIsNotOurBridgeIsNeverKilled) {
    // A child that is surely not the bridge.
    zorla::testing::Child sleeper({"/bin/sleep", "300"}, {.input = zorla::testing::ChildStream::null_device(),
                                                          .output = zorla::testing::ChildStream::null_device()});
    const auto sleeper_pid = static_cast<std::uint32_t>(sleeper.pid());
    ASSERT_TRUE(platform::process_is_running(sleeper_pid));
    const std::uint16_t port = zorla::testing::released_loopback_port();
    // The record names our own script, but its pid runs something else.
    write_record(record_for(sleeper_pid, port, bridge_script()));
    start(10ms, 1s);

    ASSERT_TRUE(eventually([&] { return restarts() >= 1; }, k_supervision_limit)) << read_file(m_layout.server_log);
    EXPECT_TRUE(platform::process_is_running(sleeper_pid));
    EXPECT_TRUE(eventually([&] { return health_answers(port); }, k_supervision_limit))
        << read_file(m_layout.web_server_log);
    EXPECT_TRUE(platform::process_is_running(sleeper_pid));
}

TEST_F(SupervisorTest, ABridgeRecordedWithAnotherScriptIsNeverKilled) {
    // The pid is a live bridge running our script, but the record names a
    // different file: it is not verified, so it is left running and the
    // restart goes on beside it.
    const records::WebServerRecord bridge = start_bridge(zorla::testing::released_loopback_port());
    const fs::path other = m_dir.path() / "other" / "server.mjs";
    write_file(other, read_file(bridge_script()));
    const std::uint16_t port = zorla::testing::released_loopback_port();
    write_record(record_for(bridge.pid, port, other));
    start(10ms, 1s);

    ASSERT_TRUE(eventually([&] { return restarts() >= 1; }, k_supervision_limit)) << read_file(m_layout.server_log);
    EXPECT_TRUE(eventually([&] { return health_answers(port); }, k_supervision_limit))
        << read_file(m_layout.web_server_log);
    EXPECT_TRUE(platform::process_is_running(bridge.pid));
    EXPECT_TRUE(health_answers(bridge.port));
    ::kill(-static_cast<pid_t>(bridge.pid), SIGKILL);
}

TEST_F(SupervisorTest, NoRestartWhileAStartOrStopOfTheServicesHoldsTheStartLock) {
    // `zorla stop` holds the lock while it stops the bridge and removes its
    // record: a bridge gone meanwhile is the stop's doing, not a crash.
    const std::uint16_t port = zorla::testing::released_loopback_port();
    const records::WebServerRecord bridge = start_bridge(port);
    ASSERT_NE(bridge.pid, 0u);
    const fs::path lock_file = state::start_lock_file(m_layout);
    auto held = platform::lock_file_exclusively(lock_file, platform::LockWait::fail_if_held);
    ASSERT_TRUE(held.ok()) << held.error().to_string();
    ASSERT_EQ(::kill(-static_cast<pid_t>(bridge.pid), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return !platform::process_is_running(bridge.pid); }));
    start(10ms, 1ms);

    ASSERT_TRUE(wait_passes(10));
    EXPECT_EQ(restarts(), 0u);
    EXPECT_EQ(read_file(m_layout.server_log), "");
    EXPECT_EQ(recorded(m_layout)->pid, bridge.pid);
    EXPECT_FALSE(health_answers(port));

    // Released with the record in place: the bridge died on its own, and is
    // restarted. The supervisor lets go of the lock once it has restarted it.
    held = Error::message("released");
    ASSERT_TRUE(eventually([&] { return restarts() >= 1; }, k_supervision_limit)) << read_file(m_layout.server_log);
    EXPECT_TRUE(eventually([&] { return health_answers(port); }, k_supervision_limit))
        << read_file(m_layout.web_server_log);
    EXPECT_TRUE(eventually([&] {
        return platform::lock_file_exclusively(lock_file, platform::LockWait::fail_if_held).ok();
    }));
}

TEST(WebServerRestart, DoesNothingWhileAdmissionIsClosedOrTheDrainBlocksWork) {
    zorla::testing::TempDir dir;
    ServiceContext context;
    context.layout = state::state_layout_for_root(dir.path());
    // A record whose start would fail, so a start that happens shows.
    const records::WebServerRecord record{0, k_host, 1, "http://127.0.0.1:1", (dir / "missing" / "server.mjs").string(),
                                          false, "unix-ms:1"};
    EXPECT_FALSE(restart_web_server(context, record, std::nullopt).ok());

    context.accepting_work.store(false);
    EXPECT_TRUE(restart_web_server(context, record, std::nullopt).ok());
    context.accepting_work.store(true);
    state::request_native_stop(context.native_drain);
    EXPECT_TRUE(restart_web_server(context, record, std::nullopt).ok());
    EXPECT_FALSE(fs::exists(context.layout.web_server_file));
}

// ---- the real daemon ------------------------------------------------------------------

TEST(WebServerSupervisorInTheDaemon, RestartsAKilledBridgeAndReportsIt) {
    zorla::testing::TempDir dir;
    const fs::path home = dir / "home";
    const state::StateLayout layout = state::state_layout_for_root(home);
    auto owner = zorla::testing::make_ownership_fixture(home);
    ASSERT_TRUE(owner.ok()) << owner.error().to_string();
    zorla::testing::DaemonProcess daemon(home, {"--port", "0"}, dir.path(), "daemon",
                                         {{"VARNHOLT_USER_CONFIG_PATH", owner->user_config_path.string()},
                                          {"VARNHOLT_ZORLA_WEB_SERVER", bridge_script().string()}});
    const auto daemon_port = daemon.wait_until_serving();
    ASSERT_TRUE(daemon_port.has_value()) << daemon.standard_error();

    struct Cleanup {
        const state::StateLayout& layout;
        ~Cleanup() {
            write_file(layout.root / "exit", "");
            if (auto record = recorded(layout); record && install::process_runs_web_server(record->pid, bridge_script())) {
                ::kill(-static_cast<pid_t>(record->pid), SIGKILL);
            }
        }
    } cleanup{layout};

    const std::uint16_t port = zorla::testing::released_loopback_port();
    auto first = install::spawn_web_server(layout, k_host, bridge_script(), port, install::DevMode::no);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    ASSERT_TRUE(eventually([&] { return health_answers(port); }, k_supervision_limit))
        << read_file(layout.web_server_log);
    ASSERT_EQ(::kill(-static_cast<pid_t>(first->pid), SIGKILL), 0);

    ASSERT_TRUE(eventually(
        [&] {
            const auto record = recorded(layout);
            return record && record->pid != first->pid && health_answers(port);
        },
        k_supervision_limit))
        << read_file(layout.server_log);
    ASSERT_TRUE(eventually([&] { return !restart_event_metadata(layout).empty(); }, k_supervision_limit));
    const auto second = recorded(layout);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(restart_event_metadata(layout)[0],
              R"({"pid":)" + std::to_string(second->pid) + R"(,"previousPid":)" + std::to_string(first->pid) +
                  R"(,"reason":"the bridge process is gone","restarts":1})");

    const std::string status =
        zorla::testing::http_exchange(*daemon_port, "GET /status HTTP/1.1\r\nx-zorla-context: " + owner->generation +
                                                        "\r\n\r\n")
            .received;
    EXPECT_TRUE(status.starts_with("HTTP/1.1 200 OK\r\n")) << status;
    EXPECT_NE(status.find(R"("webServerRestarts":1)"), std::string::npos) << status;
}

}  // namespace
}  // namespace zorla::daemon
