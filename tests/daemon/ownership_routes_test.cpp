/*
 * Tests handle_ownership_route against a real state tree from the ownership fixture. The tree
 * holds a control file with a broker id and token, and a service record for pid 4242 and its
 * start. The in-memory drain state, admission flag, admission owner and timing reach the route
 * through OwnershipRouteEnvironment. Each reply is reduced to "status body" or "error: text", and
 * every reply is checked for leaks of the control token. The tests pin the capability check, which
 * the route runs before the daemon record, the drain and resume life of one operation, and how the
 * timing hooks let a drain wait on work in flight.
 */
#include "daemon/ownership_routes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <latch>
#include <optional>
#include <string>
#include <thread>

#include "state/ownership.hpp"
#include "state/records.hpp"
#include "support/daemon_process.hpp"
#include "support/fake_clock.hpp"
#include "support/ownership_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zorla::daemon {
namespace {

namespace fs = std::filesystem;
using state::active_work_count;
using state::AdmissionOwner;
using state::begin_native_work;
using state::DrainTiming;
using state::end_native_work;
using state::mark_native_cleanup_unconfirmed;
using state::native_drain_blocks_work;
using state::NativeDrainState;
using state::NativeWorkAdmission;
using state::ownership_control_file;
using state::OwnershipContext;
using state::request_native_stop;
using state::resolve_ownership_context;
using state::state_layout_for_root;
using state::StateLayout;
using state::system_drain_timing;
using state::unconditional;
using state::write_daemon_record;

// The pid and start passed to write_daemon in SetUp, joined by a colon. The record tests change
// either half to make this listener stale.
constexpr const char* k_instance_id = "4242:unix-ms:1700000000000";
// Two distinct ids, so the tests can show that one operation holding the drain turns the other
// away.
const std::string k_op_a = "0f6c1d2e-3a4b-4c5d-8e9f-a0b1c2d3e4f5";
const std::string k_op_b = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";

// In every expected body the keys are in alphabetical order, so each comparison is of exact bytes.
const std::string k_capability_required =
    R"(403 {"error":"The machine ownership capability is required.","success":false})";
const std::string k_operation_changed =
    R"(409 {"error":"The native ownership operation or daemon instance changed.","success":false})";
const std::string k_route_not_found = R"(404 {"error":"Ownership route not found","success":false})";
const std::string k_held_elsewhere =
    R"(409 {"error":"Another ownership operation holds the native drain","success":false})";
const std::string k_not_completed =
    R"(409 {"error":"This operation does not own a completed native drain","success":false})";

// Changes ASCII letters only. It is used to show that the token comparison is case-sensitive.
std::string upper_case(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Builds the JSON by concatenation without escaping. The instance id defaults to the one in the
// service record, so the body matches unless a test overrides it.
std::string body_for(const std::string& operation_id, const std::string& broker_id,
                     const std::string& instance_id = k_instance_id) {
    return R"({"operationId":")" + operation_id + R"(","brokerId":")" + broker_id + R"(","instanceId":")" +
           instance_id + R"("})";
}

/// A signed-in ownership tree with its control file, a `daemon.json` naming
/// this "service", and the service state the routes use.
class OwnershipRoutesTest : public ::testing::Test {
protected:
    // The user-config variable is set before resolve_ownership_context reads the signed-in state.
    // The assertions confirm that the route's layout points at the control file the fixture wrote.
    void SetUp() override {
        auto fixture = testing::make_ownership_fixture(m_dir.path());
        ASSERT_TRUE(fixture.ok()) << fixture.error().to_string();
        m_fixture = std::move(*fixture);
        m_user_config.emplace("VARNHOLT_USER_CONFIG_PATH", m_fixture.user_config_path.string());
        m_layout = state_layout_for_root(m_dir.path());
        ASSERT_EQ(ownership_control_file(m_layout), m_fixture.control_path);
        write_daemon(4242, "unix-ms:1700000000000");
        auto context = resolve_ownership_context(m_layout);
        ASSERT_TRUE(context.ok()) << context.error().to_string();
        // The resolver returns an optional inside a result. Here it must be present because the
        // fixture signs in.
        ASSERT_TRUE(context->has_value());
        m_context = std::move(**context);
    }

    void write_daemon(std::uint32_t pid, const std::string& started_at) {
        testing::write_service_record(m_layout.root, pid, started_at);
    }

