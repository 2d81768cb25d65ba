// The daemon service's start and stop: in process for the stop sequence,
// and as the real program for everything a user or another program sees.

#include "daemon/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include "daemon/runs/runs.hpp"
#include "json/record.hpp"
#include "records/local_api_replies.hpp"
#include "records/telemetry_event.hpp"
#include "state/drain.hpp"
#include "state/layout.hpp"
#include "state/ownership.hpp"
#include "state/record_cache.hpp"
#include "state/records.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/loopback_listener.hpp"
#include "support/ownership_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/tcp_table.hpp"
#include "support/temp_dir.hpp"
#include "version.hpp"

namespace zorla::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorla::testing::DaemonProcess;
using zorla::testing::http_exchange;

// The exact standard error of a second daemon started on a state directory whose writer lock is
// already held. It is compared byte for byte, so any change to the message's wording breaks
// OneDaemonPerStateDirectoryUntilItDies.
const std::string k_lock_owned =
    "Another native Zorla service already owns this directory: lock acquisition failed because the operation would "
    "block\n";
// The whole reply to POST /stop, status line, headers and body together. Content-Length 44 is the
// body's length in bytes, so editing the body here also means editing that header.
const std::string k_stopping_answer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 44\r\nConnection: close\r\n\r\n"
    R"({"success":true,"message":"daemon stopping"})";

/// The service's events without those of the remote step, which runs at
/// start beside whatever a test looks at.
std::vector<records::TelemetryEvent> service_events(const state::StateLayout& layout) {
    // Events are read from the state directory's telemetry store. The filtering below lets a test
    // count exactly the service's own events, for example the one daemon.started.
    std::vector<records::TelemetryEvent> events = state::read_telemetry_events(layout, 100);
    // These three event names come from the remote step that runs at start. They may or may not be
    // written yet when a test looks, so they are removed to keep counts stable.
    std::erase_if(events, [](const records::TelemetryEvent& event) {
        return event.event == "device.registered" || event.event == "feature_flags.checked" ||
               event.event == "update.checked";
    });
    return events;
}

/// Whether another opener could take the writer lock right now.
bool writer_lock_is_free(const fs::path& home) {
    // Opened without O_CREAT. A lock file that does not exist yet reads as free rather than being
    // created by the probe.
    const auto path = state::writer_lock_file(state::state_layout_for_root(home));
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    // flock locks belong to the open file description. This fresh open therefore conflicts even
    // with a lock held by a service in this same process. LOCK_NB makes a held lock fail at once
    // instead of blocking.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    // Closing the descriptor releases any lock this probe just took, so probing never leaves the
    // directory locked.
    return free;
}

// Gives nullopt whenever the record cannot be read, for example after the stop sequence removed
// daemon.json. Tests use has_value to tell whether a record is published.
std::optional<records::DaemonRecord> daemon_record(const fs::path& home) {
    auto record = state::read_daemon_record(state::state_layout_for_root(home));
    if (!record.ok()) return std::nullopt;
    return *record;
}

// Only the status line prefix is checked. A refused connection or an unanswered request yields
// text that does not start with it, so both read as false. IPv6 callers pass the unbracketed "::1"
// as host.
bool health_answers(std::uint16_t port, const std::string& host = "127.0.0.1") {
    auto exchange = http_exchange(port, "GET /health HTTP/1.1\r\n\r\n", {.host = host});
    return exchange.received.starts_with("HTTP/1.1 200 OK\r\n");
}

// ---- the stop sequence, in process ------------------------------------------------

/// A service started in this process on a signed-in state directory, so that
/// the test can hold native work the way a private request or a run does.
class ServiceInProcess : public ::testing::Test {
protected:
    // The fixture makes the home a signed-in state directory. Its user config path is exported
    // before start so the service sees it.
    void SetUp() override {
        auto fixture = zorla::testing::make_ownership_fixture(m_home);
        ASSERT_TRUE(fixture.ok()) << fixture.error().to_string();
        m_user_config.emplace("VARNHOLT_USER_CONFIG_PATH", fixture->user_config_path.string());
        DaemonArgs args;
        // Port 0 lets the system pick a free port. Tests read the port actually bound back from
        // the record or from context->config.port.
        args.port = 0;
        auto started = DaemonService::start(args, m_runtime);
        ASSERT_TRUE(started.ok()) << started.error().to_string();
        m_service = std::move(*started);
        // The context is kept in a shared_ptr of the test's own. It stays readable after the stop
        // sequence, when the service's own context() returns null.
        m_context = m_service->context();
    }

