// The real `varnholt-zorla-analytics` on a state directory of the test's
// own, spoken to over raw HTTP.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "records/analytics_record.hpp"
#include "state/layout.hpp"
#include "state/records.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/ownership_fixture.hpp"
#include "support/process.hpp"
#include "support/tcp_table.hpp"
#include "support/temp_dir.hpp"
#include "version.hpp"

namespace zorla::analytics {
namespace {

using testing::DaemonProcess;
using testing::http_exchange;
using testing::parse_http_answer;

// The 404 body shared by the routing checks. It is 39 bytes long, which is the Content-Length a
// HEAD request receives.
const std::string k_not_found = R"({"success":false,"message":"not found"})";

class AnalyticsService : public ::testing::Test {
protected:
    // Starts the built varnholt-zorla-analytics with m_home as its home. Tests pass "--port 0" and
    // learn the actual port from wait_until_analytics_serving.
    std::unique_ptr<DaemonProcess> start(const std::vector<std::string>& arguments,
                                         const std::map<std::string, std::string>& environment = {},
                                         const std::string& name = "analytics") {
        return std::make_unique<DaemonProcess>("varnholt-zorla-analytics", m_home, arguments, m_dir.path(), name,
                                               environment);
    }

    testing::HttpAnswer get(std::uint16_t port, const std::string& request) {
        return parse_http_answer(http_exchange(port, request).received);
    }

    records::AnalyticsRecord record() {
        auto read = state::read_analytics_record(state::state_layout_for_root(m_home));
        // A missing or unreadable record fails the test but still returns an empty record, so the
        // checks that follow can run and report too.
        EXPECT_TRUE(read.ok() && *read);
        return read.ok() && *read ? **read : records::AnalyticsRecord{};
    }

    /// `analytics.log` holds the start line for `url` and the stop line,
    /// nothing else.
    void expect_started_and_stopped(const std::string& url) {
        const std::string log = testing::read_file(m_home / "analytics.log");
        std::istringstream lines(log);
        std::string first, second, extra;
        ASSERT_TRUE(std::getline(lines, first) && std::getline(lines, second)) << log;
        EXPECT_FALSE(std::getline(lines, extra)) << log;
        EXPECT_TRUE(first.starts_with("unix-ms:")) << log;
        EXPECT_TRUE(first.ends_with(" analytics daemon started at " + url)) << log;
        EXPECT_TRUE(second.ends_with(" analytics daemon stopped")) << log;
    }

