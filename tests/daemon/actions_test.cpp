/*
 * Exercises the daemon's action handlers at three levels: by calling the `handle_*` functions on
 * the fixture's context, through the router with `answer(request(...))`, and against a real daemon
 * process over HTTP. The covered actions are sign-in and sign-out, the update-admission pause and
 * resume with their owner tokens, restart with its drain, launch at login, and reading the
 * auto-update setting. The results are checked in three places: the reply, the context's state
 * (`accepting_work`, the pause owner, the drain), and the telemetry events and daemon record
 * written under the state layout. `TaskRuntime` lets a test decide when the timers and polls
 * spawned by an action start to run.
 */
#include "daemon/actions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/runs/pending_work.hpp"
#include "daemon/runs/runs.hpp"
#include "records/run_record.hpp"
#include "state/drain.hpp"
#include "state/layout.hpp"
#include "state/records.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/ownership_fixture.hpp"
#include "support/service_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zorla::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::k_draining_409;
using testing::k_not_found_404;
using zorla::testing::eventually;
using zorla::testing::read_file;
using zorla::testing::write_file;

// Three valid owner tokens of 36 bytes. `k_lower` and `k_upper` differ only in letter case, which
// shows that ownership is compared byte for byte.
const std::string k_dashes(36, '-');
const std::string k_lower = "0123456789abcdef0123456789abcdef-abc";
const std::string k_upper = "0123456789ABCDEF0123456789ABCDEF-ABC";

// Expected replies in the form `shown` produces: the status, one space, then the body.
const std::string k_paused_200 = R"(200 {"paused":true,"success":true})";
const std::string k_resumed_200 = R"(200 {"paused":false,"success":true})";
const std::string k_invalid_owner_400 = R"(400 {"error":"Invalid update owner.","success":false})";
const std::string k_already_paused_409 =
    R"(409 {"error":"The Zorla service is already paused or stopping.","success":false})";
const std::string k_work_pending_409 =
    R"(409 {"error":"Finish active and queued daemon work before installing.","success":false})";
const std::string k_not_owner_409 = R"(409 {"error":"This update does not own the admission pause.","success":false})";
const std::string k_restart_body =
    R"({"success":true,"message":"drain requested; daemon will stop accepting new work before restart"})";

// Turns a reply into a single string so that each expectation compares status and body at once.
std::string shown(const http::Reply& reply) { return std::to_string(reply.status) + " " + reply.body; }

/// A scheduler and a blocking pool for the tasks the actions start. The
/// scheduler runs only from `start` on, so a test decides when the timers of
/// the tasks spawned before begin to count.
class TaskRuntime {
public:
    // The work guard keeps `run` from returning while nothing is queued, so the thread created by
    // `start` stays alive for timers added later.
    TaskRuntime() : m_keep(asio::make_work_guard(m_io)) {}
    // The guard is dropped first. `stop` then ends `run` even while timers are still pending, so
    // the join cannot hang. The blocking pool is joined last.
    ~TaskRuntime() {
        m_keep.reset();
        m_io.stop();
        // The scheduler thread exists only if `start` was called.
        if (m_thread.joinable()) m_thread.join();
        m_blocking.join();
    }
    // Tasks get the scheduler for their timers and the one-thread pool for blocking work.
    TaskExecutors executors() { return TaskExecutors{m_io.get_executor(), m_blocking.get_executor()}; }
    void start() {
        m_thread = std::thread([this] { m_io.run(); });
    }
    /// Once started: waits until the scheduler has run what fell due within
    /// `span` from now (a timer of the tasks that expires earlier runs
    /// first); false when that did not come within the patience of a test.
    bool run_through(std::chrono::steady_clock::duration span) {
        // The handler captures the timer's shared pointer, so the timer stays alive until it
        // fires; destroying it earlier would cancel the wait.
        auto reached = std::make_shared<std::promise<void>>();
        auto timer = std::make_shared<asio::steady_timer>(m_io, span);
        // Any error code counts as reached, including the cancellation caused by stopping the
        // context.
        timer->async_wait([reached, timer](const std::error_code&) { reached->set_value(); });
        // Waits for `span` plus the test's patience. For example, with `2 * k_restart_poll` a poll
        // due within that span has run by the time this returns true.
        return reached->get_future().wait_for(testing::k_patience + span) == std::future_status::ready;
    }

private:
    asio::io_context m_io;
    asio::thread_pool m_blocking{1};
    asio::executor_work_guard<asio::io_context::executor_type> m_keep;
    std::thread m_thread;
};

