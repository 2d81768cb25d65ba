// The native work-intent journal: the files a run leaves while it lives, how
// a dropped intent settles, and what the next daemon's recovery makes of
// what it finds.

#include "native_work_intents/journal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <chrono>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "owned_jobs/owned_job.hpp"
#include "state/drain.hpp"
#include "state/layout.hpp"
#include "state/records.hpp"
#include "support/child.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/owned_jobs.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zorla::native_work_intents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorla::testing::read_file;
using zorla::testing::TempDir;
using zorla::testing::write_file;

constexpr std::string_view k_unsafe = "Unsafe native work journal";
constexpr std::string_view k_file_exists = "File exists (os error 17)";
/// Per test process: job names derive from it, and test cases run as
/// parallel processes that must not share a job.
const std::string k_instance = std::to_string(::getpid()) + ":unix-ms:1700000000000";
// Linux never hands out a process id at or above 2^22, so nothing runs
// under this id and no process group has it.
constexpr std::uint32_t k_gone_pid = 4194304;

std::string job_name(std::string_view run_id) { return owned_job_name_for_run(k_instance, run_id); }

/// A receipt as the supervisor writes it, with `drained` as given.
std::string receipt_json(std::string_view job, std::string_view drained = "true") {
    std::string escaped;
    for (char c : job) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return R"({"drained":)" + std::string(drained) + R"(,"jobName":")" + escaped + R"(","version":1})";
}

std::string drained_receipt(std::string_view job) { return receipt_json(job); }

std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Journal : public ::testing::Test {
protected:
    bool cleanup_unconfirmed() { return state::native_drain_blocks_work(m_drain); }

    Result<NativeWorkIntent> begin(std::string_view run_id) {
        return begin_work_intent(m_layout, run_id, k_instance, m_drain);
    }

    TempDir m_dir;
    fs::path m_root = m_dir / "home";
    state::StateLayout m_layout = state::state_layout_for_root(m_root);
    fs::path m_journal = m_root / "native-work-intents";
    state::NativeDrainState m_drain;
};

// ---- names ------------------------------------------------------------------------

TEST(OwnedJobNameForRun, HashesInstanceAndRunId) {
    EXPECT_EQ(owned_job_name_for_run("4242:unix-ms:1700000000000", "run-1"),
              "Global\\VarnholtZorla-a0f19ccbbc4f0c75a1d3919d086ac608aaf44f3e614301d9f8b3daf0015c57cf");
    EXPECT_EQ(owned_job_name_for_run("4242:unix-ms:1700000000000", "run-2"),
              "Global\\VarnholtZorla-776e4c316dd0d75eda9cd426609e2d7d52b4a94b36d7379c2046d54788e268da");
    EXPECT_EQ(owned_job_name_for_run("4243:unix-ms:1700000000000", "run-1"),
              "Global\\VarnholtZorla-fc4f9566f77da8c8945c6d775776a1775b5dd56b0477b9000c201404c07590a4");
    EXPECT_TRUE(owned_jobs::check_owned_job_name(job_name("run-1")).ok());
}

// ---- the life of one intent ---------------------------------------------------------

TEST_F(Journal, BeginAttachAndDrainLeaveTheExpectedFiles) {
    const std::uint64_t before = owned_jobs::system_uptime_ms();
    auto begun = begin("run-1");
    ASSERT_TRUE(begun.ok()) << begun.error().to_string();
    const std::uint64_t after = owned_jobs::system_uptime_ms();
    NativeWorkIntent& intent = *begun;

    EXPECT_EQ(intent.path, m_journal / "run-1.json");
    EXPECT_EQ(intent.receipt_path(), m_journal / "run-1.drained");
    ASSERT_TRUE(intent.record.boot_uptime_ms.has_value());
    EXPECT_GE(*intent.record.boot_uptime_ms, before);
    EXPECT_LE(*intent.record.boot_uptime_ms, after);
    const std::string job = "Global\\\\VarnholtZorla-" + job_name("run-1").substr(21);
    const std::string head = R"({"version":1,"daemonPid":)" + std::to_string(::getpid()) +
                             R"(,"daemonInstance":")" + k_instance + R"(",)";
    // Where the supervisor would make the job's cgroup, when this machine
    // has a cgroup v2 hierarchy: a later daemon looks there.
    const auto cgroup = owned_jobs::owned_job_cgroup(job_name("run-1"));
    EXPECT_EQ(intent.record.cgroup, cgroup ? std::optional<std::string>(cgroup->string()) : std::nullopt);
    const std::string tail = R"(,"jobName":")" + job + R"(","bootUptimeMs":)" +
                             std::to_string(*intent.record.boot_uptime_ms) +
                             (cgroup ? R"(,"cgroup":")" + cgroup->string() + R"(")" : std::string()) + "}";
    EXPECT_EQ(read_file(intent.path), head + R"("group":null)" + tail);
    EXPECT_EQ(listing(m_journal), std::vector<std::string>{"run-1.json"});

    intent.retain = true;
    intent.record.group = 31337;
    auto rewritten = write_work_intent(intent, IntentWrite::rewrite);
    ASSERT_TRUE(rewritten.ok()) << rewritten.error().to_string();
    EXPECT_EQ(read_file(intent.path), head + R"("group":31337)" + tail);
    EXPECT_EQ(listing(m_journal), std::vector<std::string>{"run-1.json"});

    // The supervisor's receipt and a temporary of its own: the receipt goes
    // with the intent, the temporary stays.
    write_file(intent.receipt_path(), drained_receipt(job_name("run-1")));
    write_file(m_journal / "run-1.drain-pending", "{");
    auto drained = mark_work_intent_drained(intent);
    ASSERT_TRUE(drained.ok()) << drained.error().to_string();
    EXPECT_TRUE(intent.finished);
    EXPECT_EQ(listing(m_journal), std::vector<std::string>{"run-1.drain-pending"});

    { NativeWorkIntent settled = std::move(intent); }
    EXPECT_FALSE(cleanup_unconfirmed());
}

