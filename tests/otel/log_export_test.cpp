/*
 * Tests the OTLP log path from emit to collector. Each emitted record is appended as one compact
 * JSON line to a log file and, when a queue is given, queued for a background exporter that posts
 * batches to a local fake collector. The LogExportTest fixture unsets the OTEL variables, creates
 * queues through queue_for, and waits in its destructor for every exporter thread to stop before
 * the environment is restored. The tests cover the level filter, whole lines under concurrent
 * writers, batching windows and headers, the queue's drop-oldest cap, one post at a time to a hung
 * collector, and file and export failures not stopping each other. build_export_batch and
 * effective_post_timeout are checked directly at the end.
 */
#include "otel/log_export.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <cerrno>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "version.hpp"

namespace zorla::otel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;

using Clock = std::chrono::steady_clock;

/// An OTLP collector on 127.0.0.1 with an ephemeral port. It records every
/// request it reads whole; it answers 200, or, when hung, never answers and
/// holds the connection until the client gives up.
class FakeCollector : public testing::FakeHttpServer {
public:
    // The handler runs once per request read. When hung, it returns a script with hang set, so the
    // connection stays open with no reply and only the client's post timeout ends it.
    explicit FakeCollector(bool hung = false)
        : FakeHttpServer([hung](const testing::SeenRequest&) {
              if (!hung) return testing::answer(200, "{}");
              testing::Script silent;
              silent.hang = true;
              return silent;
          }) {}

    // The path is added to the server origin; the batching test expects it in the request line.
    std::string url() const { return origin() + "/v1/logs"; }
    // The highest count of connections the server saw open together; the hung-collector test
    // expects 1.
    int most_open_at_once() const { return most_open(); }
};

// A parse failure marks the test failed but returns a default Value, so the test goes on and later
// at() lookups fail visibly.
json::Value parse(std::string_view text) {
    auto value = json::read_document<json::Value>(text);
    EXPECT_TRUE(value.ok()) << (value.ok() ? "" : value.error().to_string());
    return value.ok() ? *value : json::Value();
}

// getline drops each newline, so a file ending in "}\n" gives no empty last element.
std::vector<std::string> file_lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream text(testing::read_file(file));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

/// The message texts of every record of an export document, in order.
std::vector<std::string> bodies(const json::Value& document) {
    // Walks resourceLogs, then scopeLogs, then logRecords in document order, so a batch split over
    // several resources yields its texts resource by resource.
    std::vector<std::string> texts;
    for (const auto& resource_logs : document.at("resourceLogs")) {
        for (const auto& scope_logs : resource_logs.at("scopeLogs")) {
            for (const auto& record : scope_logs.at("logRecords")) {
                texts.push_back(record.at("body").at("stringValue"));
            }
        }
    }
    return texts;
}