    // Writes raw JSON with no escaping, so the broker id and token must not contain quotes.
    void write_control(const std::string& broker_id, const std::string& token) {
        testing::write_file(m_fixture.control_path,
                            R"({"brokerId":")" + broker_id + R"(","token":")" + token + R"("})");
    }

    // Built fresh on every call, so a test that replaces m_timing before calling drain() gets its
    // fake clock used. Later assertions on m_drain and m_accepting_work rely on the route acting
    // on these members themselves.
    OwnershipRouteEnvironment environment() {
        return OwnershipRouteEnvironment{
            .layout = m_layout,
            .instance_id = m_instance_id,
            .native_drain = m_drain,
            .accepting_work = m_accepting_work,
            .admission_owner = m_admission_owner,
            .timing = m_timing,
        };
    }

    /// "<status> <body>", or "error: <text>" when the route gives no reply.
    /// Whatever it is, it must not carry the control token.
    std::string answer(const OwnershipRequest& request) {
        auto reply = handle_ownership_route(request, environment());
        const std::string text =
            reply.ok() ? std::to_string(reply->status) + " " + reply->body : "error: " + reply.error().to_string();
        // Checked on every reply, errors included, so the token cannot appear in any reply text.
        EXPECT_EQ(text.find(m_fixture.control_token), std::string::npos) << "the control token leaked";
        return text;
    }

    // Always presents the fixture's valid token, so these calls get past the capability check to
    // the rule under test.
    std::string answer(const std::string& method, const std::string& path, const std::string& body = {}) {
        return answer(OwnershipRequest{
            .method = method, .path = path, .body = body, .ownership_control = m_fixture.control_token});
    }

    std::string drain(const std::string& operation_id) {
        return answer("POST", "/ownership/drain", body_for(operation_id, m_fixture.broker_id));
    }
    std::string resume(const std::string& operation_id) {
        return answer("POST", "/ownership/resume", body_for(operation_id, m_fixture.broker_id));
    }

    // The expected replies for status, a completed drain, and a resume of the given operation.
    std::string status_reply() const {
        return R"(200 {"brokerId":")" + m_fixture.broker_id + R"(","instanceId":")" + k_instance_id +
               R"(","success":true})";
    }
    std::string drained_reply(const std::string& operation_id) const {
        return R"(200 {"brokerId":")" + m_fixture.broker_id + R"(","drained":true,"instanceId":")" + k_instance_id +
               R"(","operationId":")" + operation_id + R"(","success":true})";
    }
    std::string resumed_reply(const std::string& operation_id) const {
        return R"(200 {"brokerId":")" + m_fixture.broker_id + R"(","instanceId":")" + k_instance_id +
               R"(","operationId":")" + operation_id + R"(","success":true})";
    }

    // Tries to admit native work unconditionally. An empty result means admission was refused, and
    // the tests use that to see whether the drain blocks work.
    std::optional<NativeWorkAdmission> begin_work() {
        return begin_native_work(m_drain, m_layout, m_context, unconditional());
    }

    // Declared first, so it is destroyed last, after the environment override and the state that
    // refer to its files.
    testing::TempDir m_dir;
    testing::OwnershipFixture m_fixture;
    // Optional, so it can be emplaced in SetUp once the fixture supplies the config path.
    std::optional<testing::ScopedEnv> m_user_config;
    StateLayout m_layout;
    OwnershipContext m_context;
    const std::string m_instance_id = k_instance_id;
    NativeDrainState m_drain;
    std::atomic<bool> m_accepting_work{true};
    AdmissionOwner m_admission_owner;
    // Real timing by default. The timeout tests replace it with a fake clock or a blocking pause.
    DrainTiming m_timing = system_drain_timing();
};

TEST_F(OwnershipRoutesTest, StatusAnswersTheBrokerAndTheInstance) {
    EXPECT_EQ(answer("GET", "/ownership/status"), status_reply());
    // The status query never reads its body.
    EXPECT_EQ(answer("GET", "/ownership/status", "not json"), status_reply());
}

