#include "daemon/runs/run_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "daemon/runs/runs.hpp"
#include "daemon/real_daemon.hpp"
#include "support/service_fixture.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "platform/process.hpp"
#include "records/native_work_intent.hpp"
#include "records/telemetry_event.hpp"
#include "state/records.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/ownership_fixture.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/service_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zorla::daemon::runs {
namespace {

namespace fs = std::filesystem;
using zorla::testing::eventually;
using namespace std::chrono_literals;
using zorla::testing::read_file;
using zorla::testing::ScopedEnv;
using zorla::testing::TempDir;
using zorla::testing::write_file;

/// The dataset's events, without the "api.sync" of a real daemon's remote
/// step, which runs at start and whenever it likes.
std::vector<records::TelemetryEvent> run_events(const state::StateLayout& layout) {
    std::vector<records::TelemetryEvent> events = state::read_telemetry_events(layout, 1000);
    std::erase_if(events, [](const records::TelemetryEvent& event) { return event.event == "api.sync"; });
    return events;
}

std::vector<std::string> event_names(const state::StateLayout& layout) {
    std::vector<std::string> names;
    for (const auto& event : run_events(layout)) names.push_back(event.event);
    return names;
}

/// The dataset's event names once they are `expected`, or as they stand
/// when they never get there. A real daemon records a run's last events
/// after it stores the ended run, so a client that has seen the run end
/// may look before they are written.
std::vector<std::string> settled_event_names(const state::StateLayout& layout,
                                             const std::vector<std::string>& expected) {
    std::vector<std::string> names;
    eventually([&] {
        names = event_names(layout);
        return names == expected;
    });
    return names;
}

/// The router and the run task in this process, on a scheduler and a pool
/// of the test's own that run only when the test says so.
class RunTaskTest : public testing::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        m_ownership = resolved();
        m_context->executors = TaskExecutors{m_io.get_executor(), m_pool.get_executor()};
    }

    /// Runs every task until none is left.
    void run_tasks() {
        m_io.restart();
        m_io.run();
    }

    /// POST /runs; the started run's id.
    std::string start(const std::string& body = R"({"prompt":"p","agentId":"agent-1"})") {
        const std::string started = answer(current("POST", "/runs", body));
        EXPECT_TRUE(started.starts_with("202 ")) << started;
        if (!started.starts_with("202 ")) return {};
        return json::Value::parse(started.substr(4)).at("id").get<std::string>();
    }

    records::RunRecord stored(const std::string& id) {
        auto run = read_run_record_by_id(m_ownership.layout, id);
        EXPECT_TRUE(run.ok() && run->has_value()) << id;
        return run.ok() && run->has_value() ? **run : records::RunRecord{};
    }

    // Whatever the launch is, it finds neither the daemon program nor a
    // harness here, so the run cannot really start.
    TempDir m_empty;
    ScopedEnv m_path{"PATH", m_empty.path().string()};
    ScopedEnv m_daemon{"VARNHOLT_ZORLA_DAEMON", std::nullopt};
    ScopedEnv m_harness{"VARNHOLT_ZORLA_VARNHOLT_BIN", (m_empty / "no-harness").string()};
    asio::io_context m_io;
    asio::thread_pool m_pool{2};
    state::OwnershipContext m_ownership;
};

TEST_F(RunTaskTest, TheAnswerSaysRunningWhileTheFileSaysQueued) {
    const std::string started = answer(current("POST", "/runs", R"({"prompt":"p","harness":"Codex"})"));
    ASSERT_TRUE(started.starts_with(R"(202 {"id":"unix-ms-)")) << started;
    EXPECT_NE(started.find(R"(","status":"running","prompt":"p","workspace":null,"agentId":null,"harness":"codex",)"
                           R"("command":["codex","exec")"),
              std::string::npos)
        << started;
    EXPECT_TRUE(started.ends_with(R"(,"daemonInstanceId":")" + std::string(testing::k_instance_id) + R"("})"))
        << started;
    const std::string id = json::Value::parse(started.substr(4)).at("id").get<std::string>();
    EXPECT_EQ(stored(id).status, "queued");
    EXPECT_EQ(stored(id).log_path, (m_ownership.layout.runs_dir / (id + ".log")).string());
    // The request's own slot is gone with its answer; the run keeps one.
    EXPECT_EQ(active_work(), 1u);
    EXPECT_EQ(event_names(m_ownership.layout), std::vector<std::string>{"queue.started"});

    run_tasks();
    const records::RunRecord done = stored(id);
    EXPECT_NE(done.status, "queued");
    EXPECT_NE(done.status, "running");
    EXPECT_TRUE(done.started_at && done.completed_at);
    EXPECT_EQ(active_work(), 0u);
}