TEST_F(Journal, BeginCreatesTheJournalWithItsParents) {
    m_root = m_dir / "deep" / "er" / "home";
    m_layout = state::state_layout_for_root(m_root);
    auto begun = begin("run-1");
    ASSERT_TRUE(begun.ok()) << begun.error().to_string();
    EXPECT_TRUE(fs::is_regular_file(m_root / "native-work-intents" / "run-1.json"));
    begun->finished = true;
}

TEST_F(Journal, ALeftoverTemporaryMakesTheNextWriteFail) {
    auto begun = begin("run-1");
    ASSERT_TRUE(begun.ok()) << begun.error().to_string();
    const std::string first = read_file(begun->path);

    // A rewrite that died after creating its temporary.
    write_file(m_journal / "run-1.pending", R"({"version":1,"dae)");
    begun->retain = true;
    begun->record.group = 7;
    auto rewritten = write_work_intent(*begun, IntentWrite::rewrite);
    ASSERT_FALSE(rewritten.ok());
    EXPECT_EQ(rewritten.error().to_string(), k_file_exists);
    EXPECT_EQ(read_file(begun->path), first);
    EXPECT_EQ(read_file(m_journal / "run-1.pending"), R"({"version":1,"dae)");
    begun->finished = true;

    // The first write goes through the temporary too, so a leftover one
    // stops it before any intent exists; the half-made intent then finds no
    // file to remove, and cleanup cannot be confirmed.
    write_file(m_journal / "run-2.pending", "");
    auto second = begin("run-2");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().to_string(), k_file_exists);
    EXPECT_FALSE(fs::exists(m_journal / "run-2.json"));
    EXPECT_TRUE(cleanup_unconfirmed());
}

TEST_F(Journal, AStagedRewriteIsCommittedByAMoveOrRemovedWhenDropped) {
    auto begun = begin("run-1");
    ASSERT_TRUE(begun.ok()) << begun.error().to_string();
    NativeWorkIntent& intent = *begun;
    const std::string first = read_file(intent.path);

    // Staged while the worker is being admitted: the intent is untouched.
    auto staged = stage_work_intent_rewrite(intent, 4242);
    ASSERT_TRUE(staged.ok()) << staged.error().to_string();
    EXPECT_EQ(read_file(intent.path), first);
    EXPECT_EQ(listing(m_journal), (std::vector<std::string>{"run-1.json", "run-1.pending"}));

    // Admitted: the record now says what was staged, and the move finishes it.
    intent.retain = true;
    intent.record.group = 4242;
    auto committed = commit_work_intent_rewrite(intent, *staged);
    ASSERT_TRUE(committed.ok()) << committed.error().to_string();
    std::string expected;
    records::serialize_native_work_intent(intent.record, expected);
    EXPECT_EQ(read_file(intent.path), expected);
    EXPECT_EQ(listing(m_journal), std::vector<std::string>{"run-1.json"});

    // The record moved on from what was staged: the whole rewrite is done.
    auto stale = stage_work_intent_rewrite(intent, 1);
    ASSERT_TRUE(stale.ok());
    intent.record.group = 5151;
    ASSERT_TRUE(commit_work_intent_rewrite(intent, *stale).ok());
    expected.clear();
    records::serialize_native_work_intent(intent.record, expected);
    EXPECT_EQ(read_file(intent.path), expected);
    EXPECT_EQ(listing(m_journal), std::vector<std::string>{"run-1.json"});

    // Never committed (the worker was not admitted): the staged file goes.
    { auto dropped = stage_work_intent_rewrite(intent, 99); ASSERT_TRUE(dropped.ok()); }
    EXPECT_EQ(listing(m_journal), std::vector<std::string>{"run-1.json"});
    EXPECT_EQ(read_file(intent.path), expected);

    // A temporary another rewrite left is not ours to stage over or remove.
    write_file(m_journal / "run-1.pending", "left");
    auto refused = stage_work_intent_rewrite(intent, 7);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), k_file_exists);
    EXPECT_EQ(read_file(m_journal / "run-1.pending"), "left");
    intent.finished = true;
}