    testing::TempDir m_dir;
    // m_home is only a path; the command-line test relies on it not existing until the service
    // creates it.
    std::filesystem::path m_home = m_dir / "home";
};

TEST_F(AnalyticsService, ServesAndStops) {
    auto service = start({"--port", "0"});
    // Port 0 leaves the choice of port to the system. The chosen port comes back from the wait and
    // from the record, which must not hold 0.
    const auto port = service->wait_until_analytics_serving();
    ASSERT_TRUE(port) << service->standard_error();
    const records::AnalyticsRecord written = record();
    EXPECT_EQ(written.host, "127.0.0.1");
    EXPECT_NE(written.port, 0);
    EXPECT_EQ(written.url, "http://127.0.0.1:" + std::to_string(written.port));
    EXPECT_TRUE(written.started_at.starts_with("unix-ms:"));
    std::string file = testing::read_file(m_home / "analytics.json");
    // The record file is pretty-printed, opens with pid, and ends with a newline after the closing
    // brace.
    EXPECT_TRUE(file.starts_with("{\n  \"pid\": ") && file.ends_with("\n}\n")) << file;

    // The health body lists its keys in alphabetical order. ZORLA_VERSION is pasted in as a string
    // literal between the raw strings.
    const std::string health = R"({"message":"varnholt-zorla-analytics )" + written.url + R"(","pid":)" +
                               std::to_string(written.pid) +
                               R"(,"service":"varnholt-zorla-analytics","startedAt":")" + written.started_at +
                               R"(","stateDir":")" + m_home.string() + R"(","success":true,"version":")" ZORLA_VERSION R"("})";
    // The head alone ends the request: no Content-Length, no close needed.
    testing::ExchangeOptions open;
    open.half_close = false;
    const auto answer = parse_http_answer(http_exchange(*port, "GET /health HTTP/1.1\r\n\r\n", open).received);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.head, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(health.size()) + "\r\nConnection: close");
    EXPECT_EQ(answer.body, health);
    // /status answers the same as /health, and a query string or a loopback Host header does not
    // change the route.
    EXPECT_EQ(get(*port, "GET /status HTTP/1.1\r\n\r\n").body, health);
    EXPECT_EQ(get(*port, "GET /health?verbose=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").body, health);

    // A trailing slash, a lowercase method, the wrong method for a route and a request line
    // holding only a tab all fall through to the same 404.
    for (const char* request : {"GET /health/ HTTP/1.1\r\n\r\n", "get /health HTTP/1.1\r\n\r\n",
                                "POST /metrics HTTP/1.1\r\n\r\n", "\t\r\n\r\n"}) {
        const auto refused = get(*port, request);
        EXPECT_EQ(refused.status, 404) << request;
        EXPECT_TRUE(refused.head.starts_with("HTTP/1.1 404 Not Found\r\n")) << request;
        EXPECT_EQ(refused.body, k_not_found) << request;
    }
    // HEAD is answered as the route table answers it, without the body.
    EXPECT_EQ(http_exchange(*port, "HEAD /health HTTP/1.1\r\n\r\n").received,
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 39\r\n"
              "Connection: close\r\n\r\n");

    // A short body and the peer's closed sending side still get the answer.
    EXPECT_EQ(get(*port, "GET /health HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc").body, health);

    // A plain /metrics request without a context header gets no ownership block. The body names
    // the analytics daemon as its source and counts one active daemon.
    const auto metrics = get(*port, "GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_TRUE(metrics.body.starts_with(R"({"success":true,"generatedAt":"unix-ms:)")) << metrics.body;
    EXPECT_NE(metrics.body.find(R"("source":"analytics-daemon")"), std::string::npos);
    EXPECT_NE(metrics.body.find(R"("activeDaemons":1)"), std::string::npos);

    // POST /stop answers before the process ends. After a zero exit the record is gone, and the
    // log holds just the start and stop lines.
    const auto stopped = get(*port, "POST /stop HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.body, R"({"success":true,"message":"analytics daemon stopping"})");
    EXPECT_EQ(service->wait_for_exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(m_home / "analytics.json"));
    expect_started_and_stopped(written.url);
}

TEST_F(AnalyticsService, TerminationSignalsStopItAsPostStopDoes) {
    struct Case {
        int signal;
        std::string name;
    };
    for (const Case& c : {Case{SIGTERM, "SIGTERM"}, Case{SIGINT, "SIGINT"}}) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty home, so the log check sees only this run's two lines.
        std::filesystem::remove_all(m_home);
        auto service = start({"--port", "0"}, {}, c.name);
        ASSERT_TRUE(service->wait_until_analytics_serving()) << service->standard_error();
        const records::AnalyticsRecord written = record();

        service->send_signal(c.signal);
        // Another one once the stop is under way changes nothing.
        EXPECT_TRUE(testing::eventually([&] {
            return testing::read_file(m_home / "analytics.log").find(" analytics daemon stopped\n") !=
                       std::string::npos ||
                   service->wait_for_exit(std::chrono::milliseconds(0)).has_value();
        }));
        service->send_signal(c.signal);
        EXPECT_EQ(service->wait_for_exit(), 0);
        EXPECT_FALSE(std::filesystem::exists(m_home / "analytics.json"));
        EXPECT_EQ(service->standard_error(), "");
        expect_started_and_stopped(written.url);
    }
}