TEST_F(OwnershipRoutesTest, OnlyTheHolderOfTheCapabilityIsServed) {
    const std::string token = m_fixture.control_token;
    // The cases below differ from the 64-byte token by one byte, by case, or by the surrounding
    // whitespace.
    ASSERT_EQ(token.size(), 64u);
    const auto request = [](std::optional<std::string> header, bool has_origin = false) {
        return OwnershipRequest{
            .method = "GET", .path = "/ownership/status", .has_origin = has_origin, .ownership_control = header};
    };
    struct Case {
        const char* name;
        OwnershipRequest request;
        bool served;
    };
    // Surrounding spaces, tabs and a no-break space are trimmed, but any other difference is
    // refused. Any Origin header refuses the request even when the token is correct.
    const Case cases[] = {
        {"the token", request(token), true},
        {"the token between white space", request(" \t" + token + "\u00a0 "), true},
        {"no header", request(std::nullopt), false},
        {"an empty header", request(""), false},
        {"another token of the same length", request(std::string(64, 'f')), false},
        {"one byte short", request(token.substr(0, 63)), false},
        {"one byte more", request(token + "0"), false},
        {"the token and an Origin header", request(token, true), false},
        {"the token in upper case", request(upper_case(token)), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answer(c.request), c.served ? status_reply() : k_capability_required) << c.name;
    }
}

// Only a regular file of at most 4096 bytes, holding JSON with a 64-byte string token, grants the
// capability. A symlink to a valid copy, a folder, a FIFO or a malformed file grants nothing.
TEST_F(OwnershipRoutesTest, AControlFileThatCannotBeReadGrantsNothing) {
    const fs::path control = m_fixture.control_path;
    const std::string valid = testing::read_file(control);
    ASSERT_FALSE(valid.empty());
    struct Case {
        const char* name;
        std::function<void()> lay_out;
        std::string header;
        bool served;
    };
    const std::string token = m_fixture.control_token;
    const std::string short_token(63, 'a');
    const std::string long_token(65, 'a');
    const auto padded = [&](std::size_t size) {
        std::string bytes = valid;
        // Inserts spaces before the final byte (the closing brace) so the JSON stays valid and the
        // file reaches exactly the given size. A 100-byte file padded to 4096 gets 3996 spaces.
        // This needs a size of at least the valid file's size.
        bytes.insert(bytes.size() - 1, size - bytes.size(), ' ');
        return bytes;
    };
    const Case cases[] = {
        {"missing", [&] { fs::remove(control); }, token, false},
        {"a folder", [&] { fs::create_directory(control); }, token, false},
        {"a link to a valid copy",
         [&] {
             testing::write_file(m_dir / "elsewhere.json", valid);
             fs::create_symlink(m_dir / "elsewhere.json", control);
         },
         token, false},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(control.c_str(), 0600), 0); }, token, false},
        {"exactly 4096 bytes", [&] { testing::write_file(control, padded(4096)); }, token, true},
        {"4097 bytes", [&] { testing::write_file(control, padded(4097)); }, token, false},
        {"not JSON", [&] { testing::write_file(control, "{\"brokerId\":"); }, token, false},
        {"no token", [&] { testing::write_file(control, R"({"brokerId":"b"})"); }, token, false},
        {"a token that is a number", [&] { testing::write_file(control, R"({"brokerId":"b","token":7})"); },
         token, false},
        {"a 63-byte token, presented exactly", [&] { write_control("b", short_token); }, short_token, false},
        {"a 65-byte token, presented exactly", [&] { write_control("b", long_token); }, long_token, false},
        {"an empty token, presented empty", [&] { write_control("b", ""); }, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all also clears a folder, link or FIFO left by the previous case before the next
        // layout.
        fs::remove_all(control);
        c.lay_out();
        EXPECT_EQ(answer(OwnershipRequest{
                      .method = "GET", .path = "/ownership/status", .ownership_control = c.header}),
                  c.served ? status_reply() : k_capability_required);
    }
}

TEST_F(OwnershipRoutesTest, TheCapabilityIsCheckedBeforeTheDaemonRecord) {
    fs::remove(m_layout.daemon_file);
    // Both the record and the token header are missing, and the reply is the 403, not the record
    // error.
    EXPECT_EQ(answer(OwnershipRequest{.method = "GET", .path = "/ownership/status"}), k_capability_required);
}