/// A private log file and the OTEL environment of the default settings;
/// the collector is reached directly, never through a proxy.
class LogExportTest : public ::testing::Test {
protected:
    // The logs subfolder does not exist yet, so the first emit of each test has to create it.
    LogExportTest() : m_file(m_dir / "logs" / "daemon.otlp.jsonl") {
        for (const char* name : {"OTEL_LOG_LEVEL", "OTEL_SERVICE_NAME", "OTEL_RESOURCE_ATTRIBUTES",
                                 "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "OTEL_EXPORTER_OTLP_ENDPOINT"}) {
            set(name, std::nullopt);
        }
        set("NO_PROXY", "*");
        set("no_proxy", "*");
        set("HOSTNAME", "box");
    }

    // m_queues is declared after m_env, so the queue handles are released before the ScopedEnv
    // guards restore the variables.
    ~LogExportTest() override {
        // Exporter threads read the environment: let them end before the
        // variables are restored.
        for (const auto& queue : m_queues) EXPECT_TRUE(eventually([&] { return !queue->exporter_running(); }));
    }

    // The guard lives as long as the fixture, so the change lasts for the rest of the test.
    void set(const std::string& name, const std::optional<std::string>& value) {
        m_env.push_back(std::make_unique<ScopedEnv>(name, value));
    }

    // Registers the queue so the destructor waits for its exporter. The defaults are the
    // production batch delay and timeout; the delay is the wait between the first queued record
    // and its post.
    std::shared_ptr<LogExportQueue> queue_for(const std::string& endpoint, OtlpHeaders headers = {},
                                              std::chrono::milliseconds delay = LogExportQueue::k_batch_delay,
                                              OtlpTimeout timeout = k_default_otlp_timeout) {
        auto queue = LogExportQueue::create({endpoint, std::move(headers), timeout}, delay);
        m_queues.push_back(queue);
        return queue;
    }

    // A null queue writes only the file line, as the concurrency test does.
    void emit(LogExportQueue* queue, LogSeverity severity, const std::string& body,
              const std::string& service = "varnholt-zorla-daemon") {
        emit_log_record_to(queue, m_file, service, "varnholt.zorla.daemon", severity, body, {});
    }

    TempDir m_dir;
    fs::path m_file;
    std::vector<std::unique_ptr<ScopedEnv>> m_env;
    std::vector<std::shared_ptr<LogExportQueue>> m_queues;
};

// Two emits into a folder that does not exist yet. The file must end with a newline after the last
// brace, and each line must reparse to the writer's own compact text with one resource, one scope
// and one record. A null attribute value is dropped, leaving "[]", while a string attribute is
// kept.
TEST_F(LogExportTest, FileLinesAreCompactDocumentsOfOneRecordInFoldersCreatedOnDemand) {
    emit_log_record(m_file, "varnholt-zorla-daemon", "varnholt.zorla.daemon", LogSeverity::info, "first",
                    {{"varnholt.run.id", nullptr}});
    emit_log_record(m_file, "varnholt-zorla-daemon", "varnholt.zorla.daemon", LogSeverity::error, "run r7 failed",
                    {{"varnholt.run.id", "r7"}});

    const std::string text = testing::read_file(m_file);
    ASSERT_TRUE(text.ends_with("}\n"));
    const auto lines = file_lines(m_file);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        const json::Value document = parse(line);
        // The writer's compact form, byte for byte: no white space added.
        EXPECT_EQ(json::to_text(document), line);
        ASSERT_EQ(document.at("resourceLogs").size(), 1u);
        ASSERT_EQ(document.at("resourceLogs").at(0).at("scopeLogs").size(), 1u);
        ASSERT_EQ(document.at("resourceLogs").at(0).at("scopeLogs").at(0).at("logRecords").size(), 1u);
    }
    const json::Value second = parse(lines[1]).at("resourceLogs").at(0).at("scopeLogs").at(0).at("logRecords").at(0);
    // 17 is the OTLP severity number for ERROR, as in the severity table of log_records_test.
    EXPECT_EQ(second.at("severityNumber"), 17);
    EXPECT_EQ(json::to_text(second.at("attributes")), R"([{"key":"varnholt.run.id","value":{"stringValue":"r7"}}])");
    EXPECT_EQ(json::to_text(parse(lines[0]).at("resourceLogs").at(0).at("scopeLogs").at(0).at("logRecords").at(0).at(
                  "attributes")),
              "[]");
}

// OTEL_LOG_LEVEL is set after the queue exists, so the filter is read at each emit. A record below
// the threshold writes no line, adds no queue entry and starts no exporter thread, whether or not
// a queue is given.
TEST_F(LogExportTest, LevelFilterDecidesBothFileLineAndExport) {
    FakeCollector collector;
    auto queue = queue_for(collector.url(), {}, 50ms);
    set("OTEL_LOG_LEVEL", "  error ");

    emit(queue.get(), LogSeverity::info, "ordinary");
    emit_log_record(m_file, "varnholt-zorla-daemon", "varnholt.zorla.daemon", LogSeverity::warn, "warned", {});
    // Neither the info nor the warn record created the file or its folder.
    EXPECT_FALSE(fs::exists(m_file));
    EXPECT_EQ(queue->size(), 0u);
    EXPECT_FALSE(queue->exporter_running());

    emit(queue.get(), LogSeverity::error, "broken");
    // The error record passes the threshold for both the post and the file, which get one record
    // each.
    ASSERT_TRUE(eventually([&] { return collector.requests().size() == 1; }));
    EXPECT_EQ(bodies(parse(collector.requests()[0].body)), std::vector<std::string>{"broken"});
    EXPECT_EQ(file_lines(m_file).size(), 1u);
}

