/*
 * Checks how collect_work_counters merges three sources into one WorkCounters value: the item
 * files of the queue folder, the run records of the runs folder, and the live status snapshot
 * file. The fixture tests write those files through small helpers and then call count(), which
 * reads them afresh against the ownership context resolved in SetUp. ping_metrics_from_status is
 * compared as the compact JSON form of the same counters. A context without write access zeroes
 * the live and active figures but still counts runs. collect_queued_or_running is tested on its
 * own against in-memory run records.
 */
#include "daemon/runs/work_counters.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/record.hpp"
#include "support/service_fixture.hpp"

namespace zorla::daemon::runs {
namespace {

using zorla::testing::write_file;

// Every helper writes below the layout of m_ownership, so SetUp must resolve it before any helper
// or count() runs.
class WorkCountersTest : public testing::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        m_ownership = resolved();
    }

    void queue_item(const std::string& name, const std::string& text) {
        write_file(m_ownership.layout.queue_dir / name, text);
    }

    // Builds the record by concatenation so fields can be left out. An empty agent drops agentId,
    // and a nullopt instance drops daemonInstanceId. The default instance is the fixture's own,
    // and the runs test below shows only such runs count as active.
    void run(const std::string& id, const std::string& status, const std::string& agent,
             const std::optional<std::string>& instance = testing::k_instance_id) {
        std::string text = R"({"id":")" + id + R"(","status":")" + status + R"(","prompt":"p",)";
        if (!agent.empty()) text += R"("agentId":")" + agent + R"(",)";
        if (instance) text += R"("daemonInstanceId":")" + *instance + R"(",)";
        text += R"("command":[],"logPath":"l","createdAt":"unix-ms:1"})";
        write_file(m_ownership.layout.runs_dir / (id + ".json"), text);
    }

    // The live snapshot is a single JSON file at web_status_file, read by count() alongside the
    // folders.
    void live(const std::string& text) { write_file(m_ownership.layout.web_status_file, text); }

    WorkCounters count() { return collect_work_counters(*m_context, m_ownership); }

    state::OwnershipContext m_ownership;
};

TEST_F(WorkCountersTest, EmptyDatasetCountsNothing) {
    const WorkCounters counters = count();
    EXPECT_EQ(json::to_compact(ping_metrics_from_status(counters)),
              R"({"queueDepth":0,"queuedJobs":0,"scheduledJobs":0,"activeWork":0,"onlineMembers":0,)"
              R"("workingAgents":0,"runCount":0})");
    EXPECT_TRUE(counters.members.empty());
    EXPECT_EQ(counters.running_sessions, 0u);
}

TEST_F(WorkCountersTest, QueueItemsAreReadLikeTheQueueListing) {
    queue_item("a.json", R"({"status":"queued","scheduledFor":"soon"})");
    queue_item("b.json", R"({"status":"running","scheduled_for":"later"})");
    // The camelCase key decides when present, whatever its value.
    queue_item("c.json", R"({"scheduledFor":null,"scheduled_for":"later"})");
    queue_item("d.json", "not json");       // an item with no keys: "queued"
    queue_item("e.json", R"([1,2])");       // likewise
    queue_item("f.json", R"({"status":"Queued"})");
    queue_item("g.Json", R"({"status":"queued"})");  // not a queue file
    queue_item(".json", R"({"status":"queued"})");   // no extension at all
    queue_item("h.txt", R"({"status":"queued"})");
    // Of the nine files, only a to f end in exactly ".json" with a name before it, so depth is 6.
    // Queued is a, c, d and e, because no status counts as queued and "Queued" does not. Scheduled
    // is a and b whatever their status, and only b is running work.
    const WorkCounters counters = count();
    EXPECT_EQ(counters.queue_depth, 6u);
    EXPECT_EQ(counters.queued_jobs, 4u);
    EXPECT_EQ(counters.scheduled_jobs, 2u);
    EXPECT_EQ(counters.active_trigger_work, 1u);
    EXPECT_EQ(counters.active_work, 1u);
}

TEST_F(WorkCountersTest, AnUnreadableQueueFileIsLeftOutOfTheCounts) {
    queue_item("a.json", R"({"status":"running"})");
    // A folder named like a record cannot be read, so it drops out while the readable item still
    // counts.
    std::filesystem::create_directories(m_ownership.layout.queue_dir / "folder.json");
    const WorkCounters counters = count();
    EXPECT_EQ(counters.queue_depth, 1u);
    EXPECT_EQ(counters.active_work, 1u);
}

TEST_F(WorkCountersTest, ActiveRunsAndAgents) {
    run("r1", "queued", "ada");
    run("r2", "queued", "ada");
    run("r3", "completed", "bob");
    run("r4", "Running", "cy");
    live(R"({"workingAgents":1,"onlineMembers":5,"totalRuns":10})");
    // run_count 14 is the snapshot's totalRuns 10 plus all four run files whatever their status.
    // Only r1 and r2 are active, because "completed" and "Running" miss the exact statuses.
    const WorkCounters counters = count();
    EXPECT_EQ(counters.running_sessions, 2u);
    EXPECT_EQ(counters.working_agents, 2u);  // max(1, two active runs)
    EXPECT_EQ(counters.online_members, 5u);
    EXPECT_EQ(counters.active_work, 2u);
    EXPECT_EQ(counters.run_count, 14u);
}