TEST_F(Journal, TheFirstWriteNeverReplacesAnIntent) {
    auto begun = begin("run-1");
    ASSERT_TRUE(begun.ok()) << begun.error().to_string();
    auto again = write_work_intent(*begun, IntentWrite::first);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().to_string(), k_file_exists);
    EXPECT_EQ(listing(m_journal), std::vector<std::string>{"run-1.json"});
    begun->finished = true;
}

// ---- dropping an unsettled intent -----------------------------------------------------

TEST_F(Journal, DroppingBeforeAttachRemovesTheFiles) {
    {
        auto begun = begin("run-1");
        ASSERT_TRUE(begun.ok()) << begun.error().to_string();
        write_file(begun->receipt_path(), drained_receipt(job_name("run-1")));
    }
    EXPECT_TRUE(fs::is_empty(m_journal));
    EXPECT_FALSE(cleanup_unconfirmed());
}

TEST_F(Journal, DroppingBeforeAttachWithoutItsFileLeavesCleanupUnconfirmed) {
    {
        auto begun = begin("run-1");
        ASSERT_TRUE(begun.ok()) << begun.error().to_string();
        fs::remove(begun->path);
    }
    EXPECT_TRUE(cleanup_unconfirmed());
}

TEST_F(Journal, DroppingAfterAttachKeepsTheFilesForTheRecovery) {
    {
        auto begun = begin("run-1");
        ASSERT_TRUE(begun.ok()) << begun.error().to_string();
        begun->retain = true;
        write_file(begun->receipt_path(), drained_receipt(job_name("run-1")));
    }
    EXPECT_EQ(listing(m_journal), (std::vector<std::string>{"run-1.drained", "run-1.json"}));
    EXPECT_TRUE(cleanup_unconfirmed());
}

TEST_F(Journal, AMovedIntentSettlesOnceWhereItWentTo) {
    auto begun = begin("run-1");
    ASSERT_TRUE(begun.ok()) << begun.error().to_string();
    std::optional<NativeWorkIntent> moved;
    moved.emplace(std::move(*begun));
    { auto gone = std::move(begun); }
    EXPECT_TRUE(fs::exists(m_journal / "run-1.json"));
    moved.reset();
    EXPECT_FALSE(fs::exists(m_journal / "run-1.json"));
    EXPECT_FALSE(cleanup_unconfirmed());
}

// ---- the journal folder itself --------------------------------------------------------

