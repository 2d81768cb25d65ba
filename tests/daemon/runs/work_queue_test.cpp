/*
 * Tests the work queue from id making to a running daemon: new_work_id, reading the queue folder,
 * counting its items, enqueue_work_item, and the POST and GET /queue routes. Queue items are JSON
 * files named after their id under layout.queue_dir. state::read_queue_records reads them fully
 * and in sorted order, and list_queue_items wraps that in an answer that stays successful even
 * when the read fails. state::list_queue_records keeps only the summary fields used for counting.
 * Enqueueing refuses without writing when work is not accepted or the ownership context does not
 * match; otherwise it writes the item and records a queue.created telemetry event carrying the new
 * queue depth.
 */
#include "daemon/runs/work_queue.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "json/record.hpp"
#include "records/work_requests.hpp"
#include "state/queue_records.hpp"
#include "state/records.hpp"
#include "support/daemon_process.hpp"
#include "support/event_lines.hpp"
#include "support/http_client.hpp"
#include "support/ownership_fixture.hpp"
#include "support/service_fixture.hpp"
#include "support/temp_dir.hpp"
#include "version.hpp"

namespace zorla::daemon::runs {
namespace {

namespace fs = std::filesystem;
using zorla::testing::file_names;
using zorla::testing::read_file;
using zorla::testing::TempDir;
using zorla::testing::without_timestamp;
using zorla::testing::write_file;

// Ids read "unix-ms-<millis>-<counter>". The millis sit between the eight-character prefix and the
// last dash, and the counter is the number after that dash.
TEST(NewWorkId, TimeTextThenAProcessWideCounter) {
    const std::string first = new_work_id();
    const std::string second = new_work_id();
    ASSERT_TRUE(first.starts_with("unix-ms-")) << first;
    const auto counter = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
    const std::string millis = first.substr(8, first.rfind('-') - 8);
    EXPECT_EQ(millis.find_first_not_of("0123456789"), std::string::npos) << first;
    // Two calls in a row differ by exactly one in the counter, whatever the millis.
    EXPECT_EQ(counter(second), counter(first) + 1);

    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> made(8);
    for (auto& ids : made) {
        threads.emplace_back([&ids] {
            for (int i = 0; i < 500; ++i) ids.push_back(new_work_id());
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> unique;
    for (const auto& ids : made) unique.insert(ids.begin(), ids.end());
    // Eight threads making 500 ids each must yield 4000 distinct ids, so the counter is shared
    // across threads without repeats.
    EXPECT_EQ(unique.size(), 8u * 500u);
}

// Each test gets a fresh temporary root. listed() turns a failed read into "error: " plus its
// text, so either outcome compares as one string.
class QueueFolder : public ::testing::Test {
protected:
    void item(const std::string& name, const std::string& text) { write_file(m_layout.queue_dir / name, text); }
    std::string listed() {
        auto items = state::read_queue_records(m_layout);
        return items.ok() ? json::to_compact(*items) : "error: " + items.error().to_string();
    }

    TempDir m_dir;
    state::StateLayout m_layout = state::state_layout_for_root(m_dir.path());
};

TEST_F(QueueFolder, MissingOrEmptyFolderListsNothing) {
    // A folder that does not exist and one that is empty both list as "[]".
    EXPECT_EQ(listed(), "[]");
    fs::create_directories(m_layout.queue_dir);
    EXPECT_EQ(listed(), "[]");
    // The wrapped answer adds the success flag around the same empty list.
    EXPECT_EQ(json::to_compact(list_queue_items(m_layout)), R"({"success":true,"items":[]})");
}

TEST_F(QueueFolder, ItemsAreReadTolerantlyAndSorted) {
    item("abc.json", "[1,2]");                                                     // not an object: no keys
    item("bad.json", "{not json");                                                 // not JSON: no keys
    item("n.json", R"({"createdAt":null,"created_at":"unix-ms:5","id":"n"})");    // camelCase decides
    item("s.json", R"({"id":"s","created_at":"unix-ms:5","scheduled_for":"later","channel_id":"c",)"
                   R"("thread_id":"t","prompt":"p","workspace":"/w"})");
    // In t, the non-string status, prompt, workspace and scheduledFor all read as absent. Since
    // scheduledFor is present, its snake_case twin is not used.
    item("t.json", R"({"id":"t","createdAt":"unix-ms:10","status":7,"prompt":3,"workspace":false,)"
                   R"("scheduledFor":1,"scheduled_for":"ignored"})");
    item("u.json", R"({"id":"u","status":"running","createdAt":"unix-ms:9"})");
    item("v.json", R"({"id":"a-first","createdAt":"unix-ms:9"})");                 // ties go by id
    // With no id in the file and a file name that is not UTF-8, the item gets the id "queue-item".
    // abc and bad take their id from the file stem instead.
    item("\xff.json", "{}");                                                       // a name that is not UTF-8
    // None of these four names is listed. The extension must be exactly lowercase ".json", with a
    // name before it and nothing after it.
    item("x.Json", "{}");
    item(".json", "{}");
    item("y.json.tmp.1.2", "{}");
    item("readme", "{}");
    // Items sort by createdAt as text, with null first, then by id. The four nulls go abc, bad, n,
    // queue-item. The rest go "unix-ms:10", "unix-ms:5", then the two "unix-ms:9" items by id,
    // because the text "1" sorts before "5" and "9". s shows snake_case keys used when camelCase
    // is absent, and that channelId and threadId appear only when present.
    EXPECT_EQ(listed(),
              R"([{"id":"abc","status":"queued","prompt":null,"createdAt":null,"scheduledFor":null,"workspace":null},)"
              R"({"id":"bad","status":"queued","prompt":null,"createdAt":null,"scheduledFor":null,"workspace":null},)"
              R"({"id":"n","status":"queued","prompt":null,"createdAt":null,"scheduledFor":null,"workspace":null},)"
              R"({"id":"queue-item","status":"queued","prompt":null,"createdAt":null,"scheduledFor":null,)"
              R"("workspace":null},)"
              R"({"id":"t","status":"queued","prompt":null,"createdAt":"unix-ms:10","scheduledFor":null,)"
              R"("workspace":null},)"
              R"({"id":"s","status":"queued","prompt":"p","createdAt":"unix-ms:5","scheduledFor":"later",)"
              R"("workspace":"/w","channelId":"c","threadId":"t"},)"
              R"({"id":"a-first","status":"queued","prompt":null,"createdAt":"unix-ms:9","scheduledFor":null,)"
              R"("workspace":null},)"
              R"({"id":"u","status":"running","prompt":null,"createdAt":"unix-ms:9","scheduledFor":null,)"
              R"("workspace":null}])");
}

TEST_F(QueueFolder, AnUnreadableFolderFailsTheListingAnUnreadableEntryIsLeftOut) {
    // With a plain file in the folder's place, the record reader fails with the OS error, while
    // list_queue_items still answers success with no items.
    write_file(m_layout.queue_dir, "a file in the folder's place");
    EXPECT_EQ(listed(), "error: read " + m_layout.queue_dir.string() + ": Not a directory (os error 20)");
    EXPECT_EQ(json::to_compact(list_queue_items(m_layout)), R"({"success":true,"items":[]})");

    // One bad entry never hides the good ones; each is said once in the
    // daemon log, with why.
    fs::remove(m_layout.queue_dir);
    item("good.json", "{}");
    fs::create_directories(m_layout.queue_dir / "folder.json");
    item("latin1.json", "{\"prompt\":\"caf\xe9\"}");
    // A link to an endless device is expected to be refused with ELOOP rather than read.
    fs::create_symlink("/dev/zero", m_layout.queue_dir / "endless.json");
    const std::string good =
        R"([{"id":"good","status":"queued","prompt":null,"createdAt":null,"scheduledFor":null,"workspace":null}])";
    EXPECT_EQ(listed(), good);
    // Listing twice lets the loop below check that each bad entry is logged once overall, not once
    // per listing.
    EXPECT_EQ(listed(), good);
    const std::string log = read_file(m_layout.server_log);
    for (const auto& [name, why] : std::vector<std::pair<std::string, std::string>>{
             {"folder.json", Error::os(EISDIR).to_string()},
             {"latin1.json", "not valid UTF-8 text"},
             {"endless.json", Error::os(ELOOP).to_string()},
         }) {
        const std::string said = "skipping unreadable record " + (m_layout.queue_dir / name).string() + ": " + why + "\n";
        EXPECT_NE(log.find(said), std::string::npos) << said << log;
        // The first and last match agree only if the line appears exactly once.
        EXPECT_EQ(log.find(said), log.rfind(said)) << log;
    }
}

// list_queue_records keeps only id, status and scheduled_for, and drops prompt, workspace and
// thread. Two passes show that repeated calls give the same summary. listed() then reads the full
// text back from disk.
TEST_F(QueueFolder, TheCountsKeepNoTextOfAnItemAndTheListingReadsItAfresh) {
    item("a.json", R"({"id":"a","prompt":"a long prompt","workspace":"/w","channelId":"c","threadId":"t",)"
                   R"("scheduledFor":"later"})");
    for (int pass = 0; pass < 2; ++pass) {
        auto kept = state::list_queue_records(m_layout);
        ASSERT_TRUE(kept.ok()) << kept.error().to_string();
        ASSERT_EQ(kept->size(), 1u);
        const records::QueueRecord& summary = *kept->front();
        EXPECT_EQ(summary.id, "a");
        EXPECT_EQ(summary.status, "queued");
        EXPECT_EQ(summary.scheduled_for, "later");
        EXPECT_EQ(summary.prompt, std::nullopt);
        EXPECT_EQ(summary.workspace, std::nullopt);
        EXPECT_EQ(summary.thread_id, std::nullopt);
    }
    EXPECT_EQ(listed(), R"([{"id":"a","status":"queued","prompt":"a long prompt","createdAt":null,)"
                        R"("scheduledFor":"later","workspace":"/w","channelId":"c","threadId":"t"}])");
}

/// The items of a queue folder read afresh.
std::uint64_t fresh_count(const state::StateLayout& layout) {
    auto items = state::read_queue_records(layout);
    // A failed read, as when the folder is gone, counts as zero, so the reference can be compared
    // in every step.
    return items.ok() ? items->size() : 0;
}

/// Writes `bytes` over the file in place (same inode).
void overwrite_in_place(const fs::path& path, const std::string& bytes) {
    // The trunc mode empties the file before writing, so shorter new bytes leave no tail of the
    // old content.
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::trunc);
    ASSERT_TRUE(out.is_open()) << path;
    out << bytes;
}

// Each step changes the folder the way another program might. After each step, the count must
// equal a full re-read, and the step name shows in a failure.
TEST(QueueItemCount, FollowsWhatOtherProgramsChangeAndAReplacedFolder) {
    TempDir dir;
    const state::StateLayout layout = state::state_layout_for_root(dir.path());
    EXPECT_EQ(state::count_queue_items(layout).value(), 0u);
    write_file(layout.queue_dir / "a.json", "{}");
    write_file(layout.queue_dir / "b.json", "{}");
    EXPECT_EQ(state::count_queue_items(layout).value(), 2u);

    struct Step {
        std::string name;
        std::function<void()> change;
    };
    const std::vector<Step> steps{
        {"created", [&] { write_file(layout.queue_dir / "c.json", "{}"); }},
        {"not a record", [&] { write_file(layout.queue_dir / "notes.txt", "x"); }},
        {"removed", [&] { fs::remove(layout.queue_dir / "a.json"); }},
        {"renamed to another record", [&] { fs::rename(layout.queue_dir / "b.json", layout.queue_dir / "d.json"); }},
        {"renamed over a record", [&] { fs::rename(layout.queue_dir / "d.json", layout.queue_dir / "c.json"); }},
        {"moved out and in",
         [&] {
             fs::rename(layout.queue_dir / "c.json", dir / "outside.json");
             write_file(dir / "incoming.json", "{}");
             fs::rename(dir / "incoming.json", layout.queue_dir / "e.json");
         }},
        {"a folder named like a record", [&] { fs::create_directory(layout.queue_dir / "f.json"); }},
        {"a link named like a record", [&] { fs::create_symlink(layout.queue_dir / "e.json", layout.queue_dir / "l.json"); }},
        {"made unreadable in place", [&] { overwrite_in_place(layout.queue_dir / "e.json", "caf\xe9"); }},
        {"made readable again in place", [&] { overwrite_in_place(layout.queue_dir / "e.json", "{}"); }},
        {"grown past the record limit in place",
         [&] { overwrite_in_place(layout.queue_dir / "e.json", std::string(state::k_state_record_limit + 1, ' ')); }},
        {"cut back in place", [&] { overwrite_in_place(layout.queue_dir / "e.json", "[]"); }},
        {"a hard link", [&] { fs::create_hard_link(layout.queue_dir / "e.json", layout.queue_dir / "g.json"); }},
        {"the folder replaced",
         [&] {
             // The old folder moves away with its items, and a new folder at the same path starts
             // with only h.json.
             fs::rename(layout.queue_dir, dir / "old-queue");
             write_file(layout.queue_dir / "h.json", "{}");
         }},
        {"the folder removed", [&] { fs::remove_all(layout.queue_dir); }},
        {"the folder made again", [&] { write_file(layout.queue_dir / "i.json", "{}"); }},
    };
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(state::count_queue_items(layout).value(), fresh_count(layout)) << step.name;
    }
}

// request() is a minimal valid request with a prompt, workspace and channel but no thread or
// schedule.
class EnqueueTest : public testing::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        m_ownership = resolved();
    }