    // Runs the service's serve coroutine on the runtime's io context and hands back a future. The
    // test thread waits on it with timeouts to see whether serving has ended.
    std::future<Result<void>> serve() {
        return asio::co_spawn(m_runtime.io(), m_service->serve(), asio::use_future);
    }

    // Members are built in declaration order, so the directory, home and environment exist before
    // the runtime and service. They are destroyed in reverse, so the service goes before the
    // runtime and the environment is restored last.
    zorla::testing::TempDir m_dir;
    fs::path m_home = m_dir / "home";
    zorla::testing::ScopedEnv m_home_env{"VARNHOLT_ZORLA_HOME", m_home.string()};
    zorla::testing::ScopedEnv m_admin_env{"VARNHOLT_ZORLA_ADMIN_CONFIG", (m_dir / "no-admin.json").string()};
    std::optional<zorla::testing::ScopedEnv> m_user_config;
    ServiceRuntime m_runtime;
    std::unique_ptr<DaemonService> m_service;
    std::shared_ptr<ServiceContext> m_context;
};

// Native work is held open across a stop. The stop must wait for that work, and only then remove
// daemon.json and release the writer lock.
TEST_F(ServiceInProcess, StopWaitsForNativeWorkThenRemovesTheRecordAndReleasesTheLock) {
    auto record = daemon_record(m_home);
    ASSERT_TRUE(record.has_value());
    // The instance id is the pid, a colon and started_at. In process the pid is this test's own.
    EXPECT_EQ(m_context->instance_id, std::to_string(::getpid()) + ":" + record->started_at);
    EXPECT_EQ(m_context->config.port, record->port);
    EXPECT_TRUE(m_context->accepting_work.load());
    EXPECT_TRUE(m_context->cleanup_confirmed);
    // The in-process service holds the writer lock. The probe's separate open shows it as taken.
    EXPECT_FALSE(writer_lock_is_free(m_home));

    auto owned = state::resolve_ownership_context(m_context->layout);
    ASSERT_TRUE(owned.ok() && owned->has_value());
    // Begins native work on the service's drain the way a private request or a run would. Until
    // end_native_work the stop sequence cannot finish.
    auto work = state::begin_native_work(m_context->native_drain, m_context->layout, **owned,
                                         state::unconditional());
    ASSERT_TRUE(work.has_value());

    auto served = serve();
    // Serving is confirmed by a real answer before the stop fires. The later "no answer" check
    // then means the loop stopped accepting, not that it never started.
    ASSERT_TRUE(health_answers(record->port));
    EXPECT_TRUE(m_context->stop.fire());
    // fire reports true only for the call that actually fires the stop. A repeat returns false and
    // changes nothing.
    EXPECT_FALSE(m_context->stop.fire());

    // While the work runs the service waits: no longer accepting, the record
    // still in place, the lock still held.
    EXPECT_EQ(served.wait_for(300ms), std::future_status::timeout);
    EXPECT_TRUE(state::native_drain_blocks_work(m_context->native_drain));
    EXPECT_TRUE(daemon_record(m_home).has_value());
    EXPECT_FALSE(writer_lock_is_free(m_home));
    // A connect that gets no bytes back within 200ms shows that requests are no longer answered
    // during the drain.
    auto unanswered = http_exchange(record->port, "GET /health HTTP/1.1\r\n\r\n", {.timeout = 200ms});
    EXPECT_EQ(unanswered.received, "");

    // Ending the only native work lets the waiting stop sequence go on to remove the record and
    // release the lock.
    state::end_native_work(*work);
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    auto result = served.get();
    EXPECT_TRUE(result.ok()) << result.error().to_string();
    EXPECT_FALSE(fs::exists(m_context->layout.daemon_file));
    EXPECT_TRUE(writer_lock_is_free(m_home));
    // After a completed serve the service has dropped its context. Only the test's own shared_ptr
    // keeps it alive.
    EXPECT_EQ(m_service->context(), nullptr);
    EXPECT_FALSE(http_exchange(record->port, "GET /health HTTP/1.1\r\n\r\n").connected);
}

// The stop is fired before serve has been spawned. Serve has to notice an already fired stop
// rather than wait for a new one.
TEST_F(ServiceInProcess, AStopFiredBeforeTheLoopStartsStillStopsIt) {
    EXPECT_TRUE(m_context->stop.fire());
    auto served = serve();
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(served.get().ok());
    EXPECT_FALSE(fs::exists(m_context->layout.daemon_file));
    EXPECT_TRUE(writer_lock_is_free(m_home));
}

/// The service on four connection loops, whatever the machine.
class ServiceOnFourLoops : public ServiceInProcess {
protected:
    // A second runtime with four loops, built alongside the fixture's default one. SetUp has
    // already started a service on the default one.
    ServiceRuntime m_four_loops{4};
};