class ActionsTest : public testing::ServiceFixture {
protected:
    // When no limit is given, the pause lasts `k_update_pause_limit`.
    std::string pause(const std::string& token, std::chrono::steady_clock::duration limit = k_update_pause_limit) {
        return shown(handle_update_admission(*m_context, token, true, limit));
    }
    std::string resume(const std::string& token) { return shown(handle_update_admission(*m_context, token, false)); }

    // Reads the owner under the `admission_owner` lock. It is nullopt whenever no pause is held.
    std::optional<std::string> pause_owner() { return m_context->admission_owner.lock().owner(); }

    /// The service's events so far: "<name> <compact metadata>".
    std::vector<std::string> events() const {
        std::vector<std::string> shown_events;
        // Reads at most 100 events. An event without metadata shows as `null`.
        for (const auto& event : state::read_telemetry_events(m_layout, 100)) {
            shown_events.push_back(event.event + " " + (event.metadata ? event.metadata->dump() : "null"));
        }
        return shown_events;
    }

    /// Counts the fires of the stop signal from any thread.
    void count_stops() {
        // The stop can fire on the scheduler thread, so the counter is atomic.
        m_context->stop.on_fire([this] { m_stops.fetch_add(1); });
    }

    std::atomic<int> m_stops{0};
};

// ---- sign-in and sign-out ------------------------------------------------------------