TEST_F(AnalyticsService, MetricsOfTheSignedInContextOnly) {
    testing::OwnershipFixtureOptions options;
    auto fixture = testing::make_ownership_fixture(m_home, options);
    ASSERT_TRUE(fixture.ok()) << fixture.error().to_string();
    // The failed run and the telemetry event are written under the fixture's state directory. The
    // service shows them only when the request names that context.
    testing::write_file(fixture->state_dir / "runs" / "r1.json", R"({"id":"r1","status":"failed","createdAt":"unix-ms:5"})");
    testing::write_file(fixture->state_dir / "telemetry.jsonl", "{\"event\":\"queue.created\"}\n");
    // VARNHOLT_USER_CONFIG_PATH points the service at the fixture's user configuration.
    auto service = start({"--port", "0"}, {{"VARNHOLT_USER_CONFIG_PATH", fixture->user_config_path.string()}});
    const auto port = service->wait_until_analytics_serving();
    ASSERT_TRUE(port) << service->standard_error();

    // The header value is padded with spaces on both sides and still matches, so the value is
    // trimmed before it is compared.
    const auto with = get(*port, "GET /metrics HTTP/1.1\r\nX-ZORLA-CONTEXT:  " + fixture->generation + " \r\n\r\n");
    // With the context matched, the body opens with the ownership block. The run appears with its
    // createdAt as the time and "run failed" as the message, since it has no completedAt or
    // prompt.
    EXPECT_TRUE(with.body.starts_with(R"({"success":true,"ownership":{"generation":")" + fixture->generation +
                                      R"(","ownerKey":")" + fixture->owner_key + R"(","datasetId":")" +
                                      fixture->dataset_id + R"("},"generatedAt")"))
        << with.body;
    EXPECT_NE(with.body.find(R"("totalRuns":1,)"), std::string::npos);
    EXPECT_NE(with.body.find(R"("eventCounts":{"queue.created":1})"), std::string::npos);
    EXPECT_NE(with.body.find(R"("recentErrors":[{"at":"unix-ms:5","source":"run","message":"run failed","runId":"r1"}])"),
              std::string::npos);

    std::string upper = fixture->generation;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Each of these headers fails to name the context: the generation in capitals, a space before
    // the colon, or an unrelated header. The metrics then have no ownership block and count no
    // runs.
    for (const std::string& header : {"x-zorla-context: " + upper, "x-zorla-context : " + fixture->generation,
                                      std::string("X-Other: x")}) {
        const auto without = get(*port, "GET /metrics HTTP/1.1\r\n" + header + "\r\n\r\n");
        EXPECT_TRUE(without.body.starts_with(R"({"success":true,"generatedAt")")) << header;
        EXPECT_NE(without.body.find(R"("totalRuns":0,)"), std::string::npos) << header;
    }
    EXPECT_EQ(get(*port, "POST /stop HTTP/1.1\r\n\r\n").status, 200);
    EXPECT_EQ(service->wait_for_exit(), 0);
}

TEST_F(AnalyticsService, RequestsThatCannotBeReadAreAnsweredAndReported) {
    auto service = start({"--port", "0"});
    const auto port = service->wait_until_analytics_serving();
    ASSERT_TRUE(port);
    // Both lambdas render an answer as "status body", so a missing answer shows as status 0 with
    // an empty body, "0 ".
    const auto refusal = [](int status, const std::string& message) {
        return std::to_string(status) + " " + R"({"success":false,"message":")" + message + R"("})";
    };
    const auto answer = [&](const std::string& request) {
        const auto got = get(*port, request);
        return std::to_string(got.status) + " " + got.body;
    };
    // Two million body bytes are announced and sent, and the service answers 413.
    const std::string large = "POST /x HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + std::string(2000000, 'a');
    // Blank lines before the request line give "missing request line". A head without its closing
    // blank line gives "invalid HTTP request" once the client stops sending. A connection that
    // sends nothing gets no answer but is reported the same way.
    const struct {
        std::string request;
        std::string answer;
        std::string line;
    } cases[] = {
        {"\r\n\r\nGET /health HTTP/1.1\r\n\r\n", refusal(400, "missing request line"), "missing request line"},
        {"GET /health HTTP/1.1\r\n", refusal(400, "invalid HTTP request"), "invalid HTTP request"},
        {large, refusal(413, "request too large"), "request too large"},
        // Nobody to answer.
        {"", "0 ", "invalid HTTP request"},
    };
    std::string lines;
    for (const auto& c : cases) {
        EXPECT_EQ(answer(c.request), c.answer) << c.line;
        // Each line is written once its connection is done with.
        lines += "analytics API request failed: " + c.line + "\n";
        // Standard error is compared in full after each case, so the lines must arrive in order,
        // one per failed request.
        EXPECT_TRUE(service->wait_for_error_bytes(lines.size()));
        EXPECT_EQ(service->standard_error(), lines);
    }
    // The service goes on.
    EXPECT_EQ(get(*port, "POST /stop HTTP/1.1\r\n\r\n").status, 200);
    EXPECT_EQ(service->wait_for_exit(), 0);
}