TEST_F(OwnershipRoutesTest, TheDaemonRecordMustNameThisListener) {
    const std::string body = body_for(k_op_a, m_fixture.broker_id);
    const std::string listener_replaced =
        R"(409 {"error":"This listener no longer owns the native service record.","success":false})";
    struct Case {
        const char* name;
        std::function<void()> lay_out;
        std::string expected;
    };
    // A missing or incomplete record gives an error without a reply. A folder surfaces the
    // operating-system read error. A record for another pid or another start gives the 409, and
    // the same outcome holds for status, drain and resume.
    const Case cases[] = {
        {"missing", [&] { fs::remove(m_layout.daemon_file); }, "error: Daemon record unavailable"},
        {"not a record",
         [&] { testing::write_file(m_layout.daemon_file, R"({"pid":4242})"); },
         "error: Daemon record unavailable"},
        {"a folder", [&] { fs::create_directory(m_layout.daemon_file); },
         "error: read " + m_layout.daemon_file.string() + ": Is a directory (os error 21)"},
        {"another process", [&] { write_daemon(4243, "unix-ms:1700000000000"); }, listener_replaced},
        {"another start", [&] { write_daemon(4242, "unix-ms:1700000000001"); }, listener_replaced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_layout.daemon_file);
        c.lay_out();
        EXPECT_EQ(answer("GET", "/ownership/status"), c.expected);
        EXPECT_EQ(answer("POST", "/ownership/drain", body), c.expected);
        EXPECT_EQ(answer("POST", "/ownership/resume", body), c.expected);
    }
    // Nothing was claimed on the way.
    EXPECT_FALSE(native_drain_blocks_work(m_drain));
    EXPECT_TRUE(m_accepting_work.load());
}

TEST_F(OwnershipRoutesTest, EveryChangeNeedsAPostOfThisOperationBrokerAndInstance) {
    const std::string broker = m_fixture.broker_id;
    struct Case {
        const char* method;
        const char* path;
        std::string body;
        std::string expected;
    };
    // Only a POST to an unknown path gives 404, including a trailing slash or a changed case. Any
    // other method, a non-object body, or a wrong, missing or mistyped field gives 409. A body
    // that is not JSON fails before any reply, even on GET. For the trailing " x", the x sits at
    // column body size + 2.
    const Case cases[] = {
        {"POST", "/ownership/status", body_for(k_op_a, broker), k_route_not_found},
        {"POST", "/ownership/other", body_for(k_op_a, broker), k_route_not_found},
        {"POST", "/ownership/drain/", body_for(k_op_a, broker), k_route_not_found},
        {"POST", "/ownership/Drain", body_for(k_op_a, broker), k_route_not_found},
        {"GET", "/ownership/drain", body_for(k_op_a, broker), k_operation_changed},
        {"post", "/ownership/drain", body_for(k_op_a, broker), k_operation_changed},
        {"PUT", "/ownership/resume", body_for(k_op_a, broker), k_operation_changed},
        {"GET", "/ownership/other", body_for(k_op_a, broker), k_operation_changed},
        {"POST", "/ownership/drain", "[]", k_operation_changed},
        {"POST", "/ownership/drain", "null", k_operation_changed},
        {"POST", "/ownership/drain", R"({"brokerId":")" + broker + R"(","instanceId":")" + k_instance_id + R"("})",
         k_operation_changed},
        {"POST", "/ownership/drain",
         R"({"operationId":7,"brokerId":")" + broker + R"(","instanceId":")" + k_instance_id + R"("})",
         k_operation_changed},
        {"POST", "/ownership/drain", body_for(k_op_a.substr(1), broker), k_operation_changed},
        {"POST", "/ownership/drain", body_for(k_op_a + "0", broker), k_operation_changed},
        {"POST", "/ownership/drain", body_for("g" + k_op_a.substr(1), broker), k_operation_changed},
        {"POST", "/ownership/drain", body_for(" " + k_op_a.substr(1), broker), k_operation_changed},
        {"POST", "/ownership/drain", body_for(k_op_a, broker + "x"), k_operation_changed},
        {"POST", "/ownership/drain", body_for(k_op_a, ""), k_operation_changed},
        {"POST", "/ownership/drain",
         R"({"operationId":")" + k_op_a + R"(","brokerId":null,"instanceId":")" + k_instance_id + R"("})",
         k_operation_changed},
        {"POST", "/ownership/drain", R"({"operationId":")" + k_op_a + R"(","brokerId":")" + broker + R"("})",
         k_operation_changed},
        {"POST", "/ownership/resume", body_for(k_op_a, broker, "4242:unix-ms:1700000000001"), k_operation_changed},
        {"POST", "/ownership/resume",
         R"({"operationId":")" + k_op_a + R"(","brokerId":")" + broker + R"(","instanceId":4242})",
         k_operation_changed},
        {"GET", "/ownership/drain", "", "error: parse JSON request body: EOF while parsing a value at line 1 column 0"},
        {"POST", "/ownership/drain", "{",
         "error: parse JSON request body: EOF while parsing an object at line 1 column 1"},
        {"POST", "/ownership/resume", body_for(k_op_a, broker) + " x",
         "error: parse JSON request body: trailing characters at line 1 column " +
             std::to_string(body_for(k_op_a, broker).size() + 2)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answer(c.method, c.path, c.body), c.expected) << c.method << " " << c.path << " " << c.body;
    }
    EXPECT_FALSE(native_drain_blocks_work(m_drain));
    EXPECT_TRUE(m_accepting_work.load());
}