TEST_F(ServiceOnFourLoops, ConcurrentRequestsAreServedOnFourLoopsAndTheStopFreesThePort) {
    // A service of its own on the four loops (the fixture's one is dropped).
    m_service.reset();
    DaemonArgs args;
    args.port = 0;
    auto started = DaemonService::start(args, m_four_loops);
    ASSERT_TRUE(started.ok()) << started.error().to_string();
    std::unique_ptr<DaemonService> service = std::move(*started);
    std::shared_ptr<ServiceContext> context = service->context();
    // With port 0 requested, the bound port is read from the context.
    const std::uint16_t port = context->config.port;
    auto served = asio::co_spawn(m_four_loops.io(), service->serve(), asio::use_future);

    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    // 32 client threads each send 8 health requests. Every one must be answered, so the count has
    // to reach 32 * 8 = 256.
    for (int i = 0; i < 32; ++i) {
        clients.emplace_back([&] {
            for (int request = 0; request < 8; ++request) answered += health_answers(port) ? 1 : 0;
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered.load(), 32 * 8);
    // Checked through the system's TCP table, so it sees the listening socket whichever loop holds
    // it.
    EXPECT_TRUE(testing::listening_on_loopback(port));

    EXPECT_TRUE(context->stop.fire());
    ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(served.get().ok());
    // Nothing holds the listening socket any more.
    EXPECT_FALSE(testing::listening_on_loopback(port));
    EXPECT_TRUE(writer_lock_is_free(m_home));
}

// ---- the real program ---------------------------------------------------------------

class DaemonProgram : public ::testing::Test {
protected:
    // The daemon publishes its record before it records its start and enters
    // the accept loop only after that: once a request is answered, the start
    // event has been written (or, under an "Off" policy, left out for good).
    static void wait_until_answering(std::uint16_t port) { ASSERT_TRUE(health_answers(port)); }

    // Each test gets a fresh temporary directory. m_home lies under it, and m_layout gives that
    // home's paths.
    zorla::testing::TempDir m_dir;
    fs::path m_home = m_dir / "home";
    state::StateLayout m_layout = state::state_layout_for_root(m_home);
};

TEST_F(DaemonProgram, PublishesItsRecordAndRecordsItsStart) {
    // Runs the real daemon program on m_home, asking the system for a free port.
    DaemonProcess daemon(m_home, {"--port", "0"}, m_dir.path());
    auto port = daemon.wait_until_serving();
    ASSERT_TRUE(port.has_value()) << daemon.standard_error();
    // Port 0 was requested, so a nonzero port shows the record carries the port actually bound.
    ASSERT_NE(*port, 0);
    wait_until_answering(*port);

    auto record = daemon_record(m_home);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->pid, static_cast<std::uint32_t>(daemon.pid()));
    EXPECT_EQ(record->host, "127.0.0.1");
    EXPECT_EQ(record->url, "http://127.0.0.1:" + std::to_string(*port));
    EXPECT_TRUE(record->accepting_work);
    // started_at is checked only for its "unix-ms:" prefix. The rest is a time that varies per
    // run.
    EXPECT_TRUE(record->started_at.starts_with("unix-ms:")) << record->started_at;
    EXPECT_FALSE(record->drain_requested_at.has_value());

    const auto events = service_events(m_layout);
    // With the remote step's events filtered out, exactly one event must remain: the start.
    ASSERT_EQ(events.size(), 1u);
    const records::TelemetryEvent& started = events[0];
    EXPECT_EQ(started.event, "daemon.started");
    EXPECT_EQ(started.client_type, "zorla");
    EXPECT_EQ(started.surface, "zorla-daemon");
    EXPECT_EQ(started.version, ZORLA_VERSION);
    // The event's device id must match the device id file in the state layout byte for byte.
    EXPECT_EQ(started.device_id, zorla::testing::read_file(m_layout.device_id_file));
    // The default address follows the port actually bound.
    EXPECT_EQ(started.metadata, json::Value::parse(R"({"host":"127.0.0.1","launchAtLoginPolicy":"user-controlled",)"
                                                   R"("openUrl":"http://127.0.0.1:)" +
                                                   std::to_string(*port) + R"(","port":)" + std::to_string(*port) +
                                                   R"(,"telemetryPolicy":"local-buffered"})"));
    // A normal start prints nothing to standard error.
    EXPECT_EQ(daemon.standard_error(), "");
}