// The complete 403 answer; 87 is the byte length of its JSON body.
const std::string k_refused = "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 87\r\n"
                              "Connection: close\r\n\r\n"
                              R"({"success":false,"message":"cross-origin requests to the local daemon are not allowed"})";

TEST_F(AnalyticsService, CallersFromElsewhereAreRefusedOnEveryRoute) {
    auto service = start({"--port", "0"});
    const auto port = service->wait_until_analytics_serving();
    ASSERT_TRUE(port) << service->standard_error();
    const std::string own = std::to_string(*port);
    // Even the stop route and an unknown route are refused, so this check comes before routing.
    for (const char* route : {"POST /stop", "GET /metrics", "GET /health", "GET /nowhere"}) {
        SCOPED_TRACE(route);
        // A page elsewhere (a cross-origin request), and one whose own name
        // resolves to this machine (DNS rebinding: its name in Host).
        for (const std::string& header :
             {std::string("Origin: http://evil.example"), std::string("Origin: null"), "Host: evil.example:" + own,
              std::string("Host: evil.example")}) {
            // Origin: null, and a foreign Host with or without a port, are refused the same way.
            EXPECT_EQ(http_exchange(*port, std::string(route) + " HTTP/1.1\r\n" + header + "\r\n\r\n").received,
                      k_refused)
                << header;
        }
    }
    // Pages and names of this machine are served.
    for (const std::string& header : {"Origin: http://127.0.0.1:" + own, "Host: localhost:" + own,
                                      "Host: 127.0.0.1:" + own, std::string("Host: [::1]")}) {
        EXPECT_EQ(get(*port, "GET /metrics HTTP/1.1\r\n" + header + "\r\n\r\n").status, 200) << header;
    }
    // None of the refused stops was routed.
    EXPECT_TRUE(std::filesystem::exists(m_home / "analytics.json"));
    EXPECT_EQ(get(*port, "POST /stop HTTP/1.1\r\nOrigin: http://localhost\r\n\r\n").status, 200);
    EXPECT_EQ(service->wait_for_exit(), 0);
    EXPECT_EQ(service->standard_error(), "");
}

TEST_F(AnalyticsService, AnotherUserIsRefusedBeforeItsRequestIsRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "taking the identity of another user needs root";
    auto service = start({"--port", "0"});
    const auto port = service->wait_until_analytics_serving();
    ASSERT_TRUE(port) << service->standard_error();
    for (const char* request : {"POST /stop HTTP/1.1\r\n\r\n", "GET /metrics HTTP/1.1\r\n\r\n"}) {
        // The connection is made as user 65534 and is accepted, but it gets the same 403 as a
        // foreign origin, on /metrics as well as on /stop.
        const auto refused = testing::http_exchange_as_user(65534, *port, request);
        EXPECT_TRUE(refused.connected);
        EXPECT_EQ(refused.received, k_refused) << request;
    }
    // The service still serves its own user afterwards and stops on request.
    EXPECT_EQ(get(*port, "GET /health HTTP/1.1\r\n\r\n").status, 200);
    EXPECT_EQ(get(*port, "POST /stop HTTP/1.1\r\n\r\n").status, 200);
    EXPECT_EQ(service->wait_for_exit(), 0);
}