    static records::EnqueueRequest request() {
        records::EnqueueRequest request;
        request.prompt = "hello";
        request.workspace = "/w";
        request.channel_id = "c";
        return request;
    }

    state::OwnershipContext m_ownership;
};

TEST_F(EnqueueTest, WritesTheItemAndRecordsItsCreation) {
    // A leftover of an earlier failure still counts in the queue depth.
    write_file(m_ownership.layout.queue_dir / "old.json", R"({"status":"failed"})");
    const std::string body = R"({"prompt":"hello","workspace":"/w","channelId":"c","other":1})";
    // The unknown "other" field is accepted, and the answer echoes only the known fields.
    const std::string answer_text = answer(current("POST", "/queue", body));
    ASSERT_TRUE(answer_text.starts_with("201 ")) << answer_text;
    // substr(4) skips the "201 " status prefix to reach the JSON body.
    const json::Value answered = json::Value::parse(answer_text.substr(4));
    const std::string id = answered.at("id").get<std::string>();
    const std::string created_at = answered.at("createdAt").get<std::string>();
    EXPECT_EQ(answer_text, R"(201 {"id":")" + id + R"(","status":"queued","prompt":"hello","createdAt":")" +
                               created_at + R"(","scheduledFor":null,"workspace":"/w","channelId":"c"})");
    EXPECT_TRUE(created_at.starts_with("unix-ms:"));

    // On disk the item holds the same fields pretty-printed, with a two-space indent and a final
    // newline. threadId is absent because it was never given, while scheduledFor is written as
    // null.
    EXPECT_EQ(read_file(m_ownership.layout.queue_dir / (id + ".json")),
              "{\n  \"id\": \"" + id + "\",\n  \"status\": \"queued\",\n  \"prompt\": \"hello\",\n  \"createdAt\": \"" +
                  created_at + "\",\n  \"scheduledFor\": null,\n  \"workspace\": \"/w\",\n  \"channelId\": \"c\"\n}\n");
    // Only the leftover and the new item remain, so no temporary file from the write stays in the
    // folder.
    EXPECT_EQ(file_names(m_ownership.layout.queue_dir), (std::set<std::string>{"old.json", id + ".json"}));

    // queueDepth 2 counts the leftover old.json along with the new item. without_timestamp removes
    // the time field, which leaves the double comma.
    EXPECT_EQ(without_timestamp(read_file(m_ownership.layout.telemetry_file)),
              R"({"event":"queue.created",,"clientType":"zorla","surface":"zorla-daemon","version":")" ZORLA_VERSION
              R"(",)"
              R"("deviceId":")" + std::string(testing::k_device_id) + R"(","metadata":{"channelId":"c","id":")" + id +
                  R"(","queueDepth":2,"scheduledFor":null,"threadId":null,"workspace":"/w"}})" "\n");

    const std::string listing = answer(current("GET", "/queue"));
    EXPECT_NE(listing.find(R"({"id":")" + id + R"(","status":"queued","prompt":"hello")"), std::string::npos)
        << listing;
    // A queued item is not active work.
    EXPECT_EQ(active_work(), 0u);
}