TEST_F(RunTaskTest, AStopBeforeTheTaskStartsInterruptsTheRun) {
    const std::string id = start();
    state::request_native_stop(m_context->native_drain);
    run_tasks();
    const records::RunRecord run = stored(id);
    EXPECT_EQ(run.status, "interrupted");
    EXPECT_TRUE(run.completed_at.has_value());
    EXPECT_FALSE(run.started_at.has_value());
    EXPECT_FALSE(run.exit_code.has_value());
    EXPECT_FALSE(fs::exists(run.log_path));
    EXPECT_FALSE(fs::exists(m_ownership.layout.server_log));
    EXPECT_EQ(event_names(m_ownership.layout), std::vector<std::string>{"queue.started"});
    EXPECT_EQ(active_work(), 0u);
}

TEST_F(RunTaskTest, AChangedContextInterruptsTheRunToo) {
    const std::string id = start();
    // The owner selects another dataset before the task looks.
    zorla::testing::OwnershipFixtureOptions options;
    options.token = m_owner.token;
    options.user_config_path = m_owner.user_config_path;
    ASSERT_TRUE(zorla::testing::make_ownership_fixture(m_dir.path(), options).ok());
    run_tasks();
    EXPECT_EQ(stored(id).status, "interrupted");
    EXPECT_FALSE(stored(id).started_at.has_value());
    EXPECT_EQ(active_work(), 0u);
}

TEST_F(RunTaskTest, EventsFollowThePolicyTakenAtAdmission) {
    m_context->config.telemetry_policy = "off";
    const std::string id = start();
    m_context->config.telemetry_policy = "local-buffered";
    run_tasks();
    EXPECT_TRUE(stored(id).completed_at.has_value());
    EXPECT_FALSE(fs::exists(m_ownership.layout.telemetry_file));
    // The daemon log is written whatever the policy.
    const std::string log = read_file(m_ownership.layout.server_log);
    EXPECT_NE(log.find(" run " + id + " started\n"), std::string::npos) << log;
    EXPECT_EQ(active_work(), 0u);
}

TEST_F(RunTaskTest, ALaunchErrorIsAppendedToTheRunsLog) {
    const std::string id = start();
    // What the harness would have printed before the launch failed.
    write_file(m_ownership.layout.runs_dir / (id + ".log"), "earlier output");
    run_tasks();
    const records::RunRecord run = stored(id);
    // The launch cannot get going here (no daemon program to supervise the
    // job, and a log that already exists): its message follows the output.
    const std::string log = read_file(run.log_path);
    ASSERT_TRUE(log.starts_with("earlier output\n")) << log;
    const std::string message = log.substr(15);
    EXPECT_TRUE(message.size() > 1 && message.find('\n') == message.size() - 1) << log;
    EXPECT_EQ(run.status, "failed");
    EXPECT_FALSE(run.exit_code.has_value());
    EXPECT_TRUE(run.started_at && run.completed_at);
    EXPECT_EQ(event_names(m_ownership.layout),
              (std::vector<std::string>{"queue.started", "active_work.started", "queue.failed", "error"}));
    const auto events = state::read_telemetry_events(m_ownership.layout, 1000);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(json::to_compact(*events[1].metadata), R"({"agentId":"agent-1","id":")" + id + R"(","workspace":null})");
    EXPECT_EQ(json::to_compact(*events[2].metadata),
              R"({"agentId":"agent-1","exitCode":null,"id":")" + id + R"(","status":"failed"})");
    EXPECT_EQ(json::to_compact(*events[3].metadata),
              R"({"exitCode":null,"runId":")" + id + R"(","source":"zorla-daemon"})");
    const std::string server_log = read_file(m_ownership.layout.server_log);
    EXPECT_NE(server_log.find(" run " + id + " started\nunix-ms:"), std::string::npos) << server_log;
    EXPECT_TRUE(server_log.ends_with(" run " + id + " failed\n")) << server_log;
    // GET /runs/<id>/logs shows the message.
    EXPECT_EQ(answer(current("GET", "/runs/" + id + "/logs")),
              R"(200 {"success":true,"path":")" + run.log_path + R"(","content":)" + json::to_text(json::Value(log)) +
                  "}");
    EXPECT_EQ(active_work(), 0u);
}

