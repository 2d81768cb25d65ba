#include "daemon/runs/run_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "daemon/runs/runs.hpp"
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

/// A signed-in state directory and the real daemon on it, with the fake
/// harness as the maker's agent CLI.
class RealDaemon : public ::testing::Test {
protected:
    /// Lays out the signed-in tree (once).
    void sign_in() {
        if (!m_owner.generation.empty()) return;
        auto owner = zorla::testing::make_ownership_fixture(m_home);
        ASSERT_TRUE(owner.ok()) << owner.error().to_string();
        m_owner = std::move(*owner);
        m_dataset = state::state_layout_for_root(m_owner.state_dir);
    }

    void start(const std::vector<std::string>& extra_arguments = {},
               std::map<std::string, std::string> environment = {}) {
        sign_in();
        std::vector<std::string> arguments{"--port", "0"};
        arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
        environment.emplace("VARNHOLT_USER_CONFIG_PATH", m_owner.user_config_path.string());
        environment.emplace("VARNHOLT_ZORLA_VARNHOLT_BIN", zorla::testing::fake_harness());
        m_daemon.emplace(m_home, arguments, m_dir.path(), "daemon", environment);
        auto port = m_daemon->wait_until_serving();
        ASSERT_TRUE(port.has_value()) << m_daemon->standard_error();
        m_port = *port;
    }

    HttpAnswer send(const std::string& method, const std::string& path, const std::string& body = {}) {
        const std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-zorla-context: " +
                                m_owner.generation + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
        const auto exchange = zorla::testing::http_exchange(m_port, raw);
        return zorla::testing::parse_http_answer(exchange.received);
    }

    /// Starts a run with `prompt` and waits for its final status; the run
    /// as GET /runs/<id> shows it then.
    json::Value run_to_end(const std::string& prompt) {
        const HttpAnswer started = send("POST", "/runs", R"({"prompt":")" + prompt + R"(","agentId":"a1"})");
        EXPECT_EQ(started.status, 202) << started.body;
        if (started.status != 202) return nullptr;
        const std::string id = json::Value::parse(started.body).at("id").get<std::string>();
        json::Value run = nullptr;
        HttpAnswer found;
        const bool ended = eventually(
            [&] {
                found = send("GET", "/runs/" + id);
                if (found.status != 200) return false;
                json::Value seen = json::Value::parse(found.body);
                const std::string status = seen.at("status").get<std::string>();
                if (status == "queued" || status == "running") return false;
                run = std::move(seen);
                return true;
            },
            60s);
        if (!ended) ADD_FAILURE() << "run " << id << " did not end: " << found.body;
        return run;
    }

    std::string run_log(const json::Value& run) {
        return json::Value::parse(send("GET", "/runs/" + run.at("id").get<std::string>() + "/logs").body)
            .at("content")
            .get<std::string>();
    }

    TempDir m_dir;
    fs::path m_home = m_dir / "home";
    zorla::testing::OwnershipFixture m_owner;
    state::StateLayout m_dataset;
    std::optional<zorla::testing::DaemonProcess> m_daemon;
    std::uint16_t m_port = 0;
};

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
    EXPECT_EQ(event_names(m_dataset),
              (std::vector<std::string>{"queue.started", "active_work.started", "queue.completed"}));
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
    EXPECT_EQ(event_names(m_dataset),
              (std::vector<std::string>{"queue.started", "active_work.started", "queue.failed", "error"}));
    const auto events = run_events(m_dataset);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3].metadata->at("exitCode"), 3);
    const std::string server_log = read_file(m_dataset.server_log);
    EXPECT_TRUE(server_log.ends_with(" run " + run.at("id").get<std::string>() + " failed\n")) << server_log;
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
    const HttpAnswer posted = send("POST", "/runs",
                                   R"({"prompt":"grandchild:)" + grandchild.string() + " started:" + started.string() +
                                       R"( sleep:120"})");
    ASSERT_EQ(posted.status, 202) << posted.body;
    const std::string id = json::Value::parse(posted.body).at("id").get<std::string>();
    ASSERT_TRUE(eventually([&] { return fs::exists(started) && read_pid(grandchild) != 0; }, 20s));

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

    // The next daemon settles the intent before it admits work, and shows
    // the run as interrupted by the earlier daemon.
    start();
    EXPECT_FALSE(fs::exists(intent_path));
    EXPECT_TRUE(fs::exists(receipt));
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

}  // namespace
}  // namespace zorla::daemon::runs
