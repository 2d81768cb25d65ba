/*
 * Tests for the run-record layer: which run ids pass the check, how runs left by other daemon
 * instances are reconciled, and how run records and logs are read from and written to the runs
 * folder of a state layout. Folder tests write raw JSON into a fresh temporary directory and
 * compare what the readers and the writer give back. Start-run tests build on a service fixture
 * and resolve an ownership context in SetUp. They call start_run directly or go through the HTTP
 * routes with current and answer, then check that refused runs leave no files, telemetry or active
 * work behind.
 */
#include "daemon/runs/runs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "support/service_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zorla::daemon::runs {
namespace {

namespace fs = std::filesystem;
using zorla::testing::file_names;
using zorla::testing::read_file;
using zorla::testing::TempDir;
using zorla::testing::write_file;

// The valid ids show the accepted shape: letters, digits and '-', '.', ':' or '_', up to 200
// characters. The invalid ones cover empty, 201 characters, a leading '-' or '.', a slash, a
// space, a path walk and non-ASCII bytes.
TEST(RunId, LettersDigitsAndAFewMarks) {
    const std::string two_hundred(200, 'a');
    const std::vector<std::string> valid = {"a", "7", two_hundred, "unix-ms-1700000000000-1", "A.b:c_d-e"};
    for (const auto& id : valid) EXPECT_TRUE(is_valid_run_id(id)) << id;
    const std::vector<std::string> invalid = {"", two_hundred + "a", "-a", ".a", "a/b", "a b", "../x", "a\xc3\xa9"};
    for (const auto& id : invalid) EXPECT_FALSE(is_valid_run_id(id)) << id;
}

// Builds a bare record with id "r", setting only the fields that reconcile_stale_run reads or
// rewrites; a recovery of nullopt means no earlier recovery note.
records::RunRecord stored(const std::string& status, std::optional<std::string> instance,
                          std::optional<std::string> recovery = std::nullopt) {
    records::RunRecord run;
    run.id = "r";
    run.status = status;
    run.daemon_instance_id = std::move(instance);
    run.recovery_status = std::move(recovery);
    return run;
}

// A run owned by this daemon keeps its status and loses any old note, as "queued" with "stale"
// shows. A running run of another instance becomes interrupted/previous-daemon when cleanup is
// confirmed. A queued run of another instance without confirmed cleanup becomes
// unknown/process-cleanup-unconfirmed. A run with no instance id becomes
// unknown/legacy-execution-unverified either way. A completed run keeps its status and drops its
// note. "Running" is left alone, so the status match is case-sensitive.
TEST(ReconcileStaleRun, RunsOfOtherDaemonsAreNoLongerActive) {
    struct Case {
        records::RunRecord run;
        bool cleanup_confirmed;
        std::string status;
        std::optional<std::string> recovery;
    };
    const std::string me = "1:unix-ms:1";
    const std::vector<Case> cases = {
        {stored("running", me), true, "running", std::nullopt},
        {stored("queued", me, "stale"), false, "queued", std::nullopt},
        {stored("running", "2:unix-ms:2"), true, "interrupted", "previous-daemon"},
        {stored("queued", "2:unix-ms:2"), false, "unknown", "process-cleanup-unconfirmed"},
        {stored("running", std::nullopt), true, "unknown", "legacy-execution-unverified"},
        {stored("running", std::nullopt), false, "unknown", "legacy-execution-unverified"},
        {stored("completed", "2:unix-ms:2", "previous-daemon"), true, "completed", std::nullopt},
        {stored("Running", std::nullopt), true, "Running", std::nullopt},
    };
    for (const auto& c : cases) {
        const records::RunRecord run = reconcile_stale_run(c.run, me, c.cleanup_confirmed);
        EXPECT_EQ(run.status, c.status) << c.run.status;
        EXPECT_EQ(run.recovery_status, c.recovery) << c.run.status;
        // In every case the instance id comes back unchanged; only status and recovery_status are
        // rewritten.
        EXPECT_EQ(run.daemon_instance_id, c.run.daemon_instance_id);
    }
}

// Each test gets its own temporary directory and a layout rooted there, so the runs folder starts
// empty.
class RunsFolder : public ::testing::Test {
protected:
    void run_file(const std::string& name, const std::string& text) { write_file(m_layout.runs_dir / name, text); }
    // Gives the smallest record the reader accepts. Any extra fields in more are spliced in before
    // createdAt, so they must end with a comma.
    static std::string run_text(const std::string& id, const std::string& created_at, const std::string& more = {},
                                const std::string& status = "completed") {
        return R"({"id":")" + id + R"(","status":")" + status + R"(","prompt":"p","command":["x"],"logPath":"l",)" +
               more + R"("createdAt":")" + created_at + R"("})";
    }
    std::vector<std::string> listed_ids() {
        // Reads as instance "me" with true passed, so a running run of another instance is listed
        // as interrupted, as the next test expects.
        auto runs = read_run_records(m_layout, "me", true);
        std::vector<std::string> ids;
        // A failed read becomes a single "error: ..." entry, so a mismatch prints the reader's
        // error in the test output.
        if (!runs.ok()) return {"error: " + runs.error().to_string()};
        for (const auto& run : *runs) ids.push_back(run.id + " " + run.status + " " + run.harness);
        return ids;
    }