TEST_F(DaemonProgram, KeepsAChosenOpenUrlAndHonoursTheTelemetryPolicy) {
    // The chosen open URL must be kept as given in the start event, rather than derived from the
    // bound address.
    DaemonProcess chosen(m_home, {"--port", "0", "--open-url", "http://example.test/ui"}, m_dir.path(), "chosen");
    auto chosen_port = chosen.wait_until_serving();
    ASSERT_TRUE(chosen_port.has_value()) << chosen.standard_error();
    wait_until_answering(*chosen_port);
    auto events = service_events(m_layout);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].metadata->at("openUrl"), "http://example.test/ui");
    // Killed without its stop sequence. The next daemon uses another home, so what this one leaves
    // behind does not matter.
    chosen.send_signal(SIGKILL);
    ASSERT_TRUE(chosen.wait_for_exit().has_value());

    const fs::path quiet_home = m_dir / "quiet";
    DaemonProcess quiet(quiet_home, {"--port", "0", "--telemetry-policy", "Off"}, m_dir.path(), "quiet");
    auto quiet_port = quiet.wait_until_serving();
    ASSERT_TRUE(quiet_port.has_value()) << quiet.standard_error();
    wait_until_answering(*quiet_port);
    // Under an "Off" policy the telemetry file is never created. wait_until_answering guarantees
    // the start event would already have been written.
    EXPECT_FALSE(fs::exists(state::state_layout_for_root(quiet_home).telemetry_file));
}

TEST_F(DaemonProgram, OneDaemonPerStateDirectoryUntilItDies) {
    DaemonProcess first(m_home, {"--port", "0"}, m_dir.path(), "first");
    auto first_port = first.wait_until_serving();
    ASSERT_TRUE(first_port.has_value()) << first.standard_error();

    DaemonProcess second(m_home, {"--port", "0"}, m_dir.path(), "second");
    // The second daemon exits with status 1 and the lock message. It must not replace the first
    // one's record.
    EXPECT_EQ(second.wait_for_exit(), 1);
    EXPECT_EQ(second.standard_error(), k_lock_owned);
    EXPECT_EQ(daemon_record(m_home)->pid, static_cast<std::uint32_t>(first.pid()));
    EXPECT_TRUE(health_answers(*first_port));

    // A daemon that dies without its stop sequence leaves the lock file and
    // daemon.json behind; the lock itself goes with the process.
    first.send_signal(SIGKILL);
    // The helper reports death by a signal as 128 plus the signal number.
    EXPECT_EQ(first.wait_for_exit(), 128 + SIGKILL);
    EXPECT_TRUE(fs::exists(state::writer_lock_file(m_layout)));
    // The stale daemon.json and lock file left by the killed daemon do not stop a new start on the
    // same home.
    DaemonProcess third(m_home, {"--port", "0"}, m_dir.path(), "third");
    auto third_port = third.wait_until_serving();
    ASSERT_TRUE(third_port.has_value()) << third.standard_error();
    EXPECT_TRUE(health_answers(*third_port));
}

TEST_F(DaemonProgram, RefusesALockFileThatIsNotAFile) {
    // Each case names itself for the trace and prepares the lock path. The lambdas capture
    // nothing, so they convert to the plain function pointer type.
    const struct {
        const char* name;
        void (*make)(const fs::path& lock, const fs::path& elsewhere);
    } cases[] = {
        {"folder", [](const fs::path& lock, const fs::path&) { fs::create_directories(lock); }},
        {"link to a file",
         [](const fs::path& lock, const fs::path& elsewhere) {
             zorla::testing::write_file(elsewhere, "");
             fs::create_symlink(elsewhere, lock);
         }},
        {"dangling link", [](const fs::path& lock, const fs::path& elsewhere) { fs::create_symlink(elsewhere, lock); }},
    };
    // Each case gets its own home so that a leftover from one case cannot affect the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path home = m_dir / c.name;
        const auto layout = state::state_layout_for_root(home);
        fs::create_directories(home);
        // The link target lies outside the home, named after the case. For the dangling link it is
        // never created.
        c.make(state::writer_lock_file(layout), m_dir / (std::string(c.name) + ".target"));
        DaemonProcess daemon(home, {"--port", "0"}, m_dir.path(), c.name);
        EXPECT_EQ(daemon.wait_for_exit(), 1);
        // A directory, a link to a file and a dangling link are all refused with the same message,
        // and no record is published.
        EXPECT_EQ(daemon.standard_error(), "Invalid native service lock\n");
        EXPECT_FALSE(fs::exists(layout.daemon_file));
    }
}