TEST_F(ActionsTest, SignInStoresTheTrimmedAddress) {
    // Each pair is the address sent and the address expected to be stored. Trimming also removes
    // Unicode spaces (U+3000, U+00A0, U+2003), while inner spaces such as the one in "Grace
    // Hopper" are kept.
    const struct {
        const char* email;
        const char* stored;
    } accepted[] = {
        {"ada@example.test", "ada@example.test"},
        {" \t ada@example.test \r\n", "ada@example.test"},
        {"\u3000\u00a0ada@example.test\u2003", "ada@example.test"},
        {" Grace Hopper@example.test ", "Grace Hopper@example.test"},
    };
    // Each accepted address adds one `login_requested` event carrying the trimmed address, in
    // order.
    std::vector<std::string> expected_events;
    for (const auto& c : accepted) {
        SCOPED_TRACE(c.email);
        EXPECT_EQ(shown(handle_auth_login(*m_context, records::LoginRequest{c.email})),
                  std::string(R"(200 {"success":true,"message":"logged in as )") + c.stored + R"("})");
        EXPECT_EQ(m_context->account_email, c.stored);
        expected_events.push_back(std::string(R"(account.login_requested {"accountEmail":")") + c.stored + "\"}");
    }
    // A blank address changes nothing and records nothing.
    for (const char* blank : {"", "   ", "\t\n", "\u3000\u2003"}) {
        EXPECT_EQ(shown(handle_auth_login(*m_context, records::LoginRequest{blank})),
                  R"(400 {"success":false,"message":"email is required"})");
        // The last accepted address is still stored after each blank attempt.
        EXPECT_EQ(m_context->account_email, "Grace Hopper@example.test");
    }
    // The blank attempts added no events.
    EXPECT_EQ(events(), expected_events);
}

TEST_F(ActionsTest, SignOutReportsThePreviousAddressOnce) {
    // The address is sent with spaces around it; the sign-out messages below show the trimmed
    // form.
    ASSERT_EQ(handle_auth_login(*m_context, records::LoginRequest{" ada@example.test "}).status, 200);
    EXPECT_EQ(shown(handle_auth_logout(*m_context)), R"(200 {"success":true,"message":"logged out ada@example.test"})");
    EXPECT_EQ(m_context->account_email, std::nullopt);
    // A second sign-out finds no address. It still answers 200, and its event carries a null
    // `accountEmail`.
    EXPECT_EQ(shown(handle_auth_logout(*m_context)), R"(200 {"success":true,"message":"already logged out"})");
    EXPECT_EQ(events(), (std::vector<std::string>{
                            R"(account.login_requested {"accountEmail":"ada@example.test"})",
                            R"(account.logout_requested {"accountEmail":"ada@example.test"})",
                            R"(account.logout_requested {"accountEmail":null})",
                        }));

    // The configured account counts as signed in; a blank one does not.
    m_context->account_email = " configured@example.test\n";
    // An address placed on the context directly, untrimmed, is trimmed before it appears in the
    // message.
    EXPECT_EQ(shown(handle_auth_logout(*m_context)),
              R"(200 {"success":true,"message":"logged out configured@example.test"})");
    // An address of only whitespace counts as signed out, yet it is still cleared to nullopt.
    m_context->account_email = "  ";
    EXPECT_EQ(shown(handle_auth_logout(*m_context)), R"(200 {"success":true,"message":"already logged out"})");
    EXPECT_EQ(m_context->account_email, std::nullopt);
}

// ---- update admission ------------------------------------------------------------------

TEST_F(ActionsTest, UpdateOwnerTokens) {
    // Accepted tokens are any 36-byte mix of hex digits, in either case, and dashes, for example
    // "aB-3" followed by 32 'f'.
    for (const std::string& token : {k_dashes, k_lower, k_upper, std::string("aB-3") + std::string(32, 'f')}) {
        EXPECT_TRUE(is_update_owner_token(token)) << token;
    }
    // Refused tokens: the empty string; 35 or 37 bytes; a non-hex letter, a space, an underscore
    // or a NUL byte in the last place; and 34 letters plus the two bytes of "é". That last token
    // has the right byte count but is still refused.
    const std::vector<std::string> refused = {
        "",
        std::string(35, '-'),
        std::string(37, '-'),
        std::string(35, 'a') + "g",
        std::string(35, 'a') + " ",
        std::string(35, 'a') + "_",
        std::string(34, 'a') + "\xc3\xa9",  // 36 bytes, 35 characters
        std::string(35, 'a') + std::string(1, '\0'),
    };
    for (const auto& token : refused) {
        EXPECT_FALSE(is_update_owner_token(token)) << token;
        // A refused token gets 400 on both routes. The two checks after the loop show that
        // admission stayed open and no owner was set.
        EXPECT_EQ(pause(token), k_invalid_owner_400) << token;
        EXPECT_EQ(resume(token), k_invalid_owner_400) << token;
    }
    EXPECT_TRUE(m_context->accepting_work.load());
    EXPECT_EQ(pause_owner(), std::nullopt);

    // Only a top-level string member is a token.
    const struct {
        const char* body;
        const char* token;
    } bodies[] = {
        {R"({"token":"abc"})", "abc"}, {R"({"token":7})", ""},        {R"({"token":null})", ""},
        {R"({"Token":"abc"})", ""},    {R"([{"token":"abc"}])", ""}, {R"("abc")", ""},
        {R"({"other":{"token":"abc"}})", ""},
    };
    // A string member exactly named "token" at the top of an object is the only thing that yields
    // a token. A number, null, a differently cased key, an array root, a string root or a nested
    // member all give "", which the token check refuses.
    for (const auto& c : bodies) {
        EXPECT_EQ(update_admission_token(json::Value::parse(c.body)), c.token) << c.body;
    }
}

TEST_F(ActionsTest, APauseBelongsToItsTokenByteForByte) {
    // A successful pause closes admission and records the token as the owner.
    EXPECT_EQ(pause(k_lower), k_paused_200);
    EXPECT_FALSE(m_context->accepting_work.load());
    EXPECT_EQ(pause_owner(), k_lower);

    // While the pause is held, every further pause is refused, even one with the owner's own
    // token.
    EXPECT_EQ(pause(k_lower), k_already_paused_409);
    EXPECT_EQ(pause(k_upper), k_already_paused_409);
    // A token differing only in case is not the owner, so it cannot resume.
    EXPECT_EQ(resume(k_upper), k_not_owner_409);
    EXPECT_EQ(resume(k_dashes), k_not_owner_409);
    EXPECT_EQ(pause_owner(), k_lower);
    EXPECT_FALSE(m_context->accepting_work.load());

    EXPECT_EQ(resume(k_lower), k_resumed_200);
    EXPECT_TRUE(m_context->accepting_work.load());
    EXPECT_EQ(pause_owner(), std::nullopt);
    // After the resume nobody owns a pause, so the same token's second resume is refused.
    EXPECT_EQ(resume(k_lower), k_not_owner_409);

    // The admission routes record no event.
    EXPECT_FALSE(fs::exists(m_layout.telemetry_file));
}

TEST_F(ActionsTest, AResumeReopensAdmissionOnlyWhenTheDrainAllows) {
    ASSERT_EQ(pause(k_dashes), k_paused_200);
    // Claiming the native drain makes the drain block work.
    ASSERT_TRUE(state::claim_native_drain(m_context->native_drain, "operation").ok());
    // The owner's resume succeeds and clears the owner, but admission stays closed because the
    // drain blocks work.
    EXPECT_EQ(resume(k_dashes), k_resumed_200);
    EXPECT_EQ(pause_owner(), std::nullopt);
    EXPECT_FALSE(m_context->accepting_work.load());
    // Admission stays closed without an owner: nobody can pause it now.
    EXPECT_EQ(pause(k_dashes), k_already_paused_409);
}

TEST_F(ActionsTest, APauseWaitsForActiveWork) {
    // Holds an active-work slot. Pauses are refused until `end_native_work` releases the slot.
    auto work = state::begin_native_work(m_context->native_drain, m_layout, resolved(), state::unconditional());
    ASSERT_TRUE(work.has_value());
    EXPECT_EQ(pause(k_dashes), k_work_pending_409);
    EXPECT_TRUE(m_context->accepting_work.load());
    EXPECT_EQ(pause_owner(), std::nullopt);
    state::end_native_work(*work);
    EXPECT_EQ(pause(k_dashes), k_paused_200);
}

TEST_F(ActionsTest, APauseWaitsForQueuedWorkOfTheSelectedDataset) {
    // The queued-work checks look at the resolved dataset's layout.
    const state::StateLayout dataset = resolved().layout;
    // Builds a minimal run record. Across the cases only the id, the status and
    // `daemon_instance_id` vary.
    auto run = [](const std::string& id, const std::string& status, std::optional<std::string> instance) {
        records::RunRecord record;
        record.id = id;
        record.status = status;
        record.prompt = "p";
        record.harness = "varnholt";
        record.log_path = "/x.log";
        record.created_at = "unix-ms:1";
        record.daemon_instance_id = std::move(instance);
        return record;
    };
    auto write_run = [&dataset](const records::RunRecord& record) {
        ASSERT_TRUE(runs::write_run_record(dataset, record).ok());
    };
    auto write_item = [&dataset](const std::string& text) { write_file(dataset.queue_dir / "item.json", text); };

    // Each case arranges the runs and queue folders and states whether this daemon's instance
    // counts as having pending work.
    const struct {
        const char* name;
        std::function<void()> arrange;
        bool pending;
    } cases[] = {
        {"nothing", [] {}, false},
        {"a queued run of this daemon", [&] { write_run(run("r1", "queued", testing::k_instance_id)); }, true},
        {"a running run of this daemon", [&] { write_run(run("r1", "running", testing::k_instance_id)); }, true},
        {"finished runs", [&] {
             write_run(run("r1", "completed", testing::k_instance_id));
             write_run(run("r2", "failed", testing::k_instance_id));
             write_run(run("r3", "interrupted", testing::k_instance_id));
         }, false},
        // An earlier daemon's runs ended with it.
        {"a running run of an earlier daemon", [&] { write_run(run("r1", "running", "1:unix-ms:1")); }, false},
        {"a queued run without a daemon", [&] { write_run(run("r1", "queued", std::nullopt)); }, false},
        {"a run file that is not a run", [&] { write_file(dataset.runs_dir / "r1.json", "{\"status\":\"running\"}"); },
         false},
        {"runs that cannot be listed", [&] {
             // A runs folder replaced by a file cannot be listed, and this counts as no pending
             // work. A queue folder replaced by a file counts as pending, as shown below.
             fs::remove_all(dataset.runs_dir);
             write_file(dataset.runs_dir, "not a folder");
         }, false},
        {"a pending queue item", [&] { write_item(R"({"id":"q","status":"pending"})"); }, true},
        {"a queued queue item", [&] { write_item(R"({"id":"q","status":"queued"})"); }, true},
        {"a running queue item", [&] { write_item(R"({"id":"q","status":"running"})"); }, true},
        {"an item without a status counts as queued", [&] { write_item("not json"); }, true},
        {"a finished queue item", [&] { write_item(R"({"id":"q","status":"completed"})"); }, false},
        {"a queue that cannot be read", [&] {
             fs::remove_all(dataset.queue_dir);
             write_file(dataset.queue_dir, "not a folder");
         }, true},
    };
    // Each case starts from empty runs and queue folders. A case that paused is resumed, so the
    // next case starts with admission open.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dataset.runs_dir);
        fs::remove_all(dataset.queue_dir);
        ASSERT_TRUE(state::ensure_state_dirs(dataset).ok());
        c.arrange();
        // The pause route must agree with `has_pending_work` for the same dataset and instance id.
        EXPECT_EQ(runs::has_pending_work(dataset, testing::k_instance_id, true), c.pending);
        EXPECT_EQ(pause(k_dashes), c.pending ? k_work_pending_409 : k_paused_200);
        // Admission stays open exactly in the cases where the pause was refused.
        EXPECT_EQ(m_context->accepting_work.load(), c.pending);
        if (!c.pending) {
            ASSERT_EQ(resume(k_dashes), k_resumed_200);
        }
    }

    // An earlier daemon whose cleanup is unconfirmed leaves its run "unknown":
    // not pending either.
    fs::remove_all(dataset.runs_dir);
    fs::remove_all(dataset.queue_dir);
    ASSERT_TRUE(state::ensure_state_dirs(dataset).ok());
    // The instance id "1:unix-ms:1" differs from `k_instance_id`, so this running run belongs to
    // another daemon.
    write_run(run("r1", "running", "1:unix-ms:1"));
    EXPECT_FALSE(runs::has_pending_work(dataset, testing::k_instance_id, false));

    // Without an ownership context only the work in flight decides.
    write_run(run("r2", "queued", testing::k_instance_id));
    // A queued run of this daemon is pending by the direct check, yet it will not block the pause
    // once the receipt is gone.
    ASSERT_TRUE(runs::has_pending_work(dataset, testing::k_instance_id, true));
    // Removing the ownership receipt leaves no ownership context, so queued runs are not consulted
    // and only active work could refuse the pause.
    fs::remove(state::ownership_receipt_file(m_layout));
    EXPECT_EQ(pause(k_dashes), k_paused_200);
}