    TempDir m_dir;
    state::StateLayout m_layout = state::state_layout_for_root(m_dir.path());
};

// The empty folder lists nothing. no-log-path.json lacks logPath and broken.json is cut off, so
// both are skipped. d.JSON is never listed, so the extension match is case-sensitive. The sort is
// by createdAt as text, newest first.
TEST_F(RunsFolder, NewestFirstSkippingWhatIsNotARun) {
    EXPECT_EQ(listed_ids(), std::vector<std::string>{});
    run_file("a.json", run_text("a", "unix-ms:9"));
    run_file("b.json", run_text("b", "unix-ms:10", R"("harness":"codex",)"));
    run_file("c.json", run_text("c", "unix-ms:90", R"("daemonInstanceId":"other",)", "running"));
    run_file("no-log-path.json", R"({"id":"n","status":"queued","prompt":"p","command":[],"createdAt":"unix-ms:1"})");
    run_file("broken.json", "{\"id\":");
    run_file("d.JSON", run_text("d", "unix-ms:99"));
    // Text order: "unix-ms:90" > "unix-ms:9" > "unix-ms:10"; a missing harness reads "varnholt".
    EXPECT_EQ(listed_ids(),
              (std::vector<std::string>{"c interrupted varnholt", "a completed varnholt", "b completed codex"}));

    // An entry that cannot be read hides nothing: it is left out, and said
    // once in the daemon log however often it is listed.
    fs::create_directories(m_layout.runs_dir / "x.json");
    // Two passes over the same unreadable entry, a directory named x.json, check that listing does
    // not fail and the skip is logged only once.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(listed_ids(),
                  (std::vector<std::string>{"c interrupted varnholt", "a completed varnholt", "b completed codex"}));
    }
    const std::string log = read_file(m_layout.server_log);
    const std::string said = "skipping unreadable record " + (m_layout.runs_dir / "x.json").string() + ": ";
    EXPECT_NE(log.find(said), std::string::npos) << log;
    // The first and last match being equal means the message occurs exactly once.
    EXPECT_EQ(log.find(said), log.rfind(said)) << log;
}

// All five runs share one createdAt. The expected order is taken from the same directory_iterator
// walk, so ties must keep listing order.
TEST_F(RunsFolder, EqualTimesKeepTheListingOrder) {
    for (const std::string id : {"r1", "r2", "r3", "r4", "r5"}) run_file(id + ".json", run_text(id, "unix-ms:5"));
    std::vector<std::string> listing;
    for (const auto& entry : fs::directory_iterator(m_layout.runs_dir)) {
        listing.push_back(entry.path().stem().string() + " completed varnholt");
    }
    EXPECT_EQ(listed_ids(), listing);
}

// A missing or invalid id is not an error: the result is ok with an empty optional. An existing
// file that does not parse is an error naming the path and the parser message.
TEST_F(RunsFolder, OneRunById) {
    run_file("abc.json", run_text("abc", "unix-ms:1", "", "running"));
    auto found = read_run_record_by_id(m_layout, "abc");
    ASSERT_TRUE(found.ok() && found->has_value());
    EXPECT_EQ((*found)->status, "running");  // as stored: the router reconciles
    for (const std::string id : {"missing", "", "../runs/abc", "a b"}) {
        auto none = read_run_record_by_id(m_layout, id);
        ASSERT_TRUE(none.ok()) << id;
        EXPECT_FALSE(none->has_value()) << id;
    }
    // "[]" is an empty array, and the reader reports that it expected a struct of 16 elements.
    run_file("bad.json", "[]");
    auto bad = read_run_record_by_id(m_layout, "bad");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().to_string(), "parse " + (m_layout.runs_dir / "bad.json").string() +
                                           ": invalid length 0, expected struct RunRecord with 16 elements at line 1 "
                                           "column 2");
}