TEST_F(EnqueueTest, RefusedItemsAreNeitherWrittenNorRecorded) {
    m_context->accepting_work = false;
    // With accepting_work off, the answer is 503 and echoes the request under the id and status
    // "rejected".
    const std::string refused = answer(current("POST", "/queue", R"({"prompt":"p","threadId":"t"})"));
    ASSERT_TRUE(refused.starts_with(R"(503 {"id":"rejected","status":"rejected","prompt":"p","createdAt":"unix-ms:)"))
        << refused;
    EXPECT_TRUE(refused.ends_with(R"(","scheduledFor":null,"workspace":null,"threadId":"t"})")) << refused;
    m_context->accepting_work = true;

    state::OwnershipContext read_only = m_ownership;
    read_only.can_write = false;
    state::OwnershipContext changed = m_ownership;
    changed.generation = "00000000-0000-4000-8000-000000000000";
    // Three ownership failures each give 403: no context at all, a context without write access,
    // and one whose generation differs from the resolved one.
    EXPECT_EQ(enqueue_work_item(*m_context, request(), nullptr).status, 403);
    EXPECT_EQ(enqueue_work_item(*m_context, request(), &read_only).status, 403);
    const EnqueueOutcome stale = enqueue_work_item(*m_context, request(), &changed);
    EXPECT_EQ(stale.status, 403);
    EXPECT_EQ(stale.item.id, "rejected");
    EXPECT_EQ(stale.item.status, "rejected");

    // None of the four refusals wrote a queue file or a telemetry line.
    EXPECT_EQ(file_names(m_ownership.layout.queue_dir), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(m_ownership.layout.telemetry_file));
    // A body without prompt is refused at parsing, with the parser's own message.
    EXPECT_EQ(answer(current("POST", "/queue", R"({"workspace":"/w"})")),
              "error: parse JSON request body: missing field `prompt` at line 1 column 18");
}

TEST_F(EnqueueTest, AFailedWriteAnswersFailedAndIsLogged) {
    fs::remove_all(m_ownership.layout.queue_dir);
    // A plain file where the queue folder should be makes the item write fail.
    write_file(m_ownership.layout.queue_dir, "in the way");
    const EnqueueOutcome outcome = enqueue_work_item(*m_context, request(), &m_ownership);
    // The failed outcome still carries a freshly made id. The failure goes to the server log, and
    // no telemetry is written.
    EXPECT_EQ(outcome.status, 503);
    EXPECT_EQ(outcome.item.status, "failed");
    EXPECT_TRUE(outcome.item.id.starts_with("unix-ms-")) << outcome.item.id;
    const std::string log = read_file(m_ownership.layout.server_log);
    EXPECT_NE(log.find(" queue write failed: create " + m_ownership.layout.queue_dir.string() + ": "),
              std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(m_ownership.layout.telemetry_file));
}

TEST_F(EnqueueTest, AWriteCutShortLeavesNoItemBehind) {
    // A file size limit makes the write stop part way, as a full disk would.
    struct sigaction ignore {};
    struct sigaction previous_action {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous_action), 0);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    // 20 bytes is less than the item's JSON, so the write stops part way.
    small.rlim_cur = 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const EnqueueOutcome outcome = enqueue_work_item(*m_context, request(), &m_ownership);
    // The limit and the signal action are restored right after the call, before the checks below,
    // so a failing check cannot leave them in place.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);
    ::sigaction(SIGXFSZ, &previous_action, nullptr);

    EXPECT_EQ(outcome.status, 503);
    EXPECT_EQ(outcome.item.status, "failed");
    // Neither a part of the item nor its temporary is left to be listed.
    EXPECT_EQ(file_names(m_ownership.layout.queue_dir), std::set<std::string>{});
    EXPECT_EQ(json::to_compact(list_queue_items(m_ownership.layout)), R"({"success":true,"items":[]})");
}