TEST_F(ActionsTest, APauseEndsByItselfAfterItsLimit) {
    // The runtime is set on the context before the pause so that the pause's 20 ms timer is
    // spawned on it. The timer starts counting only after `start`.
    TaskRuntime runtime;
    m_context->executors = runtime.executors();
    ASSERT_EQ(pause(k_lower, 20ms), k_paused_200);
    runtime.start();
    // When the limit passes, admission reopens and the owner is cleared, so the token no longer
    // owns anything to resume.
    EXPECT_TRUE(eventually([&] { return m_context->accepting_work.load(); }));
    EXPECT_EQ(pause_owner(), std::nullopt);
    EXPECT_EQ(resume(k_lower), k_not_owner_409);

    // When the drain blocks work by then, admission stays closed without an
    // owner.
    ASSERT_EQ(pause(k_lower, 20ms), k_paused_200);
    // The drain is claimed before the timer fires. The timer still clears the owner, but admission
    // stays closed.
    ASSERT_TRUE(state::claim_native_drain(m_context->native_drain, "operation").ok());
    EXPECT_TRUE(eventually([&] { return !pause_owner().has_value(); }));
    EXPECT_FALSE(m_context->accepting_work.load());
}

TEST_F(ActionsTest, TheFirstPauseTimerEndsALaterPauseOfTheSameToken) {
    TaskRuntime runtime;
    m_context->executors = runtime.executors();
    // The first pause's 20 ms timer is still pending when the same token pauses again for an hour.
    // Once the scheduler starts, that earlier timer ends the later pause.
    ASSERT_EQ(pause(k_lower, 20ms), k_paused_200);
    ASSERT_EQ(resume(k_lower), k_resumed_200);
    ASSERT_EQ(pause(k_lower, 1h), k_paused_200);
    runtime.start();
    EXPECT_TRUE(eventually([&] { return m_context->accepting_work.load(); }));
    EXPECT_EQ(pause_owner(), std::nullopt);
}