TEST_F(AnalyticsService, UnfinishedRequestsAreClosedAtTheirDeadline) {
    // The deadline's test seam: half a second instead of half a minute.
    auto service = start({"--port", "0"}, {{"VARNHOLT_ZORLA_TEST_REQUEST_DEADLINE_MS", "500"}});
    const auto port = service->wait_until_analytics_serving();
    ASSERT_TRUE(port) << service->standard_error();
    // One connection sends nothing; the other sends a head without its closing blank line. Both
    // are closed at the deadline without a single byte of answer.
    testing::SilentConnection silent(*port);
    testing::SilentConnection half(*port);
    ASSERT_TRUE(half.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    EXPECT_EQ(silent.wait_for_close(), std::optional<std::string>(""));
    EXPECT_EQ(half.wait_for_close(), std::optional<std::string>(""));
    // The line counts one connection although both were closed, so the connection that sent
    // nothing is not counted in it.
    const std::string line = "analytics API: closed 1 connection whose request was not complete within 500 ms\n";
    EXPECT_TRUE(service->wait_for_error_bytes(line.size()));
    EXPECT_EQ(service->standard_error(), line);
    EXPECT_EQ(get(*port, "POST /stop HTTP/1.1\r\n\r\n").status, 200);
    EXPECT_EQ(service->wait_for_exit(), 0);
}

TEST_F(AnalyticsService, AFailedAcceptIsReportedAndAcceptingGoesOn) {
    auto service = start({"--port", "0"});
    const auto port = service->wait_until_analytics_serving();
    ASSERT_TRUE(port) << service->standard_error();

    // Lower the service's descriptor limit to its lowest free descriptor, so
    // that the next accept fails with "too many open files". The descriptors
    // are counted once the start's last step, its line in the log (written
    // after the record), has let go of the log.
    const auto log = std::filesystem::canonical(state::state_layout_for_root(m_home).analytics_log);
    std::set<int> used;
    // Polls until the start line is in the log and no descriptor of the service points at the log,
    // collecting the open descriptor numbers on each pass.
    ASSERT_TRUE(testing::eventually([&] {
        used.clear();
        bool log_open = false;
        std::error_code ignored;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(service->pid()) + "/fd")) {
            used.insert(std::stoi(entry.path().filename().string()));
            log_open = log_open || std::filesystem::read_symlink(entry.path(), ignored) == log;
        }
        return !log_open && std::filesystem::exists(log) &&
               testing::read_file(log).find("analytics daemon started at ") != std::string::npos;
    }));
    // A new descriptor gets the lowest free number, so a limit equal to that number refuses the
    // next one. For example, if 0 to 6 are taken, the limit becomes 7.
    int lowest_free = 0;
    while (used.contains(lowest_free)) ++lowest_free;
    rlimit previous{};
    // The current limits are saved first so that they can be restored.
    ASSERT_EQ(::prlimit(service->pid(), RLIMIT_NOFILE, nullptr, &previous), 0);
    rlimit lowered = previous;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::prlimit(service->pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);

    std::string answer;
    // The client runs on its own thread because its exchange waits until the service can accept
    // connections again.
    std::thread client([&] { answer = http_exchange(*port, "GET /health HTTP/1.1\r\n\r\n").received; });
    const std::string line = "accept analytics API connection: Too many open files (os error 24)\n";
    // Two lines are awaited, so the failed accept has been retried and reported again before the
    // limit is restored.
    const bool reported = service->wait_for_error_bytes(2 * line.size());
    // The limit is restored before the join; otherwise the waiting client would never be served.
    EXPECT_EQ(::prlimit(service->pid(), RLIMIT_NOFILE, &previous, nullptr), 0);
    client.join();
    ASSERT_TRUE(reported) << service->standard_error();

    // The service went on: the waiting connection is served once
    // descriptors are available again, and the record is still its own.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    const std::string errors = service->standard_error();
    // The number of reports depends on timing, so standard error is only checked to hold whole
    // copies of the line.
    ASSERT_EQ(errors.size() % line.size(), 0u) << errors;
    for (std::size_t at = 0; at < errors.size(); at += line.size()) EXPECT_EQ(errors.substr(at, line.size()), line);
    // The record still names this process.
    EXPECT_EQ(record().pid, static_cast<std::uint32_t>(service->pid()));
    EXPECT_EQ(get(*port, "POST /stop HTTP/1.1\r\n\r\n").status, 200);
    EXPECT_EQ(service->wait_for_exit(), 0);
}