// The id must be 36 characters of hexadecimal digits or dashes in either case, with no dash layout
// required. The rejected cases above are 35 or 37 characters, or contain 'g' or a space.
TEST_F(OwnershipRoutesTest, OperationIdsAreHexadecimalDigitsOfEitherCaseOrDashes) {
    const std::string dashes(36, '-');
    EXPECT_EQ(drain(dashes), drained_reply(dashes));
    EXPECT_EQ(resume(dashes), resumed_reply(dashes));
    const std::string upper = "ABCDEF01-2345-6789-abcd-ef0123456789";
    EXPECT_EQ(drain(upper), drained_reply(upper));
    EXPECT_EQ(resume(upper), resumed_reply(upper));
    // Not a UUID layout at all, but only the characters count.
    const std::string unshaped = "0123456789abcdef0123456789ABCDEF----";
    EXPECT_EQ(drain(unshaped), drained_reply(unshaped));
    EXPECT_EQ(resume(unshaped), resumed_reply(unshaped));
}

// Draining closes admission. Repeating the drain with the same operation answers success again,
// while another operation is turned away. Only the holder can resume, and only once, after which
// another operation can drain.
TEST_F(OwnershipRoutesTest, DrainAndResumeOfOneOperation) {
    EXPECT_EQ(drain(k_op_a), drained_reply(k_op_a));
    EXPECT_FALSE(m_accepting_work.load());
    EXPECT_FALSE(begin_work());
    EXPECT_EQ(drain(k_op_a), drained_reply(k_op_a));
    EXPECT_EQ(drain(k_op_b), k_held_elsewhere);
    EXPECT_EQ(resume(k_op_b), k_not_completed);
    EXPECT_FALSE(m_accepting_work.load());

    EXPECT_EQ(resume(k_op_a), resumed_reply(k_op_a));
    EXPECT_TRUE(m_accepting_work.load());
    EXPECT_TRUE(begin_work());
    EXPECT_EQ(resume(k_op_a), k_not_completed);
    EXPECT_EQ(drain(k_op_b), drained_reply(k_op_b));
    EXPECT_FALSE(m_accepting_work.load());
}

TEST_F(OwnershipRoutesTest, ResumeLeavesAdmissionClosedDuringAnUpdatePause) {
    // A held admission owner stands for an update pause. Resume must neither reopen admission nor
    // clear that owner.
    m_admission_owner.lock().owner() = "update-token";
    EXPECT_EQ(drain(k_op_a), drained_reply(k_op_a));
    EXPECT_EQ(resume(k_op_a), resumed_reply(k_op_a));
    EXPECT_FALSE(m_accepting_work.load());
    EXPECT_EQ(m_admission_owner.lock().owner(), "update-token");
}

TEST_F(OwnershipRoutesTest, ResumeLeavesAdmissionClosedAfterAStopRequest) {
    // After a stop request, resume releases the drain but admission stays closed and work stays
    // refused.
    request_native_stop(m_drain);
    EXPECT_EQ(drain(k_op_a), drained_reply(k_op_a));
    EXPECT_EQ(resume(k_op_a), resumed_reply(k_op_a));
    EXPECT_FALSE(m_accepting_work.load());
    EXPECT_FALSE(begin_work());
}