// ---- restart -------------------------------------------------------------------------------

TEST_F(ActionsTest, ARestartClosesAdmissionAndStopsOnceTheAnswerIsOut) {
    count_stops();
    ASSERT_EQ(pause(k_lower), k_paused_200);

    // The reply is kept in an optional so the test decides when it is destroyed. The stop fires
    // only when it is reset below.
    std::optional<http::Reply> reply = handle_restart_request(*m_context);
    EXPECT_EQ(shown(*reply), "202 " + k_restart_body);
    // The restart closes admission, claims the drain and drops the pause owner. It rewrites the
    // daemon record with admission closed and a `unix-ms:` drain time, and keeps `started_at`.
    EXPECT_FALSE(m_context->accepting_work.load());
    EXPECT_TRUE(state::native_drain_blocks_work(m_context->native_drain));
    EXPECT_EQ(pause_owner(), std::nullopt);
    auto record = state::read_daemon_record(m_layout);
    ASSERT_TRUE(record.ok() && record->has_value());
    EXPECT_FALSE((*record)->accepting_work);
    ASSERT_TRUE((*record)->drain_requested_at.has_value());
    EXPECT_TRUE((*record)->drain_requested_at->starts_with("unix-ms:")) << *(*record)->drain_requested_at;
    EXPECT_EQ((*record)->started_at, testing::k_started_at);

    // No work is in flight: the stop follows the answer.
    EXPECT_EQ(m_stops.load(), 0);
    reply.reset();
    EXPECT_EQ(m_stops.load(), 1);

    // The restart ended the pause for good.
    EXPECT_EQ(resume(k_lower), k_not_owner_409);
    EXPECT_EQ(pause(k_upper), k_already_paused_409);
    // Once the restart has drained, work routes answer with the draining 409.
    EXPECT_EQ(answer(current("GET", "/channels")), k_draining_409);

    // A second restart answers alike and records again, without a second stop.
    EXPECT_EQ(answer(request("POST", "/restart")), "202 " + k_restart_body);
    // The second restart through the router answers and records an event, but the stop count stays
    // at one.
    EXPECT_EQ(m_stops.load(), 1);
    EXPECT_EQ(events(), (std::vector<std::string>{R"(daemon.restart_requested {"activeRuns":0})",
                                                  R"(daemon.restart_requested {"activeRuns":0})"}));

    // Without daemon.json the restart goes on and writes none.
    fs::remove(m_layout.daemon_file);
    // With daemon.json removed, the restart still answers 202 and does not create the file.
    EXPECT_EQ(answer(request("POST", "/restart")), "202 " + k_restart_body);
    EXPECT_FALSE(fs::exists(m_layout.daemon_file));
}