TEST_F(AnalyticsService, IdleConnectionsDoNotUseUpItsOpenFiles) {
    constexpr std::size_t k_idle = 1100;
    // The test process needs room for the 1,100 connections plus a margin of 256 descriptors;
    // otherwise the test is skipped.
    if (!testing::allow_open_files(k_idle + 256)) GTEST_SKIP() << "the test cannot hold 1,100 connections";
    // As under `ulimit -n 1024`: the service may not raise its limit past it.
    DaemonProcess service("varnholt-zorla-analytics", m_home, {"--port", "0"}, m_dir.path(), "analytics", {}, 1024);
    const auto port = service.wait_until_analytics_serving();
    ASSERT_TRUE(port) << service.standard_error();
    const std::string record_bytes = testing::read_file(m_home / "analytics.json");
    // More connections are held open than the limit of 819 that the service reports below.
    const auto idle = testing::hold_idle_connections(*port, k_idle);
    EXPECT_EQ(idle.size(), k_idle);

    testing::ExchangeOptions patient;
    // A ten-second timeout gives the service time to make room before it answers.
    patient.timeout = std::chrono::seconds(10);
    EXPECT_EQ(parse_http_answer(http_exchange(*port, "GET /health HTTP/1.1\r\n\r\n", patient).received).status,
              200);
    // Exactly one unfinished connection was closed to serve the request. The service keeps
    // running, and its record stays byte for byte unchanged.
    EXPECT_EQ(service.standard_error(),
              "analytics API: closed 1 unfinished connection at the limit of 819 connections\n");
    EXPECT_FALSE(service.wait_for_exit(std::chrono::milliseconds(0)).has_value());
    EXPECT_EQ(testing::read_file(m_home / "analytics.json"), record_bytes);
}

TEST_F(AnalyticsService, BusyPortAndRestart) {
    auto first = start({"--port", "0"}, {}, "first");
    const auto port = first->wait_until_analytics_serving();
    ASSERT_TRUE(port);
    // The record's bytes are saved to show that the failed second start leaves them as they were.
    const std::string record_bytes = testing::read_file(m_home / "analytics.json");

    // A second instance on the same port fails before writing anything.
    const auto second = testing::run_program({testing::program_path("varnholt-zorla-analytics"), "--port",
                                              std::to_string(*port)},
                                             {}, {{"VARNHOLT_ZORLA_HOME", m_home.string()}});
    // The second instance exits with code 1, and its bind error names the host and port.
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, "bind analytics daemon 127.0.0.1:" + std::to_string(*port) +
                              ": Address already in use (os error 98)\n");
    EXPECT_EQ(testing::read_file(m_home / "analytics.json"), record_bytes);

    // A peer that keeps its sending side open lets the service close the
    // connection first, which leaves it waiting in TIME_WAIT on the
    // service's port after the stop; a restart binds the port all the same.
    testing::ExchangeOptions open;
    open.half_close = false;
    EXPECT_EQ(parse_http_answer(http_exchange(*port, "GET /health HTTP/1.1\r\n\r\n", open).received).status, 200);
    EXPECT_EQ(parse_http_answer(http_exchange(*port, "POST /stop HTTP/1.1\r\n\r\n", open).received).status, 200);
    EXPECT_EQ(first->wait_for_exit(), 0);
    // The first service closed the connection first, so a TIME_WAIT entry must be present on the
    // port for the restart to prove anything.
    EXPECT_TRUE(testing::time_wait_on(*port));
    auto restarted = start({"--port", std::to_string(*port)}, {}, "restarted");
    // The restarted service reports serving on that exact port.
    EXPECT_EQ(restarted->wait_until_analytics_serving(), port) << restarted->standard_error();
    EXPECT_EQ(get(*port, "POST /stop HTTP/1.1\r\n\r\n").status, 200);
    EXPECT_EQ(restarted->wait_for_exit(), 0);
}