// The host is joined to the port with ':' and parsed as a socket address literal. Names, shortened
// IPv4 forms, unbracketed IPv6 and a host that already carries a port all fail.
TEST_F(DaemonProgram, TakesOnlySocketAddressLiterals) {
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--host", "localhost", "--port", "0"}, "parse daemon address localhost:0: invalid socket address syntax\n"},
        {{"--host", "::1", "--port", "0"}, "parse daemon address ::1:0: invalid socket address syntax\n"},
        {{"--host", "127.1", "--port", "7"}, "parse daemon address 127.1:7: invalid socket address syntax\n"},
        {{"--host", "[::1]:80", "--port", "0"}, "parse daemon address [::1]:80:0: invalid socket address syntax\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        DaemonProcess daemon(m_home, c.args, m_dir.path());
        EXPECT_EQ(daemon.wait_for_exit(), 1);
        EXPECT_EQ(daemon.standard_error(), c.error);
        EXPECT_FALSE(fs::exists(m_layout.daemon_file));
        // A rejected address leaves the writer lock free for the next daemon.
        EXPECT_TRUE(writer_lock_is_free(m_home));
    }
}

TEST_F(DaemonProgram, BindsTheBracketedIpv6Loopback) {
    // A throwaway socket is bound to ::1 on port 0 to find out whether this machine has an IPv6
    // loopback at all.
    const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    const bool available = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
    if (probe >= 0) ::close(probe);
    // Skipped rather than failed where IPv6 loopback cannot be bound.
    if (!available) GTEST_SKIP() << "no IPv6 loopback here";

    DaemonProcess daemon(m_home, {"--host", "[::1]", "--port", "0"}, m_dir.path());
    auto port = daemon.wait_until_serving();
    ASSERT_TRUE(port.has_value()) << daemon.standard_error();
    auto record = daemon_record(m_home);
    // The bracketed host is kept as given, both in the record's host and inside its url.
    EXPECT_EQ(record->host, "[::1]");
    EXPECT_EQ(record->url, "http://[::1]:" + std::to_string(*port));
    EXPECT_TRUE(health_answers(*port, "::1"));
}

TEST_F(DaemonProgram, APortInUseFailsTheStartAndFreesTheLock) {
    // The listener holds a loopback port for the test's lifetime, so the daemon's bind to it must
    // fail.
    zorla::testing::LoopbackListener taken;
    ASSERT_NE(taken.port(), 0);
    const std::string port = std::to_string(taken.port());

    DaemonProcess daemon(m_home, {"--port", port}, m_dir.path());
    EXPECT_EQ(daemon.wait_for_exit(), 1);
    // Error 98 is the Linux errno for an address already in use. The daemon reports it with the
    // address it tried.
    EXPECT_EQ(daemon.standard_error(), "bind 127.0.0.1:" + port + ": Address already in use (os error 98)\n");
    // A failed bind publishes no record and leaves the lock free.
    EXPECT_FALSE(fs::exists(m_layout.daemon_file));
    EXPECT_TRUE(writer_lock_is_free(m_home));
}

TEST_F(DaemonProgram, PostStopAnswersThenEndsTheServiceCleanly) {
    DaemonProcess daemon(m_home, {"--port", "0"}, m_dir.path());
    auto port = daemon.wait_until_serving();
    ASSERT_TRUE(port.has_value()) << daemon.standard_error();

    // The reply to /stop arrives in full before the process exits.
    EXPECT_EQ(http_exchange(*port, "POST /stop HTTP/1.1\r\nContent-Length: 0\r\n\r\n").received, k_stopping_answer);
    EXPECT_EQ(daemon.wait_for_exit(), 0);
    EXPECT_FALSE(fs::exists(m_layout.daemon_file));
    EXPECT_TRUE(writer_lock_is_free(m_home));
    EXPECT_EQ(daemon.standard_error(), "");
    // A clean stop prints nothing on either stream.
    EXPECT_EQ(daemon.standard_output(), "");
}