TEST_F(ActionsTest, ARestartWaitsForTheWorkInFlight) {
    count_stops();
    // Holds one active-work slot across both restarts, so each restart event reports one active
    // run.
    auto work = state::begin_native_work(m_context->native_drain, m_layout, resolved(), state::unconditional());
    ASSERT_TRUE(work.has_value());

    // Without a runtime nothing can wait for the work: no stop follows.
    EXPECT_EQ(answer(request("POST", "/restart")), "202 " + k_restart_body);
    // No executors are set, so nothing can poll the work and no stop fires.
    EXPECT_EQ(m_stops.load(), 0);

    TaskRuntime runtime;
    m_context->executors = runtime.executors();
    // With the runtime in place, the restart spawns a task that polls the work in flight. That
    // task runs once `start` is called.
    EXPECT_EQ(answer(request("POST", "/restart")), "202 " + k_restart_body);
    runtime.start();
    // The restart task has looked at the work in flight at least twice.
    ASSERT_TRUE(runtime.run_through(2 * k_restart_poll));
    // The work is still held, so the polls have not fired the stop.
    EXPECT_EQ(m_stops.load(), 0);

    state::end_native_work(*work);
    // Releasing the work lets a later poll fire the stop. The count reaches exactly one because
    // the first restart, made without a runtime, added none.
    EXPECT_TRUE(eventually([&] { return m_stops.load() == 1; }));
    EXPECT_EQ(events(), (std::vector<std::string>{R"(daemon.restart_requested {"activeRuns":1})",
                                                  R"(daemon.restart_requested {"activeRuns":1})"}));
}

// ---- launch at login, settings -----------------------------------------------------------------

TEST_F(ActionsTest, LaunchAtLoginNamesTheConfiguredPolicy) {
    // The toggle only reports the configured policy and records an event each time. The policy
    // value itself is left unchanged.
    m_context->config.launch_at_login_policy = "enabled";
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(shown(handle_launch_at_login_toggle(*m_context)),
                  R"(200 {"success":true,"message":"launch at login policy is enabled"})");
    }
    EXPECT_EQ(events(), (std::vector<std::string>{R"(launch_at_login.toggle_requested {"policy":"enabled"})",
                                                  R"(launch_at_login.toggle_requested {"policy":"enabled"})"}));
    EXPECT_EQ(m_context->config.launch_at_login_policy, "enabled");
}

TEST(ReadAutoCheckUpdates, OnlyABooleanMemberTurnsItOff) {
    zorla::testing::TempDir dir;
    const fs::path settings = dir / "settings.json";
    // When no settings file exists, automatic update checks stay on.
    EXPECT_TRUE(read_auto_check_updates(dir.path()));  // no file

    // Only a top-level object whose exactly named `autoCheckUpdates` member is the boolean false
    // turns checks off. Surrounding whitespace and other members are fine; trailing text, other
    // types, other case, other roots and empty text all leave checks on.
    const struct {
        const char* text;
        bool expected;
    } cases[] = {
        {R"({"autoCheckUpdates":false})", false},
        {" \n{\"theme\":\"dark\",\"autoCheckUpdates\":false}\n", false},
        {R"({"autoCheckUpdates":true})", true},
        {R"({"autoCheckUpdates":"no"})", true},
        {R"({"autoCheckUpdates":0})", true},
        {R"({"autoCheckUpdates":null})", true},
        {R"({"autocheckupdates":false})", true},
        {R"({})", true},
        {R"([false])", true},
        {"false", true},
        {"not json", true},
        {R"({"autoCheckUpdates":false} trailing)", true},
        {"", true},
    };
    for (const auto& c : cases) {
        write_file(settings, c.text);
        EXPECT_EQ(read_auto_check_updates(dir.path()), c.expected) << c.text;
    }
    fs::remove(settings);
    // A directory where the settings file should be also reads as on.
    fs::create_directories(settings);
    EXPECT_TRUE(read_auto_check_updates(dir.path()));
}