// 8 threads each write 100 records, giving 800 lines. Every line must parse alone, and the prefix
// of each body is unique, so a torn or mixed line fails the parse or the count.
TEST_F(LogExportTest, ConcurrentEmittersNeverInterleaveLines) {
    constexpr int k_threads = 8;
    constexpr int k_per_thread = 100;
    std::vector<std::thread> emitters;
    for (int t = 0; t < k_threads; ++t) {
        emitters.emplace_back([this, t] {
            for (int i = 0; i < k_per_thread; ++i) {
                // Long lines: well past what a single small write could hide.
                const std::string body = std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(5000, 'a' + t);
                emit(nullptr, LogSeverity::info, body);
            }
        });
    }
    for (auto& emitter : emitters) emitter.join();

    const auto lines = file_lines(m_file);
    // A line cut into or mixed with another writer's would fail this parse.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(k_threads * k_per_thread));
    std::set<std::string> seen;
    for (const auto& line : lines) {
        auto document = json::read_document<json::Value>(line);
        ASSERT_TRUE(document.ok()) << line.substr(0, 200);
        seen.insert(bodies(*document).at(0).substr(0, 8));
    }
    // The first 8 characters, e.g. "3:57:ddd", hold the thread and index, so 800 distinct keys
    // mean each record appears exactly once.
    EXPECT_EQ(seen.size(), lines.size());
}

// Ten emits inside one default window are posted once. Repeated header names are sent in their
// configured order after Content-Type, and a header with an empty value is still sent.
TEST_F(LogExportTest, RecordsOfOneWindowArriveAsOneBatchWithTheConfiguredHeaders) {
    FakeCollector collector;
    auto queue = queue_for(collector.url(), {{"x-team", "core"}, {"x-team", "two"}, {"x-empty", ""}});

    const auto first_emit = Clock::now();
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) {
        expected.push_back("message " + std::to_string(i));
        emit(queue.get(), LogSeverity::info, expected.back());
    }
    ASSERT_TRUE(eventually([&] { return !collector.requests().empty(); }));
    // The post waits out the default batch window; 1900 ms is the lowest delay this test accepts.
    EXPECT_GE(Clock::now() - first_emit, 1900ms);
    ASSERT_TRUE(eventually([&] { return !queue->exporter_running(); }));

    const auto requests = collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& head = requests[0].head;
    EXPECT_TRUE(head.starts_with("POST /v1/logs HTTP/1.1\r\n")) << head;
    const std::size_t content_type = head.find("\r\nContent-Type: application/json\r\n");
    const std::size_t team_core = head.find("\r\nx-team: core\r\n");
    const std::size_t team_two = head.find("\r\nx-team: two\r\n");
    EXPECT_NE(content_type, std::string::npos) << head;
    EXPECT_NE(team_core, std::string::npos) << head;
    EXPECT_NE(team_two, std::string::npos) << head;
    EXPECT_LT(content_type, team_core);
    EXPECT_LT(team_core, team_two);
    EXPECT_NE(head.find("\r\nx-empty:"), std::string::npos) << head;

    const json::Value document = parse(requests[0].body);
    // The body is sent in the writer's compact form, with nothing added.
    EXPECT_EQ(json::to_text(document), requests[0].body);
    ASSERT_EQ(document.at("resourceLogs").size(), 1u);
    const json::Value& resource_logs = document.at("resourceLogs").at(0);
    // service.name is the first resource attribute, so the batch carries the emitting service's
    // name.
    EXPECT_EQ(resource_logs.at("resource").at("attributes").at(0).at("value").at("stringValue"),
              "varnholt-zorla-daemon");
    ASSERT_EQ(resource_logs.at("scopeLogs").size(), 1u);
    EXPECT_EQ(resource_logs.at("scopeLogs").at(0).at("scope").at("name"), "varnholt.zorla.daemon");
    EXPECT_EQ(bodies(document), expected);
    // The file keeps all ten lines whatever the export does.
    EXPECT_EQ(file_lines(m_file).size(), 10u);
}