// A found log gives 200 with its content. A missing one gives 404 with empty content, still naming
// the path it looked at.
TEST_F(RunsFolder, RunLogs) {
    run_file("abc.log", "hello\n");
    const RunLogOutcome found = read_run_log(m_layout, "abc");
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(json::to_compact(found.response), R"({"success":true,"path":")" +
                                                    (m_layout.runs_dir / "abc.log").string() +
                                                    R"(","content":"hello\n"})");
    const RunLogOutcome missing = read_run_log(m_layout, "nope");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(json::to_compact(missing.response),
              R"({"success":false,"path":")" + (m_layout.runs_dir / "nope.log").string() + R"(","content":""})");
    // An id that fails the check reads invalid-record.log.
    EXPECT_EQ(read_run_log(m_layout, "../abc").response.path, (m_layout.runs_dir / "invalid-record.log").string());
    EXPECT_EQ(read_run_log(m_layout, "../abc").status, 404);
    // Once invalid-record.log exists, any id that fails the check, here "a/b", reads its content.
    run_file("invalid-record.log", "odd");
    EXPECT_EQ(read_run_log(m_layout, "a/b").response.content, "odd");
}

// Fixes the exact written form: two-space indent, fixed field order, null for unset optionals, a
// trailing newline, and no recoveryStatus key when it is unset.
TEST_F(RunsFolder, WrittenWholeInThePrettyForm) {
    records::RunRecord run;
    run.id = "r1";
    run.status = "queued";
    run.prompt = "p";
    run.harness = "varnholt";
    run.command = {"varnholt", "--prompt", "p"};
    run.log_path = "/l";
    run.created_at = "unix-ms:1";
    run.daemon_instance_id = "1:unix-ms:1";
    ASSERT_TRUE(write_run_record(m_layout, run).ok());
    EXPECT_EQ(read_file(m_layout.runs_dir / "r1.json"),
              "{\n  \"id\": \"r1\",\n  \"status\": \"queued\",\n  \"prompt\": \"p\",\n  \"workspace\": null,\n"
              "  \"agentId\": null,\n  \"harness\": \"varnholt\",\n  \"command\": [\n    \"varnholt\",\n"
              "    \"--prompt\",\n    \"p\"\n  ],\n  \"logPath\": \"/l\",\n  \"createdAt\": \"unix-ms:1\",\n"
              "  \"startedAt\": null,\n  \"completedAt\": null,\n  \"exitCode\": null,\n"
              "  \"daemonInstanceId\": \"1:unix-ms:1\"\n}\n");
    // Replaced whole: nothing but the record is left in the folder.
    run.status = "running";
    // After rewriting, r1.json is the only name in the folder, so no side file is left behind.
    ASSERT_TRUE(write_run_record(m_layout, run).ok());
    EXPECT_EQ(file_names(m_layout.runs_dir), std::set<std::string>{"r1.json"});
    fs::remove_all(m_layout.runs_dir);
    // With a plain file where the runs folder should be, the write must report failure.
    write_file(m_layout.runs_dir, "in the way");
    EXPECT_FALSE(write_run_record(m_layout, run).ok());
}

// m_ownership is resolved only after the base fixture's SetUp has run.
class StartRunTest : public testing::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        m_ownership = resolved();
    }
    state::OwnershipContext m_ownership;
};

// Refusals are checked in turn. Not accepting work gives 503 "rejected" with a generated
// "unix-ms-" id. No ownership or a read-only one gives 403. A claimed native drain gives 503
// "rejected". No runtime gives 503 "failed".
TEST_F(StartRunTest, RefusedRunsAreNeitherWrittenNorCounted) {
    records::RunRequest request;
    request.prompt = "p";
    m_context->accepting_work = false;
    const StartedRun closed = start_run(*m_context, request, &m_ownership);
    EXPECT_EQ(closed.status, 503);
    EXPECT_EQ(closed.run.status, "rejected");
    EXPECT_TRUE(closed.run.id.starts_with("unix-ms-"));
    // A rejected run's log path lies in the service's own folder.
    EXPECT_EQ(closed.run.log_path, (m_layout.runs_dir / (closed.run.id + ".log")).string());
    m_context->accepting_work = true;

    state::OwnershipContext read_only = m_ownership;
    read_only.can_write = false;
    EXPECT_EQ(start_run(*m_context, request, nullptr).status, 403);
    EXPECT_EQ(start_run(*m_context, request, &read_only).status, 403);

    // Claim and release use the same owner "op" around one start, so later starts are no longer
    // drained.
    ASSERT_TRUE(state::claim_native_drain(m_context->native_drain, "op").ok());
    const StartedRun draining = start_run(*m_context, request, &m_ownership);
    EXPECT_EQ(draining.status, 503);
    EXPECT_EQ(draining.run.status, "rejected");
    ASSERT_TRUE(state::release_native_drain(m_context->native_drain, "op").ok());

    // Without a runtime for its task the run cannot start: "failed", and its
    // slot is back at once.
    const StartedRun no_runtime = start_run(*m_context, request, &m_ownership);
    EXPECT_EQ(no_runtime.status, 503);
    EXPECT_EQ(no_runtime.run.status, "failed");
    EXPECT_EQ(no_runtime.run.daemon_instance_id, testing::k_instance_id);

    // None of the refused starts leaves counted work, a run file in either runs folder, or a
    // telemetry file.
    EXPECT_EQ(active_work(), 0u);
    EXPECT_EQ(file_names(m_ownership.layout.runs_dir), std::set<std::string>{});
    EXPECT_EQ(file_names(m_layout.runs_dir), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(m_ownership.layout.telemetry_file));
}