// ---- the routes ----------------------------------------------------------------------------------

TEST_F(ActionsTest, TheRouterServesTheActions) {
    EXPECT_EQ(answer(request("POST", "/auth/login", R"({"email":" ada@example.test "})")),
              R"(200 {"success":true,"message":"logged in as ada@example.test"})");
    EXPECT_EQ(answer(request("POST", "/auth/login", R"({"email":" "})")),
              R"(400 {"success":false,"message":"email is required"})");
    EXPECT_EQ(answer(request("POST", "/auth/logout")),
              R"(200 {"success":true,"message":"logged out ada@example.test"})");
    // With no policy set in the test, the fixture's config reports "user-controlled".
    EXPECT_EQ(answer(request("POST", "/launch-at-login/toggle")),
              R"(200 {"success":true,"message":"launch at login policy is user-controlled"})");

    // A token that is not a string, or a missing token, parses as a body but gives the 400 reply.
    EXPECT_EQ(answer(request("POST", "/updates/pause", R"({"token":1})")), k_invalid_owner_400);
    EXPECT_EQ(answer(request("POST", "/updates/pause", "{}")), k_invalid_owner_400);
    EXPECT_EQ(answer(request("POST", "/updates/pause", R"({"token":")" + k_dashes + "\"}")), k_paused_200);
    EXPECT_EQ(answer(request("POST", "/updates/resume", R"({"token":")" + k_dashes + "\"}")), k_resumed_200);

    // Bodies that do not parse get no answer.
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/auth/login", ""}, {"/auth/login", "{}"}, {"/updates/pause", ""}, {"/updates/resume", "not json"}}) {
        // Bodies that do not parse produce error text instead of an HTTP reply. For login, "{}"
        // falls in this group, while "{}" sent to pause gets a 400 instead.
        EXPECT_TRUE(answer(request("POST", path, body)).starts_with("error: parse JSON request body: "))
            << path << " " << body;
    }
    for (const std::string path :
         {"/restart", "/auth/login", "/auth/logout", "/updates/pause", "/updates/resume", "/launch-at-login/toggle"}) {
        // Every action route accepts POST only; GET gets 404.
        EXPECT_EQ(answer(request("GET", path)), k_not_found_404) << path;
    }
    EXPECT_EQ(m_stop_fired, 0);
    EXPECT_EQ(answer(request("POST", "/restart")), "202 " + k_restart_body);
    // Through the router the stop fires by the time `answer` has returned for a restart without
    // work in flight.
    EXPECT_EQ(m_stop_fired, 1);
}

// ---- the real program ----------------------------------------------------------------------------

const std::string k_restart_answer =
    "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: " +
    std::to_string(k_restart_body.size()) + "\r\nConnection: close\r\n\r\n" + k_restart_body;

// Sends a raw HTTP/1.1 POST with a Content-Length header and returns all the bytes received.
std::string post(std::uint16_t port, const std::string& path, const std::string& extra_headers = {},
                 const std::string& body = {}) {
    return zorla::testing::http_exchange(port, "POST " + path + " HTTP/1.1\r\n" + extra_headers +
                                                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                                   body)
        .received;
}

// Collects the metadata of restart events only, as compact JSON, using "" when an event has none.
std::vector<std::string> restart_events(const state::StateLayout& layout) {
    std::vector<std::string> found;
    for (const auto& event : state::read_telemetry_events(layout, 100)) {
        if (event.event == "daemon.restart_requested") found.push_back(event.metadata ? event.metadata->dump() : "");
    }
    return found;
}

// Each test gets a fresh home under a temporary folder, along with the state layout for that home.
class DaemonRestart : public ::testing::Test {
protected:
    zorla::testing::TempDir m_dir;
    fs::path m_home = m_dir / "home";
    state::StateLayout m_layout = state::state_layout_for_root(m_home);
};

TEST_F(DaemonRestart, WithoutWorkTheDaemonStopsRightAfterItsAnswer) {
    // Port 0 lets the daemon pick a port, which `wait_until_serving` reports.
    zorla::testing::DaemonProcess daemon(m_home, {"--port", "0"}, m_dir.path());
    auto port = daemon.wait_until_serving();
    ASSERT_TRUE(port.has_value()) << daemon.standard_error();

    // The answer is the full 202 response with `Connection: close`. The daemon then exits with
    // status 0 and removes daemon.json.
    EXPECT_EQ(post(*port, "/restart"), k_restart_answer);
    EXPECT_EQ(daemon.wait_for_exit(), 0);
    EXPECT_FALSE(fs::exists(m_layout.daemon_file));
    EXPECT_EQ(restart_events(m_layout), std::vector<std::string>{R"({"activeRuns":0})"});
    EXPECT_EQ(daemon.standard_error(), "");
}