TEST_F(RunTaskTest, WritesThatFailAreLoggedAndTheRunStillEnds) {
    const std::string id = start();
    // Folders in the places of the run's record and of its log: the record
    // cannot be replaced, the log neither created nor appended to.
    const fs::path record = m_ownership.layout.runs_dir / (id + ".json");
    const fs::path run_log = m_ownership.layout.runs_dir / (id + ".log");
    fs::remove(record);
    write_file(record / "inside", "x");
    write_file(run_log / "inside", "x");
    run_tasks();

    const std::string log = read_file(m_ownership.layout.server_log);
    const std::string not_replaced = " run " + id + " record write failed: replace " + record.string() + ": " +
                                     Error::os(EISDIR).cause_text() + "\n";
    std::size_t record_failures = 0;
    for (auto at = log.find(not_replaced); at != std::string::npos; at = log.find(not_replaced, at + 1)) {
        ++record_failures;
    }
    // Stored "running", then stored with its end.
    EXPECT_EQ(record_failures, 2u) << log;
    EXPECT_NE(log.find(" run " + id + " log write failed: open " + run_log.string() + ": " +
                       Error::os(EISDIR).cause_text() + "\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(log.ends_with(" run " + id + " failed\n")) << log;
    EXPECT_EQ(event_names(m_ownership.layout),
              (std::vector<std::string>{"queue.started", "active_work.started", "queue.failed", "error"}));
    EXPECT_EQ(active_work(), 0u);
}

TEST_F(RunTaskTest, EveryRunGivesItsSlotBack) {
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(start());
    EXPECT_EQ(active_work(), 5u);
    run_tasks();
    EXPECT_EQ(active_work(), 0u);
    for (const auto& id : ids) EXPECT_TRUE(stored(id).completed_at.has_value()) << id;
}

// ---- the real program ---------------------------------------------------------------

using zorla::testing::HttpAnswer;
using zorla::testing::RealDaemon;

TEST_F(RealDaemon, RunsLeftByOtherDaemonsAreReconciled) {
    sign_in();
    const fs::path runs = m_dataset.runs_dir;
    const std::string common = R"("prompt":"p","command":[],"logPath":"l",)";
    write_file(runs / "old.json", R"({"id":"old","status":"running",)" + common +
                                      R"("createdAt":"unix-ms:2","daemonInstanceId":"1:unix-ms:1"})");
    write_file(runs / "legacy.json", R"({"id":"legacy","status":"queued",)" + common + R"("createdAt":"unix-ms:1"})");
    start();
    const json::Value listed = json::Value::parse(send("GET", "/runs").body);
    ASSERT_EQ(listed.at("runs").size(), 2u) << listed;
    EXPECT_EQ(listed["runs"][0]["status"], "interrupted");
    EXPECT_EQ(listed["runs"][0]["recoveryStatus"], "previous-daemon");
    EXPECT_EQ(listed["runs"][1]["status"], "unknown");
    EXPECT_EQ(listed["runs"][1]["recoveryStatus"], "legacy-execution-unverified");
    // The files are left as they were.
    EXPECT_NE(read_file(runs / "old.json").find(R"("status":"running")"), std::string::npos);

    const HttpAnswer missing = send("GET", "/runs/nothing-here");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "null");
    EXPECT_EQ(send("GET", "/runs/nothing-here/logs").status, 404);
}

TEST_F(RealDaemon, TelemetryOffKeepsEventsOutButTheLogGrows) {
    start({"--telemetry-policy", "off"});
    EXPECT_EQ(send("POST", "/telemetry", R"({"event":"ui.opened"})").body,
              R"({"success":true,"message":"telemetry queued"})");
    EXPECT_EQ(send("POST", "/queue", R"({"prompt":"p"})").status, 201);
    const json::Value run = run_to_end("exit:0");
    ASSERT_TRUE(run.is_object());
    EXPECT_FALSE(fs::exists(m_dataset.telemetry_file));
    const std::string log = read_file(m_dataset.server_log);
    EXPECT_NE(log.find(" run " + run.at("id").get<std::string>() + " started\n"), std::string::npos) << log;
}

TEST_F(RealDaemon, AHarnessThatSucceedsCompletesTheRun) {
    start();
    const json::Value run = run_to_end("exit:0 say-hello");
    ASSERT_TRUE(run.is_object());
    const std::string log = run_log(run);
    EXPECT_EQ(run.at("status"), "completed") << run;
    EXPECT_EQ(run.at("exitCode"), 0) << run;
    EXPECT_NE(log.find("fake-harness arguments:\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[--prompt]\n[exit:0 say-hello]\n"), std::string::npos) << log;
    EXPECT_NE(log.find("fake-harness done\n"), std::string::npos) << log;
    const std::vector<std::string> expected{"queue.started", "active_work.started", "queue.completed"};
    EXPECT_EQ(settled_event_names(m_dataset, expected), expected);
}

TEST_F(RealDaemon, LogRecordsReachTheCollectorAndTheLocalOtlpLog) {
    zorla::testing::FakeHttpServer collector([](const zorla::testing::SeenRequest&) {
        return zorla::testing::answer(200, "{}", "Content-Type: application/json\r\n");
    });
    start({}, {{"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", collector.origin() + "/v1/logs"}});
    const json::Value run = run_to_end("exit:0");
    ASSERT_TRUE(run.is_object());
    const std::string started = "run " + run.at("id").get<std::string>() + " started";

    // The daemon posts OTLP/HTTP JSON to the endpoint as it stands.
    std::vector<zorla::testing::SeenRequest> posts;
    const auto carries_start = [&] {
        posts = collector.requests_to("/v1/logs");
        return std::any_of(posts.begin(), posts.end(),
                           [&](const auto& post) { return post.body.find(started) != std::string::npos; });
    };
    ASSERT_TRUE(eventually(carries_start, 30s)) << posts.size() << " posts";
    const zorla::testing::SeenRequest& post = posts.front();
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.header("content-type"), "application/json");
    const json::Value document = json::Value::parse(post.body);
    const json::Value& resource = document.at("resourceLogs").at(0);
    EXPECT_EQ(resource.at("scopeLogs").at(0).at("scope").at("name"), "varnholt.zorla.daemon");

    // And every record is also one compact object per line of the dataset's
    // own OTLP log.
    const std::string local = read_file(m_dataset.daemon_otlp_log);
    ASSERT_FALSE(local.empty());
    ASSERT_EQ(local.back(), '\n');
    std::size_t start_lines = 0;
    for (std::size_t at = 0; at < local.size();) {
        const std::size_t end = local.find('\n', at);
        const std::string line = local.substr(at, end - at);
        auto parsed = json::read_document<json::Value>(line);
        ASSERT_TRUE(parsed.ok()) << line;
        EXPECT_TRUE(parsed->is_object()) << line;
        EXPECT_EQ(json::to_text(*parsed, json::Style::compact), line);
        if (line.find(started) != std::string::npos) ++start_lines;
        at = end + 1;
    }
    EXPECT_EQ(start_lines, 1u) << local;
}