// abc belongs to instance 9 and is running, so it reads as interrupted/previous-daemon. Its stored
// recoveryStatus "x" is replaced, and missing fields come out as null or the default harness.
TEST_F(StartRunTest, ReadRoutesOfTheDataset) {
    const auto& runs_dir = m_ownership.layout.runs_dir;
    write_file(runs_dir / "abc.json",
               R"({"id":"abc","status":"running","prompt":"p","command":[],"logPath":"l","createdAt":"unix-ms:2",)"
               R"("daemonInstanceId":"9:unix-ms:9","recoveryStatus":"x"})");
    write_file(runs_dir / "mine.json",
               R"({"id":"mine","status":"queued","prompt":"p","command":[],"logPath":"l","createdAt":"unix-ms:1",)"
               R"("daemonInstanceId":")" + std::string(testing::k_instance_id) + R"("})");
    write_file(runs_dir / "abc.log", "log of abc");
    const std::string abc =
        R"({"id":"abc","status":"interrupted","prompt":"p","workspace":null,"agentId":null,"harness":"varnholt",)"
        R"("command":[],"logPath":"l","createdAt":"unix-ms:2","startedAt":null,"completedAt":null,"exitCode":null,)"
        R"("daemonInstanceId":"9:unix-ms:9","recoveryStatus":"previous-daemon"})";
    EXPECT_EQ(answer(current("GET", "/runs/abc")), "200 " + abc);
    // A doubled "/runs//runs/" prefix resolves to the same run.
    EXPECT_EQ(answer(current("GET", "/runs//runs/abc")), "200 " + abc);
    const std::string listing = answer(current("GET", "/runs"));
    ASSERT_TRUE(listing.starts_with(R"(200 {"success":true,"runs":[)" + abc + R"(,{"id":"mine","status":"queued")"))
        << listing;

    // With cleanup unconfirmed, the same stored run now reads "unknown", so reconciliation is done
    // per request from the context flag.
    m_context->cleanup_confirmed = false;
    EXPECT_NE(answer(current("GET", "/runs/abc")).find(R"("status":"unknown")"), std::string::npos);

    // An empty id, a missing run, an invalid id and a trailing slash all give "404 null".
    for (const std::string path : {"/runs/", "/runs/missing", "/runs/a b", "/runs/abc/"}) {
        EXPECT_EQ(answer(current("GET", path)), "404 null") << path;
    }
    const std::string log = R"(200 {"success":true,"path":")" + (runs_dir / "abc.log").string() +
                            R"(","content":"log of abc"})";
    // The log route accepts doubled slashes, a repeated "logs" and a doubled prefix.
    for (const std::string path : {"/runs/abc/logs", "/runs/abc//logs", "/runs/abc/logs/logs", "/runs//runs/abc/logs"}) {
        EXPECT_EQ(answer(current("GET", path)), log) << path;
    }
    // "../" fails the id check, so the route reports a 404 for invalid-record.log.
    EXPECT_EQ(answer(current("GET", "/runs/../logs")),
              R"(404 {"success":false,"path":")" + (runs_dir / "invalid-record.log").string() + R"(","content":""})");
    // Only GET is routed for a single run; POST gives the fixture's not-found answer.
    EXPECT_EQ(answer(current("POST", "/runs/abc")), testing::k_not_found_404);
    EXPECT_EQ(active_work(), 0u);
}

// An empty body fails JSON parsing, and the reader's message is returned as the error; no work is
// counted.
TEST_F(StartRunTest, RunBodiesThatDoNotParseAreRefusedWithTheReaderError) {
    EXPECT_EQ(answer(current("POST", "/runs", "")),
              "error: parse JSON request body: EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(active_work(), 0u);
}

}  // namespace
}  // namespace zorla::daemon::runs