TEST_F(AnalyticsService, CommandLine) {
    const std::string program = testing::program_path("varnholt-zorla-analytics");
    const std::map<std::string, std::string> home{{"VARNHOLT_ZORLA_HOME", m_home.string()}};
    struct Case {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        int exit_code;
        std::string err_start;
    };
    const std::string port = std::to_string(testing::released_loopback_port());
    // Usage errors exit with code 2. An empty PORT counts as no port, 70000 is beyond the 16-bit
    // range, and HOST may not name a wildcard address. --host takes only a numeric address, so
    // localhost fails to parse and exits with 1. So does ::1 without brackets, because host and
    // port are joined with a colon.
    const Case cases[] = {
        {{}, {{"PORT", ""}}, 2, "error: the following required arguments were not provided:\n  --port <PORT>\n"},
        {{"--port", "70000"}, {}, 2, "error: invalid value '70000' for '--port <PORT>': number too large"},
        {{"--port", "abc"}, {}, 2, "error: invalid value 'abc' for '--port <PORT>': invalid digit found in string"},
        {{"--port", "1", "--verbose"}, {}, 2, "error: unexpected argument '--verbose' found"},
        {{"--port", port}, {{"HOST", "0.0.0.0"}}, 2, "error: the HOST environment variable names '0.0.0.0'"},
        {{"--port", port}, {{"HOST", "[::]"}}, 2, "error: the HOST environment variable names '[::]'"},
        {{"--host", "localhost", "--port", port}, {}, 1,
         "parse analytics address localhost:" + port + ": invalid socket address syntax\n"},
        {{"--host", "::1", "--port", port}, {}, 1, "parse analytics address ::1:" + port},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        auto environment = c.environment;
        environment.insert(home.begin(), home.end());
        const auto result = testing::run_program(argv, {}, environment);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.err_start;
        EXPECT_TRUE(result.err.starts_with(c.err_start)) << result.err;
        // An exit with code 2 leaves no trace: the home folder is not even created.
        if (c.exit_code == 2) {
            EXPECT_FALSE(std::filesystem::exists(m_home)) << c.err_start;
        }
    }
    const auto help = testing::run_program({program, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    // --help goes to standard output with exit code 0.
    EXPECT_TRUE(help.out.starts_with("Varnholt Zorla local analytics collector\n\nUsage: varnholt-zorla-analytics"));

    // PORT and a loopback HOST from the environment.
    auto service = start({}, {{"PORT", port}, {"HOST", "127.0.0.1"}});
    // The service serves on exactly the port given in PORT.
    EXPECT_EQ(service->wait_until_analytics_serving(), static_cast<std::uint16_t>(std::stoi(port)));
    EXPECT_EQ(get(static_cast<std::uint16_t>(std::stoi(port)), "POST /stop HTTP/1.1\r\n\r\n").status, 200);
    EXPECT_EQ(service->wait_for_exit(), 0);
}

TEST_F(AnalyticsService, IPv6Loopback) {
    auto service = start({"--host", "[::1]", "--port", "0"});
    const auto port = service->wait_until_analytics_serving();
    ASSERT_TRUE(port) << service->standard_error();
    // The IPv6 host is given in brackets and kept that way in the record's host and url.
    EXPECT_EQ(record().host, "[::1]");
    EXPECT_EQ(record().url, "http://[::1]:" + std::to_string(*port));
    testing::ExchangeOptions options;
    // The test client takes the address without brackets.
    options.host = "::1";
    EXPECT_EQ(parse_http_answer(http_exchange(*port, "POST /stop HTTP/1.1\r\n\r\n", options).received).status, 200);
    EXPECT_EQ(service->wait_for_exit(), 0);
}

}  // namespace
}  // namespace zorla::analytics