TEST_F(WorkCountersTest, RunsOfEarlierDaemonsAreNotActive) {
    run("mine", "running", "ada");
    run("other", "running", "bob", "1:unix-ms:1");
    run("legacy", "queued", "cy", std::nullopt);
    write_file(m_ownership.layout.runs_dir / "broken.json", R"({"id":"x"})");  // skipped
    // "other" carries a different daemonInstanceId and "legacy" has none, so neither is active,
    // yet both count toward run_count 3 with "mine". broken.json lacks required fields and is not
    // counted at all.
    const WorkCounters counters = count();
    EXPECT_EQ(counters.running_sessions, 1u);
    EXPECT_EQ(counters.working_agents, 1u);
    EXPECT_EQ(counters.run_count, 3u);
}

TEST_F(WorkCountersTest, FreshLiveSnapshotAddsUp) {
    queue_item("a.json", "{}");
    queue_item("b.json", "{}");
    live(R"({"queueDepth":3,"queuedJobs":1,"scheduledJobs":2,"activeWork":4,"members":[)"
         R"({"id":"m","name":"M","status":"online","working":true,"queuedJobs":1,"scheduledJobs":1}],)"
         R"("jobs":[{"id":"j","title":"J","status":"s"}],"automations":[{"id":"a","name":"A","status":"s"}]})");
    run("r1", "running", "ada");
    // Live and local figures add up. Depth is 3 + 2 = 5, queued is 1 + 2 = 3, and scheduled is 2 +
    // 0. Trigger work is the live activeWork 4, since no queue item is running, and active_work
    // adds the one running run to make 5.
    const WorkCounters counters = count();
    EXPECT_EQ(counters.queue_depth, 5u);
    EXPECT_EQ(counters.queued_jobs, 3u);
    EXPECT_EQ(counters.scheduled_jobs, 2u);
    EXPECT_EQ(counters.active_work, 5u);
    EXPECT_EQ(counters.active_trigger_work, 4u);
    ASSERT_EQ(counters.members.size(), 1u);
    EXPECT_EQ(counters.jobs.size(), 1u);
    EXPECT_EQ(counters.automations.size(), 1u);
}

TEST_F(WorkCountersTest, ReadOnlyContextShowsMembersOffline) {
    queue_item("a.json", R"({"status":"running"})");
    run("r1", "running", "ada");
    live(R"({"queueDepth":3,"totalRuns":2,"onlineMembers":1,"members":[)"
         R"({"id":"m","name":"M","status":"online","working":true,"queuedJobs":1,"scheduledJobs":1}],)"
         R"("jobs":[{"id":"j","title":"J","status":"s"}],"automations":[{"id":"a","name":"A","status":"s"}]})");
    // With can_write false, every count reads as 0, even with a running queue item, a running run
    // and a live depth. runCount is still 3, the snapshot's totalRuns 2 plus the one run file.
    // Members keep id and name but show offline and idle, and jobs and automations are dropped.
    m_ownership.can_write = false;
    const WorkCounters counters = count();
    EXPECT_EQ(json::to_compact(ping_metrics_from_status(counters)),
              R"({"queueDepth":0,"queuedJobs":0,"scheduledJobs":0,"activeWork":0,"onlineMembers":0,)"
              R"("workingAgents":0,"runCount":3})");
    EXPECT_EQ(counters.running_sessions, 0u);
    EXPECT_EQ(counters.active_trigger_work, 0u);
    EXPECT_EQ(json::to_compact(counters.members),
              R"([{"id":"m","name":"M","role":null,"status":"offline","working":false,"queuedJobs":0,)"
              R"("scheduledJobs":0,"lastActivityAt":null}])");
    EXPECT_TRUE(counters.jobs.empty());
    EXPECT_TRUE(counters.automations.empty());
}

TEST_F(WorkCountersTest, SumsWrapWithoutFailing) {
    queue_item("a.json", "{}");
    // The live depth is the largest 64-bit unsigned value, so adding the one queue item wraps the
    // sum to 0 rather than failing.
    live(R"({"queueDepth":18446744073709551615})");
    EXPECT_EQ(count().queue_depth, 0u);
}

TEST(CollectQueuedOrRunning, ExactStatusesInInputOrder) {
    std::vector<records::RunRecord> runs(7);
    // Only exact lowercase "running" and "queued" match; a different case or a surrounding space
    // excludes a run. The pointers come back in input order.
    const char* statuses[] = {"running", "completed", "queued", "Running", " queued", "queued ", "running"};
    for (std::size_t i = 0; i < runs.size(); ++i) {
        runs[i].id = "r" + std::to_string(i);
        runs[i].status = statuses[i];
    }
    std::string ids;
    for (const auto* run : collect_queued_or_running(runs)) ids += run->id + ";";
    EXPECT_EQ(ids, "r0;r2;r6;");
}

}  // namespace
}  // namespace zorla::daemon::runs