// 600 records are queued but only 500 are posted: the first 100 are dropped, so the batch runs
// from "record 100" to "record 599", oldest first. The file keeps all 600.
TEST_F(LogExportTest, AFullQueueDropsItsOldestRecordsButTheFileKeepsThem) {
    FakeCollector collector;
    // The batch waits long enough that all 600 records are queued before it
    // is taken, however slowly a loaded machine appends them.
    auto queue = queue_for(collector.url(), {}, 10s);
    for (int i = 0; i < 600; ++i) emit(queue.get(), LogSeverity::info, "record " + std::to_string(i));
    ASSERT_TRUE(eventually([&] { return !collector.requests().empty() && !queue->exporter_running(); }));

    const auto requests = collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto exported = bodies(parse(requests[0].body));
    ASSERT_EQ(exported.size(), 500u);
    EXPECT_EQ(exported.front(), "record 100");
    EXPECT_EQ(exported.back(), "record 599");
    EXPECT_EQ(file_lines(m_file).size(), 600u);
}

// Once a batch is taken, a later record opens a new window. Its own service name becomes the
// resource of the second post.
TEST_F(LogExportTest, RecordsAfterATakeFormTheNextBatch) {
    FakeCollector collector;
    auto queue = queue_for(collector.url(), {}, 100ms);
    emit(queue.get(), LogSeverity::info, "one");
    ASSERT_TRUE(eventually([&] { return collector.requests().size() == 1; }));
    emit(queue.get(), LogSeverity::info, "two", "varnholt-zorla-tray");
    ASSERT_TRUE(eventually([&] { return collector.requests().size() == 2; }));
    const json::Value second = parse(collector.requests()[1].body);
    EXPECT_EQ(bodies(second), std::vector<std::string>{"two"});
    EXPECT_EQ(second.at("resourceLogs").at(0).at("resource").at("attributes").at(0).at("value").at("stringValue"),
              "varnholt-zorla-tray");
}

// The post timeout is 1000 ms, which stays under the clamp. The first post hangs until the
// timeout; "b" and "c", queued meanwhile, go out together as the second post only after the first
// has given up.
TEST_F(LogExportTest, AHungCollectorNeverFacesTwoPostsAtOnce) {
    FakeCollector collector(/*hung=*/true);
    auto queue = queue_for(collector.url(), {}, 300ms, OtlpTimeout(1000));

    emit(queue.get(), LogSeverity::info, "a");
    ASSERT_TRUE(eventually([&] { return collector.requests().size() == 1; }));
    // While the first post hangs, more records arrive; with one exporter
    // thread per batch they would be posted next to it.
    emit(queue.get(), LogSeverity::info, "b");
    emit(queue.get(), LogSeverity::info, "c");
    ASSERT_TRUE(eventually([&] { return collector.requests().size() == 2; }));
    ASSERT_TRUE(eventually([&] { return !queue->exporter_running(); }));

    EXPECT_EQ(collector.most_open_at_once(), 1);
    const auto requests = collector.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(bodies(parse(requests[0].body)), std::vector<std::string>{"a"});
    // Both late records travel in one batch, in emit order.
    EXPECT_EQ(bodies(parse(requests[1].body)), (std::vector<std::string>{"b", "c"}));
}

// A line break in a header value, or a space in a header name, stops the exporter from posting. No
// connection is ever opened, yet the queue drains and the thread ends, and the file lines are
// still written.
TEST_F(LogExportTest, AHeaderValueWithALineBreakStopsEveryPostButNotTheFile) {
    FakeCollector collector;
    auto queue = queue_for(collector.url(), {{"x-ok", "1"}, {"x-bad", "a\nInjected: yes"}}, 50ms);
    emit(queue.get(), LogSeverity::info, "one");
    emit(queue.get(), LogSeverity::error, "two");
    ASSERT_TRUE(eventually([&] { return queue->size() == 0 && !queue->exporter_running(); }));
    EXPECT_EQ(collector.connections(), 0);
    EXPECT_EQ(file_lines(m_file).size(), 2u);

    // A second queue whose only header name contains a space.
    auto bad_name = queue_for(collector.url(), {{"x bad", "1"}}, 50ms);
    emit(bad_name.get(), LogSeverity::info, "three");
    ASSERT_TRUE(eventually([&] { return bad_name->size() == 0 && !bad_name->exporter_running(); }));
    EXPECT_EQ(collector.connections(), 0);
}