TEST_F(DaemonRestart, TheDaemonDrainsItsWorkInFlightAndThenStops) {
    // The remote step at start holds the ownership for its sync and flush;
    // the scenario begins once that step is over (the flush record is its
    // last file), so that only the channel sync is work in flight.
    zorla::testing::FakeHttpServer api(
        [](const zorla::testing::SeenRequest&) { return zorla::testing::answer(200, "{}"); });
    // The ownership fixture's issuer and the daemon's API base URL both point at the fake API,
    // which answers every request with 200 `{}`.
    zorla::testing::OwnershipFixtureOptions options;
    options.issuer = api.origin();
    auto owner = zorla::testing::make_ownership_fixture(m_home, options);
    ASSERT_TRUE(owner.ok()) << owner.error().to_string();
    zorla::testing::DaemonProcess daemon(m_home, {"--port", "0"}, m_dir.path(), "daemon",
                                         {{"VARNHOLT_USER_CONFIG_PATH", owner->user_config_path.string()},
                                          {"VARNHOLT_ZORLA_API_BASE_URL", api.origin()}});
    auto port = daemon.wait_until_serving();
    ASSERT_TRUE(port.has_value()) << daemon.standard_error();
    // Waits up to 30 s for the flush record that ends the startup step.
    const fs::path flushed = state::state_layout_for_root(owner->state_dir).telemetry_flush_file;
    ASSERT_TRUE(eventually([&] { return fs::exists(flushed); }, 30s));
    // The `/channels` requests carry the owner's generation in this header.
    const std::string context_header = "x-zorla-context: " + owner->generation + "\r\n";

    // A channel sync holds its active-work slot until the bridge answers, and
    // this bridge answers only when the test lets it.
    std::promise<void> arrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The bridge signals that the request arrived, then holds it for up to 20 s until the test
    // releases it.
    testing::FakeHttpServer bridge([&](const testing::SeenRequest&) {
        arrived.set_value();
        released.wait_for(20s);
        return testing::Script{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"};
    });
    // The web server record points the daemon's bridge at the fake server.
    ASSERT_TRUE(
        state::write_web_server_record(
            m_layout, records::WebServerRecord{1, "bridge.invalid", 1, bridge.origin(), "/srv.mjs", false, "unix-ms:1"})
            .ok());
    std::string synced;
    // The sync blocks until it is released, so it runs on its own thread. `jthread` joins it even
    // if an assertion returns early.
    std::jthread sync([&] { synced = post(*port, "/channels", context_header, "{}"); });
    // Once the bridge holds the request, the sync occupies its active-work slot.
    ASSERT_EQ(arrived.get_future().wait_for(20s), std::future_status::ready);

    // Both restarts answer while the sync is in flight, and the record they write carries this
    // daemon's pid.
    EXPECT_EQ(post(*port, "/restart"), k_restart_answer);
    EXPECT_EQ(post(*port, "/restart"), k_restart_answer);
    auto record = state::read_daemon_record(m_layout);
    ASSERT_TRUE(record.ok() && record->has_value());
    EXPECT_FALSE((*record)->accepting_work);
    EXPECT_TRUE((*record)->drain_requested_at.has_value());
    EXPECT_EQ((*record)->pid, static_cast<std::uint32_t>(daemon.pid()));
    // New work is refused meanwhile.
    const std::string refused = post(*port, "/channels", context_header, "{}");
    EXPECT_TRUE(refused.ends_with(R"({"success":false,"message":"The selected Zorla is draining. Try again after it finishes."})"))
        << refused;
    // The daemon is still running 300 ms later because work is in flight.
    EXPECT_EQ(daemon.wait_for_exit(300ms), std::nullopt);

    // Releasing the bridge lets the sync finish with 200, after which the daemon exits with status
    // 0.
    release.set_value();
    sync.join();
    EXPECT_TRUE(synced.starts_with("HTTP/1.1 200 OK\r\n")) << synced;
    EXPECT_EQ(daemon.wait_for_exit(), 0);
    EXPECT_FALSE(fs::exists(m_layout.daemon_file));
    // The sync was in flight at each of the two restarts, so both events report one active run.
    EXPECT_EQ(restart_events(m_layout), (std::vector<std::string>{R"({"activeRuns":1})", R"({"activeRuns":1})"}));
    EXPECT_EQ(daemon.standard_error(), "");
}

}  // namespace
}  // namespace zorla::daemon