TEST_F(RealDaemon, AHarnessThatFailsFailsTheRunWithItsExitCode) {
    start();
    const json::Value run = run_to_end("exit:3");
    ASSERT_TRUE(run.is_object());
    const std::string log = run_log(run);
    EXPECT_EQ(run.at("status"), "failed") << run;
    EXPECT_EQ(run.at("exitCode"), 3) << run;
    EXPECT_NE(log.find("fake-harness done\n"), std::string::npos) << log;
    // The log line comes before the events: once they are in, so is it.
    const std::vector<std::string> expected{"queue.started", "active_work.started", "queue.failed", "error"};
    EXPECT_EQ(settled_event_names(m_dataset, expected), expected);
    const auto events = run_events(m_dataset);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3].metadata->at("exitCode"), 3);
    const std::string server_log = read_file(m_dataset.server_log);
    EXPECT_TRUE(server_log.ends_with(" run " + run.at("id").get<std::string>() + " failed\n")) << server_log;
}

TEST_F(RealDaemon, TheDaemonsSecretsNeverReachAHarness) {
    start({}, {{"VARNHOLT_ZORLA_API_AUTH_TOKEN", "token-4f1d"}, {"VARNHOLT_ZORLA_COMPANY_SECRET", "secret-8e2c"}});
    const json::Value run = run_to_end("env:VARNHOLT_ZORLA_API_AUTH_TOKEN env:VARNHOLT_ZORLA_COMPANY_SECRET");
    ASSERT_TRUE(run.is_object());
    EXPECT_EQ(run.at("status"), "completed") << run;
    const std::string log = run_log(run);
    EXPECT_NE(log.find("VARNHOLT_ZORLA_API_AUTH_TOKEN unset\nVARNHOLT_ZORLA_COMPANY_SECRET unset\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("token-4f1d"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret-8e2c"), std::string::npos) << log;
}