// ---- the real program ---------------------------------------------------------------

using zorla::testing::HttpAnswer;

// Sends one hand-built HTTP/1.1 request with the generation in the x-zorla-context header and a
// Content-Length matching the body.
HttpAnswer send(std::uint16_t port, const std::string& method, const std::string& path, const std::string& context,
                const std::string& body = {}) {
    const std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-zorla-context: " + context +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto exchange = zorla::testing::http_exchange(port, raw);
    return zorla::testing::parse_http_answer(exchange.received);
}

TEST(QueueOfTheRealDaemon, EnqueueThenList) {
    TempDir dir;
    const fs::path home = dir / "home";
    auto owner = zorla::testing::make_ownership_fixture(home);
    ASSERT_TRUE(owner.ok()) << owner.error().to_string();
    // "--port 0" lets the daemon pick a free port, which wait_until_serving reports. The
    // environment variable points it at the fixture's user config.
    zorla::testing::DaemonProcess daemon(home, {"--port", "0"}, dir.path(), "daemon",
                                         {{"VARNHOLT_USER_CONFIG_PATH", owner->user_config_path.string()}});
    auto port = daemon.wait_until_serving();
    ASSERT_TRUE(port.has_value()) << daemon.standard_error();

    // The fresh dataset lists no items before the first POST.
    EXPECT_EQ(send(*port, "GET", "/queue", owner->generation).body, R"({"success":true,"items":[]})");
    const HttpAnswer created = send(*port, "POST", "/queue", owner->generation,
                                    R"({"prompt":"p","scheduledFor":"tomorrow","threadId":"th"})");
    ASSERT_EQ(created.status, 201) << created.body;
    const json::Value item = json::Value::parse(created.body);
    const std::string id = item.at("id").get<std::string>();
    // The first id the process makes.
    EXPECT_TRUE(id.starts_with("unix-ms-") && id.ends_with("-1")) << id;
    // The listing returns the item exactly as the POST answer gave it.
    EXPECT_EQ(send(*port, "GET", "/queue", owner->generation).body,
              R"({"success":true,"items":[)" + created.body + "]}");

    const state::StateLayout dataset = state::state_layout_for_root(owner->state_dir);
    // Without the "api.sync" line of the remote step, which runs at start.
    std::string events = read_file(dataset.telemetry_file);
    // Each "api.sync" line is erased up to and including its newline, and the search restarts from
    // the beginning until none remain.
    for (std::size_t at = events.find(R"({"event":"api.sync")"); at != std::string::npos;
         at = events.find(R"({"event":"api.sync")")) {
        events.erase(at, events.find('\n', at) + 1 - at);
    }
    // queueDepth 1 is the new item alone in this fresh dataset. The device id comes from the file
    // in the home layout, not the dataset's.
    EXPECT_EQ(without_timestamp(events),
              R"({"event":"queue.created",,"clientType":"zorla","surface":"zorla-daemon","version":")" ZORLA_VERSION
              R"(",)"
              R"("deviceId":")" + read_file(state::state_layout_for_root(home).device_id_file) +
                  R"(","metadata":{"channelId":null,"id":")" + id +
                  R"(","queueDepth":1,"scheduledFor":"tomorrow","threadId":"th","workspace":null}})" "\n");
    // Another context's request sees nothing.
    EXPECT_EQ(send(*port, "GET", "/queue", "00000000-0000-4000-8000-000000000000").status, 409);
}

}  // namespace
}  // namespace zorla::daemon::runs