TEST_F(OwnershipRoutesTest, UnconfirmedCleanupRefusesEveryDrainAndResume) {
    mark_native_cleanup_unconfirmed(m_drain);
    m_accepting_work = false;
    // The refused drain still leaves k_op_a holding the drain: k_op_b is then told it is held
    // elsewhere, while k_op_a's resume finds no completed drain.
    EXPECT_EQ(drain(k_op_a), R"(503 {"error":"Native process cleanup could not be confirmed; )"
                             R"(restart this service before changing data","success":false})");
    EXPECT_EQ(resume(k_op_a), k_not_completed);
    EXPECT_EQ(drain(k_op_b), k_held_elsewhere);
    EXPECT_FALSE(m_accepting_work.load());
}

TEST_F(OwnershipRoutesTest, ADrainThatTimesOutStaysHeldUntilTheWorkEndsAndItsOperationResumes) {
    // One unit of work stays in flight, so the drain cannot finish.
    auto work = begin_work();
    ASSERT_TRUE(work);
    testing::FakeClock clock;
    m_timing = {clock.steady(), clock.pause()};
    EXPECT_EQ(drain(k_op_a),
              R"(503 {"error":"Native writers did not drain. Existing data was preserved.","success":false})");
    // With the fake clock, the drain pauses exactly 1200 times before giving up with 503.
    EXPECT_EQ(clock.pauses(), 1200);
    EXPECT_FALSE(m_accepting_work.load());

    // Even after the timeout the drain stays held, and it is not completed: resume, another drain
    // and new work are all refused.
    EXPECT_EQ(resume(k_op_a), k_not_completed);
    EXPECT_EQ(drain(k_op_b), k_held_elsewhere);
    EXPECT_FALSE(begin_work());
    EXPECT_FALSE(m_accepting_work.load());

    end_native_work(*work);
    // Once the work ends, the same resume succeeds, so completion is checked at resume time.
    EXPECT_EQ(resume(k_op_a), resumed_reply(k_op_a));
    EXPECT_TRUE(m_accepting_work.load());
    EXPECT_TRUE(begin_work());
}

TEST_F(OwnershipRoutesTest, ADrainAnswersOnceTheWorkInFlightHasEnded) {
    auto work = begin_work();
    ASSERT_TRUE(work);
    std::latch pausing{1};
    std::latch work_ended{1};
    std::atomic<int> pauses{0};
    m_timing = DrainTiming{
        .now = [] { return std::chrono::steady_clock::now(); },
        .pause =
            [&](std::chrono::milliseconds) {
                // Only the first pause blocks, holding the drain mid-wait until the main thread
                // has ended the work.
                if (pauses++ == 0) {
                    pausing.count_down();
                    work_ended.wait();
                }
            },
    };
    std::string drained;
    // The drain blocks inside its pause, so it runs on its own thread while the main thread
    // inspects the state.
    std::thread drainer([&] { drained = drain(k_op_a); });

    pausing.wait();
    // While the drain waits, the service goes on: its admission lock and
    // drain state are free, and admission is closed.
    EXPECT_FALSE(m_accepting_work.load());
    // During the wait the admission owner is unset and the in-flight work is still counted, which
    // shows the drain does not keep the admission lock while it pauses.
    EXPECT_FALSE(m_admission_owner.lock().owner().has_value());
    EXPECT_EQ(active_work_count(m_drain), 1u);
    EXPECT_FALSE(begin_work());
    end_native_work(*work);
    work_ended.count_down();
    drainer.join();

    EXPECT_EQ(drained, drained_reply(k_op_a));
    // A single pause was enough, because the work had ended by the time the drain checked again.
    EXPECT_EQ(pauses.load(), 1);
}

TEST_F(OwnershipRoutesTest, ADrainReleasedDuringItsWaitReportsTheChange) {
    auto work = begin_work();
    ASSERT_TRUE(work);
    testing::FakeClock clock;
    std::string resumed;
    // The first pause ends the work and resumes k_op_a from inside the drain's wait, releasing the
    // drain under it.
    m_timing = {clock.steady(), clock.pause([&] {
                    end_native_work(*work);
                    resumed = resume(k_op_a);
                })};
    // The drain sees that its hold was released and reports the change instead of success, while
    // the resume keeps admission open.
    EXPECT_EQ(drain(k_op_a), R"(503 {"error":"Native drain ownership changed","success":false})");
    EXPECT_EQ(resumed, resumed_reply(k_op_a));
    EXPECT_EQ(clock.pauses(), 1);
    EXPECT_TRUE(m_accepting_work.load());
}

}  // namespace
}  // namespace zorla::daemon