TEST_F(DaemonProgram, ARestartBindsTheSamePortAtOnceButNeverSharesIt) {
    // Held through a unique_ptr so that the first process can be destroyed before the restart.
    auto first = std::make_unique<DaemonProcess>(m_home, std::vector<std::string>{"--port", "0"}, m_dir.path(), "first");
    auto port = first->wait_until_serving();
    ASSERT_TRUE(port.has_value()) << first->standard_error();
    ASSERT_TRUE(health_answers(*port));
    // A client that keeps its connection open over the restart (a browser's
    // idle connection): the daemon's end is closed when it exits and lingers
    // on the port (FIN_WAIT2, then TIME_WAIT) after the process is gone.
    zorla::testing::SilentConnection idle(*port);
    // The idle connection stays open over the restart. The first daemon's end of it lingers on the
    // port after exit.
    ASSERT_TRUE(idle.connected());
    EXPECT_EQ(http_exchange(*port, "POST /stop HTTP/1.1\r\nContent-Length: 0\r\n\r\n").received, k_stopping_answer);
    ASSERT_EQ(first->wait_for_exit(), 0);
    // Destroys the first process's handle before the restart.
    first.reset();

    const std::string same = std::to_string(*port);
    DaemonProcess restarted(m_home, {"--port", same}, m_dir.path(), "restarted");
    // The restart must bind the very same port within five seconds despite that lingering
    // connection.
    ASSERT_EQ(restarted.wait_until_serving(5s), port) << restarted.standard_error();
    EXPECT_TRUE(health_answers(*port));

    // A second daemon (of another state directory) on the port in use.
    zorla::testing::TempDir other;
    // A daemon of another home does not contend for the lock. Its failure is the bind itself.
    DaemonProcess second(other / "home", {"--port", same}, other.path(), "second");
    EXPECT_EQ(second.wait_for_exit(), 1);
    EXPECT_EQ(second.standard_error(), "bind 127.0.0.1:" + same + ": Address already in use (os error 98)\n");
    // The failed second start leaves the running daemon answering.
    EXPECT_TRUE(health_answers(*port));
}

/// The daemon's descriptors that it made itself (sockets, the lock file,
/// the runtime's event descriptors) with whether each is close-on-exec.
std::vector<std::pair<std::string, bool>> own_descriptors(pid_t pid, const fs::path& lock_file) {
    // Pairs of link target and close-on-exec flag for each kept descriptor.
    std::vector<std::pair<std::string, bool>> found;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    // With an error_code, an unreadable fd directory yields no entries instead of throwing.
    for (const auto& entry : fs::directory_iterator(fds, error)) {
        std::error_code unreadable;
        const std::string target = fs::read_symlink(entry.path(), unreadable).string();
        // A descriptor closed between listing and reading its link is skipped.
        if (unreadable) continue;
        // Keeps sockets ("socket:[inode]"), anonymous inodes such as event descriptors, and the
        // lock file. The lock file must be given canonical, since /proc shows resolved paths.
        if (!target.starts_with("socket:") && !target.starts_with("anon_inode:") && target != lock_file.string()) {
            continue;
        }
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string());
        std::string key;
        std::string value;
        // fdinfo lists key and value pairs. The scan stops once the "flags:" key is read, leaving
        // its value in value.
        while (info >> key >> value) {
            if (key == "flags:") break;
        }
        // The flags value is printed in octal, hence base 8 before testing the O_CLOEXEC bit.
        found.emplace_back(target, (std::stoul(value, nullptr, 8) & O_CLOEXEC) != 0);
    }
    return found;
}

TEST_F(DaemonProgram, EveryDescriptorItOpensIsCloseOnExec) {
    DaemonProcess daemon(m_home, {"--port", "0"}, m_dir.path());
    auto port = daemon.wait_until_serving();
    ASSERT_TRUE(port.has_value()) << daemon.standard_error();
    // An accepted connection makes the daemon open a second socket beside its listening one.
    zorla::testing::SilentConnection connection(*port);
    ASSERT_TRUE(connection.connected());

    // Wait until the connection has been accepted: two sockets.
    const auto lock_file = fs::canonical(state::writer_lock_file(m_layout));
    std::vector<std::pair<std::string, bool>> descriptors;
    // The accept happens in the daemon's own time, so the descriptor list is polled until two
    // sockets show up.
    zorla::testing::eventually([&] {
        descriptors = own_descriptors(daemon.pid(), lock_file);
        std::size_t sockets = 0;
        for (const auto& [target, cloexec] : descriptors) sockets += target.starts_with("socket:") ? 1 : 0;
        return sockets >= 2;
    });
    std::set<std::string> kinds;
    for (const auto& [target, cloexec] : descriptors) {
        EXPECT_TRUE(cloexec) << target;
        // Socket targets differ by inode, so they are collapsed into one "socket" kind. Other
        // targets are kept by name.
        kinds.insert(target.starts_with("socket:") ? "socket" : target);
    }
    EXPECT_TRUE(kinds.contains("socket"));
    EXPECT_TRUE(kinds.contains(lock_file.string()));
}