// ---- runs that outlive their daemon ---------------------------------------------------

/// The process running the daemon program with the command line `arguments`
/// starts with (after the program path), if any; processes that end while
/// /proc is read are skipped.
std::optional<std::uint32_t> daemon_program_process(const std::vector<std::string>& arguments) {
    const std::string program = fs::canonical(zorla::testing::program_path("varnholt-zorla-daemon")).string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
        if (error || exe.string() != program) continue;
        const std::string raw = read_file(entry.path() / "cmdline");
        std::vector<std::string> found;
        for (std::size_t start = 0; start < raw.size();) {
            const std::size_t end = raw.find('\0', start);
            found.push_back(raw.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        if (found.size() > arguments.size() && std::equal(arguments.begin(), arguments.end(), found.begin() + 1)) {
            return static_cast<std::uint32_t>(std::stoul(name));
        }
    }
    return std::nullopt;
}

std::uint32_t read_pid(const fs::path& file) {
    const std::string text = read_file(file);
    return text.empty() ? 0u : static_cast<std::uint32_t>(std::stoul(text));
}

TEST_F(RealDaemon, ADaemonKilledDuringARunIsSettledByTheNextOne) {
    start();
    const fs::path started = m_dir / "started";
    const fs::path grandchild = m_dir / "grandchild";
    const std::string id = post_run("grandchild:" + grandchild.string() + " started:" + started.string() + " sleep:120");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(eventually([&] { return fs::exists(started) && read_pid(grandchild) != 0; }));

    // The intent names the job and, once attached, the launcher's group.
    const state::StateLayout service = state::state_layout_for_root(m_home);
    const fs::path intent_path = state::native_work_intents_dir(service) / (id + ".json");
    auto intent = records::deserialize_native_work_intent(read_file(intent_path));
    ASSERT_TRUE(intent.ok()) << read_file(intent_path);
    ASSERT_TRUE(intent->group.has_value() && intent->job_name.has_value());
    const std::uint32_t group = *intent->group;
    const std::uint32_t orphan = read_pid(grandchild);

    // While the harness runs, its supervisor and launcher are the daemon's
    // own program in its two ownership modes.
    const auto supervisor = daemon_program_process({"--ownership-job", *intent->job_name});
    EXPECT_TRUE(supervisor.has_value());
    const std::string launcher = read_file(fs::path("/proc") / std::to_string(group) / "cmdline");
    EXPECT_NE(launcher.find(std::string("\0--ownership-launch\0", 20)), std::string::npos) << launcher;

    m_daemon->send_signal(SIGKILL);
    ASSERT_TRUE(m_daemon->wait_for_exit().has_value());

    // The supervisor notices its daemon is gone, empties the job (the
    // double-forked grandchild included) and leaves its receipt.
    const fs::path receipt = state::native_work_intents_dir(service) / (id + ".drained");
    EXPECT_TRUE(eventually([&] { return fs::exists(receipt); }, 20s)) << "no drain receipt";
    EXPECT_TRUE(eventually(
        [&] { return !platform::process_is_running(orphan) && !platform::process_group_has_live_members(group); },
        20s))
        << "a process of the old run survived";
    EXPECT_TRUE(eventually([&] { return !daemon_program_process({"--ownership-job", *intent->job_name}); }, 20s))
        << "the supervisor outlived its daemon";

    // The next daemon settles the intent before it admits work (the receipt
    // and the run's folder go with it), and shows the run as interrupted by
    // the earlier daemon.
    start();
    EXPECT_FALSE(fs::exists(intent_path));
    EXPECT_FALSE(fs::exists(receipt));
    auto record = state::read_daemon_record(service);
    ASSERT_TRUE(record.ok() && record->has_value());
    EXPECT_TRUE((*record)->accepting_work);
    const json::Value run = json::Value::parse(send("GET", "/runs/" + id).body);
    EXPECT_EQ(run.at("status"), "interrupted") << run;
    EXPECT_EQ(run.at("recoveryStatus"), "previous-daemon") << run;
    const json::Value next = run_to_end("exit:0");
    ASSERT_TRUE(next.is_object());
    EXPECT_EQ(next.at("status"), "completed") << next;
}

/// Stops every process of `pids` first, then kills them: none of them can
/// react to the end of another (a supervisor to its daemon's, a daemon to
/// its launcher's), as when a machine loses them all at once.
void kill_all_at_once(const std::vector<std::uint32_t>& pids) {
    for (const std::uint32_t pid : pids) ::kill(static_cast<pid_t>(pid), SIGSTOP);
    for (const std::uint32_t pid : pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

/// A started run whose harness sleeps after leaving a double-forked
/// grandchild and a child in a session of its own, once its worker is
/// attached.
struct LoopingRun {
    std::string id;
    fs::path intent_path;
    records::Record intent;
    /// Whether its job got a cgroup of its own on this machine.
    bool cgroup = false;
    std::uint32_t supervisor = 0;
    fs::path grandchild;
    fs::path escaped;
};

class OrphanedJob : public RealDaemon {
protected:
    void start_looping_run(LoopingRun& run) {
        run.grandchild = m_dir / "grandchild";
        run.escaped = m_dir / "escaped";
        run.id = post_run("grandchild:" + run.grandchild.string() + " setsid-child:" + run.escaped.string() +
                          " sleep:120");
        ASSERT_FALSE(run.id.empty());
        ASSERT_TRUE(eventually([&] { return read_pid(run.grandchild) != 0 && read_pid(run.escaped) != 0; }));
        run.intent_path = state::native_work_intents_dir(service()) / (run.id + ".json");
        auto intent = records::deserialize_native_work_intent(read_file(run.intent_path));
        ASSERT_TRUE(intent.ok() && intent->job_name && intent->group) << read_file(run.intent_path);
        run.intent = std::move(*intent);
        run.cgroup = run.intent.cgroup.has_value() && fs::is_directory(*run.intent.cgroup);
        const auto supervisor = daemon_program_process({"--ownership-job", *run.intent.job_name});
        ASSERT_TRUE(supervisor.has_value());
        run.supervisor = *supervisor;
    }

    /// Nothing of the run's job is left: what left its group too, where the
    /// job is a cgroup (the process-group fallback cannot reach it), and
    /// the cgroup folder.
    void expect_job_gone(const LoopingRun& run) {
        EXPECT_TRUE(eventually([&] { return !platform::process_is_running(read_pid(run.grandchild)); }));
        if (run.cgroup) {
            EXPECT_TRUE(eventually([&] { return !platform::process_is_running(read_pid(run.escaped)); }));
            EXPECT_FALSE(fs::exists(*run.intent.cgroup));
        }
        ::kill(static_cast<pid_t>(read_pid(run.escaped)), SIGKILL);
        EXPECT_FALSE(fs::exists(run.intent_path));
    }

    state::StateLayout service() const { return state::state_layout_for_root(m_home); }
};

TEST_F(OrphanedJob, TheDaemonEndsTheJobOfAKilledSupervisorAndKeepsAdmittingWork) {
    start();
    LoopingRun run;
    ASSERT_NO_FATAL_FAILURE(start_looping_run(run));

    ::kill(static_cast<pid_t>(run.supervisor), SIGKILL);
    const HttpAnswer found = [&] {
        HttpAnswer answer;
        eventually([&] {
            answer = send("GET", "/runs/" + run.id);
            return answer.body.find(R"("status":"running")") == std::string::npos;
        });
        return answer;
    }();
    EXPECT_NE(found.body.find(R"("status":"failed")"), std::string::npos) << found.body;
    expect_job_gone(run);
    const std::string log = read_file(service().server_log);
    EXPECT_NE(log.find(" run " + run.id + " job supervision failed: "), std::string::npos) << log;
    EXPECT_NE(log.find("; the daemon ended the job itself\n"), std::string::npos) << log;
    EXPECT_TRUE(json::Value::parse(send("GET", "/status").body).at("acceptingWork").get<bool>());
    const json::Value next = run_to_end("exit:0");
    ASSERT_TRUE(next.is_object());
    EXPECT_EQ(next.at("status"), "completed") << next;
}

TEST_F(OrphanedJob, TheNextDaemonEndsWhatAKilledDaemonSupervisorAndLauncherLeft) {
    start();
    LoopingRun run;
    ASSERT_NO_FATAL_FAILURE(start_looping_run(run));
    // The run's private agent configuration (it holds the sign-in token).
    const fs::path private_run = m_owner.app_dir / "native-runs" / run.id;
    EXPECT_TRUE(fs::exists(private_run / "config.json"));

    // Daemon, supervisor and launcher die together: nobody ends the job.
    kill_all_at_once({static_cast<std::uint32_t>(m_daemon->pid()), run.supervisor, *run.intent.group});
    ASSERT_TRUE(m_daemon->wait_for_exit().has_value());
    EXPECT_TRUE(eventually([&] { return !platform::process_is_running(run.supervisor); }));
    EXPECT_TRUE(platform::process_is_running(read_pid(run.grandchild)));
    EXPECT_TRUE(platform::process_is_running(read_pid(run.escaped)));

    // The next daemon ends what is left before it admits work, and settles
    // the intent and what the run left behind; no hand edit, no reboot.
    start();
    EXPECT_FALSE(platform::process_is_running(read_pid(run.grandchild)));
    expect_job_gone(run);
    EXPECT_FALSE(fs::exists(private_run));
    auto record = state::read_daemon_record(service());
    ASSERT_TRUE(record.ok() && record->has_value());
    EXPECT_TRUE((*record)->accepting_work);
    EXPECT_TRUE(json::Value::parse(send("GET", "/status").body).at("acceptingWork").get<bool>());
    const json::Value previous = json::Value::parse(send("GET", "/runs/" + run.id).body);
    EXPECT_EQ(previous.at("status"), "interrupted") << previous;
    const json::Value next = run_to_end("exit:0");
    ASSERT_TRUE(next.is_object());
    EXPECT_EQ(next.at("status"), "completed") << next;
}

TEST_F(RealDaemon, ADaemonKilledWhileRunsStartIsSettledByTheNextOne) {
    start();
    const state::StateLayout service = state::state_layout_for_root(m_home);
    const fs::path journal = state::native_work_intents_dir(service);
    constexpr int k_runs = 10;
    std::vector<std::thread> posts;
    for (int i = 0; i < k_runs; ++i) {
        const std::string prompt = "grandchild:" + (m_dir / ("grandchild-" + std::to_string(i))).string() + " sleep:120";
        posts.emplace_back([this, prompt] { send("POST", "/runs", R"({"prompt":")" + prompt + R"("})"); });
    }
    // Killed while the runs start: once the first intent is on disk.
    const auto has_intent = [&] {
        std::error_code error;
        for (fs::directory_iterator it(journal, error), end; !error && it != end; it.increment(error)) {
            if (it->path().extension() == ".json") return true;
        }
        return false;
    };
    ASSERT_TRUE(eventually(has_intent, 30s));
    m_daemon->send_signal(SIGKILL);
    ASSERT_TRUE(m_daemon->wait_for_exit().has_value());
    for (auto& post : posts) post.join();

    start();
    EXPECT_FALSE(has_intent()) << "an intent of the killed daemon stayed";
    auto record = state::read_daemon_record(service);
    ASSERT_TRUE(record.ok() && record->has_value());
    EXPECT_TRUE((*record)->accepting_work);
    for (int i = 0; i < k_runs; ++i) {
        const std::uint32_t pid = read_pid(m_dir / ("grandchild-" + std::to_string(i)));
        if (pid != 0) {
            EXPECT_TRUE(eventually([&] { return !platform::process_is_running(pid); })) << i;
        }
    }
    const json::Value next = run_to_end("exit:0");
    ASSERT_TRUE(next.is_object());
    EXPECT_EQ(next.at("status"), "completed") << next;
}

TEST_F(RealDaemon, AReceiptThatCannotBeWrittenLeavesTheRunAsItsHarnessEnded) {
    start();
    const fs::path started = m_dir / "started";
    const fs::path go = m_dir / "go";
    const std::string id = post_run("started:" + started.string() + " wait:" + go.string() + " exit:0");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
    // The supervisor's receipt cannot be written (as on a full disk, where
    // it leaves an empty temporary): its temporary name is taken.
    const state::StateLayout service = state::state_layout_for_root(m_home);
    const fs::path journal = state::native_work_intents_dir(service);
    write_file(journal / (id + ".drain-pending"), "");
    write_file(go, "");

    const json::Value run = [&] {
        json::Value found;
        eventually([&] {
            found = json::Value::parse(send("GET", "/runs/" + id).body);
            return found.at("status") != "running";
        });
        return found;
    }();
    EXPECT_EQ(run.at("status"), "completed") << run;
    EXPECT_EQ(run.at("exitCode"), 0) << run;
    EXPECT_FALSE(fs::exists(journal / (id + ".json")));
    EXPECT_FALSE(fs::exists(journal / (id + ".drain-pending")));
    EXPECT_NE(read_file(service.server_log).find(" run " + id + " job supervision failed: "), std::string::npos);
    EXPECT_TRUE(json::Value::parse(send("GET", "/status").body).at("acceptingWork").get<bool>());
}

TEST_F(RealDaemon, TerminationSignalsStopTheDaemonAsPostStopDoes) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(::strsignal(signal));
        start();
        const std::string tag = std::to_string(signal);
        const fs::path started = m_dir / ("started-" + tag);
        const fs::path grandchild = m_dir / ("grandchild-" + tag);
        const std::string id =
            post_run("grandchild:" + grandchild.string() + " started:" + started.string() + " sleep:120");
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(eventually([&] { return fs::exists(started) && read_pid(grandchild) != 0; }));

        m_daemon->send_signal(signal);
        EXPECT_EQ(m_daemon->wait_for_exit(), 0);
        EXPECT_EQ(m_daemon->standard_error(), "");
        const state::StateLayout service = state::state_layout_for_root(m_home);
        EXPECT_FALSE(fs::exists(service.daemon_file));
        // The run was interrupted and settled, its job emptied.
        auto run = records::deserialize_run_record(read_file(m_dataset.runs_dir / (id + ".json")));
        ASSERT_TRUE(run.ok());
        EXPECT_EQ(run->status, "interrupted");
        EXPECT_FALSE(fs::exists(state::native_work_intents_dir(service) / (id + ".json")));
        EXPECT_FALSE(platform::process_is_running(read_pid(grandchild)));
        const std::string events = read_file(service.telemetry_file);
        EXPECT_NE(events.find(R"("event":"daemon.stop_requested")"), std::string::npos) << events;
    }
}

}  // namespace
}  // namespace zorla::daemon::runs