TEST_F(Journal, AJournalThatIsNotARealFolderIsRefused) {
    const struct {
        const char* name;
        void (*make)(const fs::path& journal, const fs::path& elsewhere);
    } cases[] = {
        {"file", [](const fs::path& journal, const fs::path&) { write_file(journal, "not a folder"); }},
        {"link to a folder",
         [](const fs::path& journal, const fs::path& elsewhere) {
             fs::create_directories(elsewhere);
             fs::create_directory_symlink(elsewhere, journal);
         }},
        {"dangling link",
         [](const fs::path& journal, const fs::path& elsewhere) { fs::create_symlink(elsewhere, journal); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path root = dir / "home";
        const fs::path elsewhere = dir / "elsewhere";
        fs::create_directories(root);
        c.make(root / "native-work-intents", elsewhere);
        const auto layout = state::state_layout_for_root(root);
        state::NativeDrainState drain;

        auto begun = begin_work_intent(layout, "run-1", k_instance, drain);
        ASSERT_FALSE(begun.ok());
        EXPECT_EQ(begun.error().to_string(), k_unsafe);
        auto recovered = recover_native_work_intents(layout);
        ASSERT_FALSE(recovered.ok());
        EXPECT_EQ(recovered.error().to_string(), k_unsafe);
        EXPECT_FALSE(fs::exists(elsewhere / "run-1.json"));
        EXPECT_FALSE(fs::exists(elsewhere / "run-1.pending"));
        // Refused before an intent existed: nothing to settle.
        EXPECT_FALSE(state::native_drain_blocks_work(drain));
    }
}

// ---- recovery -------------------------------------------------------------------------

std::string intent_json(std::uint8_t version, std::uint32_t pid, std::optional<std::uint32_t> group,
                        std::optional<std::string> job, std::optional<std::uint64_t> uptime,
                        std::optional<std::string> cgroup = std::nullopt) {
    records::Record record;
    record.version = version;
    record.daemon_pid = pid;
    record.daemon_instance = "1:unix-ms:1";
    record.group = group;
    record.job_name = std::move(job);
    record.boot_uptime_ms = uptime;
    record.cgroup = std::move(cgroup);
    std::string out;
    records::serialize_native_work_intent(record, out);
    return out;
}

TEST_F(Journal, RecoverySettlesWhatIsProvablyGoneAndKeepsTheRest) {
    const std::uint64_t now = owned_jobs::system_uptime_ms();
    const std::uint64_t later = now + 3'600'000;
    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto own_group = static_cast<std::uint32_t>(::getpgrp());
    const std::string job = job_name("run-x");
    const std::string pipe = "VarnholtZorla-" + job.substr(21);
    const struct {
        const char* name;
        std::string intent;
        std::optional<std::string> receipt;
        bool kept;
        /// A folder to make below the test's folder first.
        std::optional<std::string> folder = std::nullopt;
    } cases[] = {
        {"unknown version", intent_json(2, k_gone_pid, std::nullopt, std::nullopt, std::nullopt), {}, true},
        {"its daemon still runs", intent_json(1, self, std::nullopt, std::nullopt, std::nullopt), {}, true},
        {"drained receipt for its job", intent_json(1, k_gone_pid, k_gone_pid, job, now), drained_receipt(job), false},
        // Without a supervisor, a cgroup or a live group nothing of the job
        // can remain, whatever else the journal holds.
        {"receipt for another job", intent_json(1, k_gone_pid, k_gone_pid, job, 0), drained_receipt(job_name("run-y")),
         false},
        {"receipt not saying drained", intent_json(1, k_gone_pid, k_gone_pid, job, 0),
         receipt_json(job, R"("true")"), false},
        {"job missing, begun before this boot", intent_json(1, k_gone_pid, k_gone_pid, job, later), {}, false},
        {"job missing, begun in this boot", intent_json(1, k_gone_pid, k_gone_pid, job, 0), {}, false},
        {"job missing, no uptime", intent_json(1, k_gone_pid, k_gone_pid, job, std::nullopt), {}, false},
        {"job never attached (group null)", intent_json(1, k_gone_pid, std::nullopt, job, now), {}, false},
        {"no job, no group", intent_json(1, k_gone_pid, std::nullopt, std::nullopt, std::nullopt), {}, false},
        {"no job, a group", intent_json(1, k_gone_pid, k_gone_pid, std::nullopt, std::nullopt), {}, true},
        // The recovering daemon's own group is never taken for a job's
        // (nor ended: this test goes on).
        {"the daemon's own group", intent_json(1, k_gone_pid, own_group, job, now), {}, false},
        // Everything in a recorded cgroup would be ended: only the job's
        // own cgroup folder is believed.
        {"a cgroup that is not the job's", intent_json(1, k_gone_pid, k_gone_pid, job, now, "/"), {}, true},
        {"a folder named after the job, not a cgroup", intent_json(1, k_gone_pid, k_gone_pid, job, now, "@/" + pipe),
         {}, true, pipe},
        {"a relative cgroup path", intent_json(1, k_gone_pid, k_gone_pid, job, now, pipe), {}, true},
        {"array form", R"([1,)" + std::to_string(k_gone_pid) + R"(,"i",null])", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path journal = dir / "native-work-intents";
        std::string intent = c.intent;
        if (c.folder) {
            fs::create_directories(dir / *c.folder);
            intent.replace(intent.find("@"), 1, dir.path().string());
        }
        write_file(journal / "run-x.json", intent);
        if (c.receipt) write_file(journal / "run-x.drained", *c.receipt);
        std::vector<std::string> notes;
        const auto note = [&notes](const fs::path& file, const std::string& why) {
            notes.push_back(file.filename().string() + ": " + why);
        };

        auto recovered = recover_native_work_intents(state::state_layout_for_root(dir.path()), note);
        ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
        EXPECT_EQ(*recovered, c.kept);
        EXPECT_EQ(fs::exists(journal / "run-x.json"), c.kept);
        if (c.kept) {
            EXPECT_EQ(read_file(journal / "run-x.json"), intent);
            // Said once, naming the intent.
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_TRUE(notes[0].starts_with("run-x.json: ")) << notes[0];
        } else {
            EXPECT_TRUE(notes.empty()) << notes[0];
        }
        // A receipt goes with its settled run, and stays with one that stays.
        EXPECT_EQ(fs::exists(journal / "run-x.drained"), c.receipt.has_value() && c.kept);
    }
}

TEST_F(Journal, RecoverySaysWhyAnIntentStays) {
    write_file(m_journal / "a.json", intent_json(2, k_gone_pid, std::nullopt, std::nullopt, std::nullopt));
    write_file(m_journal / "b.json", intent_json(1, k_gone_pid, k_gone_pid, job_name("b"), 0, "/"));
    std::vector<std::string> notes;
    auto recovered = recover_native_work_intents(m_layout, [&notes](const fs::path& file, const std::string& why) {
        notes.push_back(file.string() + " " + why);
    });
    ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
    EXPECT_TRUE(*recovered);
    EXPECT_EQ(notes, (std::vector<std::string>{
                         (m_journal / "a.json").string() + " its version is not 1",
                         (m_journal / "b.json").string() + " its job cannot be inspected: Invalid owned job cgroup",
                     }));
}

TEST_F(Journal, RecoveryAnswersKeptWhenAnyIntentStays) {
    write_file(m_journal / "a.json", intent_json(1, k_gone_pid, std::nullopt, std::nullopt, std::nullopt));
    write_file(m_journal / "b.json", intent_json(2, k_gone_pid, std::nullopt, std::nullopt, std::nullopt));
    write_file(m_journal / "c.json", intent_json(1, k_gone_pid, std::nullopt, std::nullopt, std::nullopt));
    auto recovered = recover_native_work_intents(m_layout);
    ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
    EXPECT_TRUE(*recovered);
    EXPECT_EQ(listing(m_journal), std::vector<std::string>{"b.json"});
}

TEST_F(Journal, RecoveryRemovesWhatBelongsToNoIntentThatStays) {
    // What a crash in the middle of writes leaves: torn temporaries, and a
    // receipt whose intent is already gone. None of it is an intent, none
    // is read, and nothing will ever use it. The files of an intent that
    // stays stay with it.
    write_file(m_journal / "run-1.pending", R"({"version":1,"dae)");
    write_file(m_journal / "run-2.drained", "not json");
    write_file(m_journal / "run-3.drain-pending", "");
    write_file(m_journal / "run-4.json", intent_json(2, k_gone_pid, std::nullopt, std::nullopt, std::nullopt));
    write_file(m_journal / "run-4.pending", "{");
    write_file(m_journal / "run-4.drained", "{");
    auto recovered = recover_native_work_intents(m_layout);
    ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
    EXPECT_TRUE(*recovered);
    EXPECT_EQ(listing(m_journal), (std::vector<std::string>{"run-4.drained", "run-4.json", "run-4.pending"}));

    // Once that one settles too, nothing is left.
    write_file(m_journal / "run-4.json", intent_json(1, k_gone_pid, std::nullopt, std::nullopt, std::nullopt));
    recovered = recover_native_work_intents(m_layout);
    ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
    EXPECT_FALSE(*recovered);
    EXPECT_EQ(listing(m_journal), std::vector<std::string>{});
}

TEST_F(Journal, RecoveryFailsOnWhatIsNotAnIntent) {
    const struct {
        const char* name;
        void (*make)(const fs::path& entry);
        std::string error;
    } cases[] = {
        {"text note", [](const fs::path& entry) { write_file(entry, "remember the milk\n"); },
         "expected value at line 1 column 1"},
        {"folder", [](const fs::path& entry) { fs::create_directories(entry); }, "invalid ownership record"},
        {"too large", [](const fs::path& entry) { write_file(entry, std::string(4097, ' ')); },
         "invalid ownership record"},
        {"incomplete record", [](const fs::path& entry) { write_file(entry, R"({"version":1})"); },
         "missing field `daemonPid` at line 1 column 13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path journal = dir / "native-work-intents";
        // Settled intents before the bad entry are removed, the rest stay.
        const std::string settled = intent_json(1, k_gone_pid, std::nullopt, std::nullopt, std::nullopt);
        write_file(journal / "a.json", settled);
        c.make(journal / "m.txt");
        write_file(journal / "z.json", settled);

        auto recovered = recover_native_work_intents(state::state_layout_for_root(dir.path()));
        ASSERT_FALSE(recovered.ok());
        EXPECT_EQ(recovered.error().to_string(), c.error);
        EXPECT_FALSE(fs::exists(journal / "a.json"));
        EXPECT_TRUE(fs::exists(journal / "m.txt"));
        EXPECT_TRUE(fs::exists(journal / "z.json"));
    }
}

TEST_F(Journal, RecoveryAsksTheSupervisorOfALiveJob) {
    const std::string job = job_name("run-live");
    const fs::path journal = m_dir / "native-work-intents";
    const fs::path receipt = journal / "run-live.drained";
    fs::create_directories(journal);
    const auto supervisor = testing::start_supervisor(job, receipt, m_dir / "supervisor.err");
    ASSERT_EQ(supervisor->read_line(15s), testing::k_ready);
    const auto layout = state::state_layout_for_root(m_dir.path());

    // No worker yet: the job exists and is empty.
    const std::string begun = intent_json(1, k_gone_pid, std::nullopt, job, std::nullopt);
    write_file(journal / "run-live.json", begun);
    auto recovered = recover_native_work_intents(layout);
    ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
    EXPECT_FALSE(*recovered);
    EXPECT_FALSE(fs::exists(journal / "run-live.json"));

    // A launcher proved itself and waits for its go-ahead: the job is
    // active. Its daemon is gone, so what is left of the job is ended, as a
    // closed job ends its processes, and then the intent goes.
    auto pipe = owned_jobs::owned_pipe_name(job);
    ASSERT_TRUE(pipe.ok()) << pipe.error().to_string();
    testing::Child launcher({testing::daemon_program(), "--ownership-launch", "/bin/true"},
                            {.environment = {{"VARNHOLT_ZORLA_WIN_JOB_PIPE", *pipe}}});
    ASSERT_EQ(supervisor->read_line(15s), testing::attached_line(launcher.pid()));
    const std::string attached =
        intent_json(1, k_gone_pid, static_cast<std::uint32_t>(launcher.pid()), job, owned_jobs::system_uptime_ms());
    write_file(journal / "run-live.json", attached);
    recovered = recover_native_work_intents(layout);
    ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
    EXPECT_FALSE(*recovered);
    EXPECT_FALSE(fs::exists(journal / "run-live.json"));
    EXPECT_TRUE(launcher.wait(5s).has_value());
    auto status = owned_jobs::query_owned_job(job);
    ASSERT_TRUE(status.ok()) << status.error().to_string();
    EXPECT_EQ(*status, owned_jobs::OwnedJobStatus::empty);

    // Once the supervisor has emptied the job its receipt settles the intent,
    // and goes with it.
    write_file(journal / "run-live.json", begun);
    supervisor->close_input();
    ASSERT_TRUE(supervisor->wait(15s).has_value());
    recovered = recover_native_work_intents(layout);
    ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
    EXPECT_FALSE(*recovered);
    EXPECT_FALSE(fs::exists(journal / "run-live.json"));
    EXPECT_FALSE(fs::exists(receipt));
}

/// Whether the process exists and is not a zombie.
bool alive(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

/// The pid a process wrote into `file`, once it is there (0 after 15 s).
pid_t wait_for_pid(const fs::path& file) {
    pid_t pid = 0;
    testing::eventually(
        [&] {
            const std::string text = read_file(file);
            if (text.empty() || text.back() != '\n') return false;
            pid = static_cast<pid_t>(std::stol(text));
            return true;
        },
        15s);
    return pid;
}

TEST_F(Journal, RecoveryEndsAJobWhoseSupervisorAndLauncherWereKilled) {
    // The run's harness has left a process in its group and one in a
    // session of its own; then the supervisor and the launcher die at
    // once, so no lifeline ends anything. The earlier daemon is gone too.
    const std::string job = job_name("run-orphan");
    const fs::path journal = m_dir / "native-work-intents";
    fs::create_directories(journal);
    auto supervisor = testing::start_supervisor(job, journal / "run-orphan.drained", m_dir / "supervisor.err");
    ASSERT_EQ(supervisor->read_line(15s), testing::k_ready);
    auto pipe = owned_jobs::owned_pipe_name(job);
    ASSERT_TRUE(pipe.ok());
    const fs::path escaped_file = m_dir / "escaped";
    const fs::path stayed_file = m_dir / "stayed";
    const std::string workload = "setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > '" +
                                 escaped_file.string() + "'; sleep 300 & echo $! > '" + stayed_file.string() +
                                 "'; wait";
    testing::Child launcher({testing::daemon_program(), "--ownership-launch", "sh", "-c", workload},
                            {.environment = {{"VARNHOLT_ZORLA_WIN_JOB_PIPE", *pipe}}});
    ASSERT_EQ(supervisor->read_line(15s), testing::attached_line(launcher.pid()));
    launcher.write("start\n");
    const pid_t escaped = wait_for_pid(escaped_file);
    const pid_t stayed = wait_for_pid(stayed_file);
    ASSERT_GT(escaped, 0);
    ASSERT_GT(stayed, 0);
    const auto cgroup = owned_jobs::owned_job_cgroup(job);
    const bool in_cgroup = cgroup && fs::exists(*cgroup);
    // The launcher leads the job's group.
    const auto group = static_cast<std::uint32_t>(launcher.pid());

    launcher.signal(SIGKILL);
    ASSERT_TRUE(launcher.wait(5s).has_value());
    supervisor->signal(SIGKILL);
    ASSERT_TRUE(supervisor->wait(5s).has_value());
    ASSERT_TRUE(alive(stayed));
    ASSERT_TRUE(alive(escaped));
    auto status = owned_jobs::query_owned_job(job, {group, cgroup});
    ASSERT_TRUE(status.ok()) << status.error().to_string();
    EXPECT_EQ(*status, owned_jobs::OwnedJobStatus::active);

    write_file(journal / "run-orphan.json",
               intent_json(1, k_gone_pid, group, job,
                           owned_jobs::system_uptime_ms(), cgroup ? std::optional(cgroup->string()) : std::nullopt));
    auto recovered = recover_native_work_intents(state::state_layout_for_root(m_dir.path()));
    ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
    EXPECT_FALSE(*recovered);
    EXPECT_FALSE(fs::exists(journal / "run-orphan.json"));
    EXPECT_FALSE(alive(stayed));
    if (in_cgroup) {
        // A cgroup holds what left the group too, and its folder goes.
        EXPECT_FALSE(alive(escaped));
        EXPECT_FALSE(fs::exists(*cgroup));
    } else {
        // The process-group fallback cannot find what left the group.
        ::kill(escaped, SIGKILL);
    }
    status = owned_jobs::query_owned_job(job, {group, cgroup});
    ASSERT_TRUE(status.ok()) << status.error().to_string();
    EXPECT_EQ(*status, owned_jobs::OwnedJobStatus::missing);
}

TEST_F(Journal, RecoveryRemovesWhatSettledRunsLeftBehind) {
    const fs::path runs = m_root / "owners" / "owner-1" / "datasets" / "data-1" / "app" / "native-runs";
    write_file(runs / "run-done" / "config.json", R"({"auth":{"token":"secret"}})");
    write_file(runs / "run-kept" / "config.json", R"({"auth":{"token":"secret"}})");
    // An intent that has to stay keeps its run's configuration: the run may
    // still be at work.
    write_file(m_journal / "run-kept.json", intent_json(2, k_gone_pid, std::nullopt, std::nullopt, std::nullopt));

    // Temporaries of the shared writer: of a process that is gone, of one
    // that runs (this test), and names that only look alike.
    const pid_t gone = testing::ended_process_id();
    const fs::path dataset_state = m_root / "owners" / "owner-1" / "datasets" / "data-1" / "state";
    const std::string own = std::to_string(::getpid());
    const std::vector<fs::path> stale{
        m_root / ("daemon.json.tmp." + std::to_string(gone) + ".0"),
        m_root / "queue" / ("q.json.tmp." + std::to_string(gone) + ".3"),
        dataset_state / "runs" / ("r.json.tmp." + std::to_string(gone) + ".12"),
    };
    const std::vector<fs::path> kept{
        m_root / ("config.json.tmp." + own + ".0"),
        m_root / "queue" / "q.json.tmp.x.1",
        m_root / "queue" / ("q.json.tmp." + std::to_string(gone)),
        m_root / "runs" / "notes.tmp",
    };
    for (const auto& file : stale) write_file(file, "{");
    for (const auto& file : kept) write_file(file, "{");
    fs::create_symlink("/dev/null", m_root / ("link.tmp." + std::to_string(gone) + ".0"));

    auto recovered = recover_native_work_intents(m_layout);
    ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
    EXPECT_TRUE(*recovered);
    EXPECT_FALSE(fs::exists(runs / "run-done"));
    EXPECT_TRUE(fs::exists(runs / "run-kept" / "config.json"));
    for (const auto& file : stale) EXPECT_FALSE(fs::exists(file)) << file;
    for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::is_symlink(m_root / ("link.tmp." + std::to_string(gone) + ".0")));
}

TEST_F(Journal, ASettledIntentTakesItsTemporariesAlong) {
    // A full disk during the run: the receipt could not be written, an
    // empty `.drain-pending` stayed; the job is gone.
    write_file(m_journal / "run-1.json", intent_json(1, k_gone_pid, k_gone_pid, job_name("run-1"), 0));
    write_file(m_journal / "run-1.drain-pending", "");
    write_file(m_journal / "run-1.pending", "{");
    write_file(m_journal / "run-1.drained", receipt_json(job_name("run-1"), "false"));
    auto recovered = recover_native_work_intents(m_layout);
    ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
    EXPECT_FALSE(*recovered);
    EXPECT_EQ(listing(m_journal), std::vector<std::string>{});
}

TEST_F(Journal, AMachineCrashThatLostAnUnflushedMoveStillRecovers) {
    // The moves of an intent's record are not flushed: a crash of the
    // machine may lose the move of the rewrite that names the worker (the
    // begun record stays, the flushed rewrite is left as `.pending`), or
    // even the move of the first write (only `.pending` is left). The crash
    // ended the run's processes; the boot clock starts again below the
    // recorded value.
    const std::uint64_t before_restart = owned_jobs::system_uptime_ms() + 3'600'000;
    const std::string job = job_name("run-1");
    write_file(m_journal / "run-1.json", intent_json(1, k_gone_pid, std::nullopt, job, before_restart));
    write_file(m_journal / "run-1.pending", intent_json(1, k_gone_pid, k_gone_pid, job, before_restart));
    write_file(m_journal / "run-2.pending",
               intent_json(1, k_gone_pid, std::nullopt, job_name("run-2"), before_restart));
    auto recovered = recover_native_work_intents(m_layout);
    ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
    EXPECT_FALSE(*recovered);
    // The settled run takes its temporary along, and a lone temporary,
    // which belongs to no intent, goes too.
    EXPECT_EQ(listing(m_journal), std::vector<std::string>{});

    // The writes themselves: the record is whole on disk before it takes
    // its name, and a rewrite leaves nothing else behind.
    auto begun = begin("run-3");
    ASSERT_TRUE(begun.ok()) << begun.error().to_string();
    std::string expected;
    records::serialize_native_work_intent(begun->record, expected);
    EXPECT_EQ(read_file(begun->path), expected);
    begun->record.group = 4242;
    ASSERT_TRUE(write_work_intent(*begun, IntentWrite::rewrite).ok());
    expected.clear();
    records::serialize_native_work_intent(begun->record, expected);
    EXPECT_EQ(read_file(begun->path), expected);
    EXPECT_EQ(listing(m_journal), (std::vector<std::string>{"run-3.json"}));
    ASSERT_TRUE(mark_work_intent_drained(*begun).ok());
}

TEST_F(Journal, RecoveryOfAnEmptyOrNewJournal) {
    auto recovered = recover_native_work_intents(m_layout);
    ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
    EXPECT_FALSE(*recovered);
    EXPECT_TRUE(fs::is_directory(m_journal));
}

// ---- the daemon's start ---------------------------------------------------------------

class DaemonStart : public ::testing::Test {
protected:
    TempDir m_dir;
    fs::path m_home = m_dir / "home";
    fs::path m_journal = m_home / "native-work-intents";
};

TEST_F(DaemonStart, AnUnsettledIntentClosesWorkAdmission) {
    const std::string unsettled = intent_json(2, k_gone_pid, std::nullopt, std::nullopt, std::nullopt);
    write_file(m_journal / "old-run.json", unsettled);
    write_file(m_journal / "gone-run.json", intent_json(1, k_gone_pid, std::nullopt, std::nullopt, std::nullopt));

    zorla::testing::DaemonProcess daemon(m_home, {"--port", "0"}, m_dir.path());
    ASSERT_TRUE(daemon.wait_until_serving().has_value()) << daemon.standard_error();
    auto record = state::read_daemon_record(state::state_layout_for_root(m_home));
    ASSERT_TRUE(record.ok() && record->has_value());
    EXPECT_FALSE((*record)->accepting_work);
    EXPECT_EQ(read_file(m_journal / "old-run.json"), unsettled);
    EXPECT_FALSE(fs::exists(m_journal / "gone-run.json"));
}

TEST_F(DaemonStart, ASettledJournalLetsWorkIn) {
    write_file(m_journal / "gone-run.json", intent_json(1, k_gone_pid, std::nullopt, std::nullopt, std::nullopt));
    zorla::testing::DaemonProcess daemon(m_home, {"--port", "0"}, m_dir.path());
    ASSERT_TRUE(daemon.wait_until_serving().has_value()) << daemon.standard_error();
    auto record = state::read_daemon_record(state::state_layout_for_root(m_home));
    ASSERT_TRUE(record.ok() && record->has_value());
    EXPECT_TRUE((*record)->accepting_work);
    EXPECT_TRUE(fs::is_empty(m_journal));
}

TEST_F(DaemonStart, AStrayFileInTheJournalFailsTheStart) {
    write_file(m_journal / "note.txt", "remember the milk\n");
    zorla::testing::DaemonProcess daemon(m_home, {"--port", "0"}, m_dir.path());
    EXPECT_EQ(daemon.wait_for_exit(), 1);
    EXPECT_EQ(daemon.standard_error(), "expected value at line 1 column 1\n");
    EXPECT_FALSE(fs::exists(m_home / "daemon.json"));
}

}  // namespace
}  // namespace zorla::native_work_intents