TEST_F(DaemonProgram, AFailedAcceptIsReportedAndAcceptingGoesOn) {
    // The descriptors are counted once the remote step at start has ended
    // (the next one is a minute away): its last line is the update check's
    // failure (the test's API base is disabled), written last to the OTLP
    // log. Without events nothing after it writes a file or a line; the
    // reads after it that find no descriptor fail quietly. (With update
    // checks turned off there is no last line to wait for, and a settings
    // file that cannot be opened then reads as the default, on.)
    zorla::testing::write_file(m_layout.root / "settings.json", R"({"autoCheckUpdates":true})");
    // The settings file turns update checks on, so the start's remote step ends with a failure
    // line in the OTLP log.
    DaemonProcess daemon(m_home, {"--port", "0", "--telemetry-policy", "off"}, m_dir.path());
    auto port = daemon.wait_until_serving();
    ASSERT_TRUE(port.has_value()) << daemon.standard_error();
    // Polls up to 30s for that line. Counting descriptors before then could race with the remote
    // step.
    ASSERT_TRUE(zorla::testing::eventually(
        [&] {
            return fs::exists(m_layout.daemon_otlp_log) &&
                   zorla::testing::read_file(m_layout.daemon_otlp_log).find("version check failed") !=
                       std::string::npos;
        },
        30s))
        << daemon.standard_error();

    // Lower the daemon's descriptor limit to its lowest free descriptor, so
    // that the next accept fails with "too many open files".
    std::set<int> used;
    // Collects every descriptor number the daemon has open right now.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(daemon.pid()) + "/fd")) {
        used.insert(std::stoi(entry.path().filename().string()));
    }
    int lowest_free = 0;
    while (used.contains(lowest_free)) ++lowest_free;
    rlimit previous{};
    rlimit lowered{};
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &previous), 0);
    lowered = previous;
    // Only the soft limit is lowered, the hard limit is kept. With a limit of 5 and 0–4 in use, no
    // new descriptor fits, so the next accept fails with EMFILE.
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);

    std::string answer;
    // The client blocks until it is served. It runs on its own thread so the test can restore the
    // limit meanwhile.
    std::thread client([&] { answer = http_exchange(*port, "GET /health HTTP/1.1\r\n\r\n").received; });
    const std::string line = "accept local Zorla API connection: Too many open files (os error 24)\n";
    // Waits for two copies of the line, showing that the accept was tried again after failing
    // rather than given up.
    const bool reported = daemon.wait_for_error_bytes(2 * line.size());
    // The old limit is restored before joining, so the waiting connection can be accepted and
    // answered.
    EXPECT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &previous, nullptr), 0);
    client.join();
    ASSERT_TRUE(reported) << daemon.standard_error();

    // The waiting connection is served once descriptors are available again.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    const std::string errors = daemon.standard_error();
    // Standard error must consist only of whole copies of the accept line, however many retries
    // there were.
    ASSERT_EQ(errors.size() % line.size(), 0u) << errors;
    for (std::size_t at = 0; at < errors.size(); at += line.size()) EXPECT_EQ(errors.substr(at, line.size()), line);
    EXPECT_TRUE(health_answers(*port));
}

/// The parts of an answer: status code and body.
std::pair<int, std::string> status_and_body(const std::string& received) {
    const auto end = received.find("\r\n\r\n");
    // Anything without a full header end, or shorter than a status line, gives status 0 with the
    // whole text as body.
    if (received.size() < 12 || end == std::string::npos) return {0, received};
    // In "HTTP/1.1 200 OK" the three status digits start at offset 9.
    return {std::stoi(received.substr(9, 3)), received.substr(end + 4)};
}