// A regular file at the logs path makes folder creation fail with ENOTDIR. Exactly one line, "OTLP
// log line lost: create <path>: <cause>", goes to standard error, and the record is still queued
// and posted.
TEST_F(LogExportTest, AnUnwritableLogFolderDoesNotStopTheExport) {
    FakeCollector collector;
    auto queue = queue_for(collector.url(), {}, 50ms);
    // A file where the `logs` folder should be: neither folder nor line,
    // and the lost line is said on standard error.
    testing::write_file(m_dir / "logs", "not a folder");
    ::testing::internal::CaptureStderr();
    emit(queue.get(), LogSeverity::info, "still exported");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "OTLP log line lost: create " + (m_dir / "logs").string() +
                                                            ": " + Error::os(ENOTDIR).cause_text() + "\n");
    ASSERT_TRUE(eventually([&] { return collector.requests().size() == 1; }));
    EXPECT_EQ(bodies(parse(collector.requests()[0].body)), std::vector<std::string>{"still exported"});
}

// The port comes from a collector destroyed at the end of the block, so the connection is refused.
// The failure stays inside the exporter: the queue drains, the thread stops, and the file line is
// written.
TEST_F(LogExportTest, AnUnreachableCollectorIsSwallowed) {
    // A port that was just free: the connection is refused.
    std::string url;
    {
        FakeCollector closed;
        url = closed.url();
    }
    auto queue = queue_for(url, {}, 50ms);
    emit(queue.get(), LogSeverity::info, "lost for the collector");
    ASSERT_TRUE(eventually([&] { return queue->size() == 0 && !queue->exporter_running(); }));
    EXPECT_EQ(file_lines(m_file).size(), 1u);
}

// OTEL_SERVICE_NAME is unset so it cannot replace the items' service names. Items are grouped by
// service name in the order each name first appears; a group keeps queue order and the first
// item's scope, so "scope.two" never appears. Each scope carries ZORLA_VERSION.
TEST(BuildExportBatch, GroupsByServiceNameKeepingTheFirstScopeAndQueueOrder) {
    ScopedEnv service("OTEL_SERVICE_NAME", std::nullopt);
    const auto record = [](const char* n) { return json::Value::object({{"n", n}}); };
    const std::vector<ExportItem> items = {
        {"daemon", "scope.one", record("1")},
        {"tray", "scope.tray", record("2")},
        {"daemon", "scope.two", record("3")},
    };
    const json::Value document = build_export_batch(items);
    ASSERT_EQ(document.at("resourceLogs").size(), 2u);
    const json::Value& daemon = document.at("resourceLogs").at(0);
    EXPECT_EQ(daemon.at("resource").at("attributes").at(0).at("value").at("stringValue"), "daemon");
    EXPECT_EQ(json::to_text(daemon.at("scopeLogs")),
              R"([{"logRecords":[{"n":"1"},{"n":"3"}],"scope":{"name":"scope.one","version":")" ZORLA_VERSION
              R"("}}])");
    const json::Value& tray = document.at("resourceLogs").at(1);
    EXPECT_EQ(tray.at("resource").at("attributes").at(0).at("value").at("stringValue"), "tray");
    EXPECT_EQ(json::to_text(tray.at("scopeLogs").at(0).at("logRecords")), R"([{"n":"2"}])");
}

// Timeouts up to 30000 ms pass unchanged; larger ones, up to the uint64 maximum, become 30000. For
// example, 30001 gives 30000.
TEST(EffectivePostTimeout, IsClampedSoAHungCollectorHoldsABatchBriefly) {
    const std::pair<std::uint64_t, std::int64_t> cases[] = {
        {1, 1},
        {2500, 2500},
        {30000, 30000},
        {30001, 30000},
        {3600000, 30000},
        {std::numeric_limits<std::uint64_t>::max(), 30000},
    };
    for (const auto& [configured, effective] : cases) {
        OtlpExporterConfig settings;
        settings.timeout = OtlpTimeout(configured);
        EXPECT_EQ(effective_post_timeout(settings).count(), effective) << configured;
    }
}

}  // namespace
}  // namespace zorla::otel