TEST_F(DaemonProgram, StatusAndRunsFollowRunFilesThatAnotherProgramChanges) {
    auto fixture = zorla::testing::make_ownership_fixture(m_home);
    ASSERT_TRUE(fixture.ok()) << fixture.error().to_string();
    // The fixture's state directory is separate from the daemon's home. Run and queue files are
    // written there.
    const state::StateLayout dataset = state::state_layout_for_root(fixture->state_dir);
    DaemonProcess daemon(m_home, {"--port", "0"}, m_dir.path(), "daemon",
                         {{"VARNHOLT_USER_CONFIG_PATH", fixture->user_config_path.string()}});
    auto port = daemon.wait_until_serving();
    ASSERT_TRUE(port.has_value()) << daemon.standard_error();
    auto record = daemon_record(m_home);
    ASSERT_TRUE(record.has_value());
    // The same pid:started_at form as the in-process instance id. Runs carrying it belong to this
    // daemon.
    const std::string instance = std::to_string(record->pid) + ":" + record->started_at;

    // Runs of this daemon count as active while queued or running.
    const auto run_text = [&instance](const std::string& id, const std::string& status, const std::string& agent) {
        // createdAt is built from the id minus its first letter, for example "r1" gives
        // "unix-ms:1". Status and agent fill in the rest.
        return R"({"id":")" + id + R"(","status":")" + status + R"(","prompt":"p","agentId":")" + agent +
               R"(","command":["x"],"logPath":"l","createdAt":"unix-ms:)" + id.substr(1) +
               R"(","daemonInstanceId":")" + instance + R"("})";
    };
    zorla::testing::write_file(dataset.runs_dir / "r1.json", run_text("r1", "running", "ada"));
    zorla::testing::write_file(dataset.runs_dir / "r2.json", run_text("r2", "running", "bob"));
    zorla::testing::write_file(dataset.runs_dir / "r3.json", run_text("r3", "completed", "cy"));
    zorla::testing::write_file(dataset.queue_dir / "q1.json", R"({"id":"q1","status":"queued"})");

    // Each request carries the fixture's generation as x-zorla-context.
    const auto get = [&](const std::string& path) {
        return status_and_body(
            http_exchange(*port, "GET " + path + " HTTP/1.1\r\nx-zorla-context: " + fixture->generation + "\r\n\r\n")
                .received);
    };
    const auto counters = [](const std::string& body) {
        // Reads the four counters in a fixed order: queueDepth, activeRuns, runningSessions,
        // workingAgents.
        const auto status = json::Value::parse(body);
        return std::vector<std::uint64_t>{status.at("queueDepth"), status.at("activeRuns"),
                                          status.at("runningSessions"), status.at("workingAgents")};
    };
    auto status = get("/status");
    ASSERT_EQ(status.first, 200) << status.second;
    EXPECT_EQ(counters(status.second), (std::vector<std::uint64_t>{1, 2, 2, 2}));

    // Once every file is old enough for its version alone to be trusted,
    // another program edits r1 in place (same size, times put back), removes
    // r2, adds r4 and edits the queue item.
    for (const fs::path& path : {dataset.runs_dir / "r1.json", dataset.runs_dir / "r2.json",
                                 dataset.runs_dir / "r3.json", dataset.queue_dir / "q1.json"}) {
        // Every file must exist and have a version before waiting on it.
        ASSERT_TRUE(state::file_version(path).has_value()) << path;
        ASSERT_TRUE(testing::eventually([&path] {
            const auto version = state::file_version(path);
            // Waits until each file's version counts as settled against the wall clock, so that a
            // cache could trust the version alone.
            return version && state::version_is_settled(*version, state::wall_clock_ns());
        })) << path;
    }
    // Asked again once versions are settled, with nothing changed yet, so the answer is unchanged.
    EXPECT_EQ(counters(get("/status").second), (std::vector<std::uint64_t>{1, 2, 2, 2}));

    const fs::path r1 = dataset.runs_dir / "r1.json";
    struct stat before {};
    ASSERT_EQ(::stat(r1.c_str(), &before), 0);
    const std::string edited = run_text("r1", "stopped", "ada");
    // "running" and "stopped" have the same length, so the edited text keeps the file's size.
    ASSERT_EQ(edited.size(), static_cast<std::size_t>(before.st_size));
    {
        std::ofstream out(r1, std::ios::binary | std::ios::trunc);
        out << edited;
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    // Puts back the access and modification times, so that size and modification time alone would
    // not reveal the edit.
    ASSERT_EQ(::utimensat(AT_FDCWD, r1.c_str(), times, 0), 0);
    fs::remove(dataset.runs_dir / "r2.json");
    zorla::testing::write_file(dataset.runs_dir / "r4.json", run_text("r4", "queued", "dee"));
    zorla::testing::write_file(dataset.queue_dir / "q1.json", R"({"id":"q1","status":"running"})");
    // Besides the queue edit, a second queue item is added.
    zorla::testing::write_file(dataset.queue_dir / "q2.json", R"({"id":"q2","status":"queued"})");

    // The answers are what reading every file afresh gives.
    status = get("/status");
    ASSERT_EQ(status.first, 200) << status.second;
    EXPECT_EQ(counters(status.second), (std::vector<std::uint64_t>{2, 2, 1, 1}));
    const auto listed = get("/runs");
    ASSERT_EQ(listed.first, 200) << listed.second;
    // Reads the run records straight from the files for this instance. /runs must return exactly
    // that list as compact JSON.
    auto fresh = runs::read_run_records(dataset, instance, true);
    ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();
    EXPECT_EQ(listed.second, json::to_compact(records::RunsResponse{true, *fresh}));
    ASSERT_EQ(fresh->size(), 3u);
    // After the edit, r1 is listed third and must show the new status.
    EXPECT_EQ(fresh->at(2).id, "r1");
    EXPECT_EQ(fresh->at(2).status, "stopped");
}

}  // namespace
}  // namespace zorla::daemon
