// The tray status poll against a stand-in daemon and web server on
// 127.0.0.1: the daemon's address, the status answer of the current context
// and the live status fallback, a change of context, the attention refresh
// with its body cap, and the member routing with its 60 s cache and its cap
// of 40 members on the shell's clock.

#include "desktop/tray/status_poll.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "cli/status_replies.hpp"
#include "desktop/support/desktop_fixture.hpp"
#include "desktop/tray/fake_tray_ui.hpp"
#include "desktop/tray/rendering.hpp"
#include "records/local_api_replies.hpp"
#include "support/fake_http_server.hpp"
#include "support/file_state.hpp"

namespace zorla::desktop::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::answer;
using testing::DesktopFixture;
using testing::FakeHttpServer;
using testing::FakeTrayUi;
using testing::find_node;
using testing::Script;
using testing::SeenRequest;

// Creates missing parent folders and truncates any earlier content, so each case in a loop starts
// from exactly the given text.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Wraps data the way the web server's answers are shaped: success true, with the payload under
// data.
std::string envelope(const json& data) { return json{{"success", true}, {"data", data}}.dump(); }

// Resolves the ownership context from the shell's state layout at call time, so after
// switch_context it returns the new one.
state::OwnershipContext current_context(core::Shell& shell) {
    auto resolved = state::resolve_ownership_context(shell.layout());
    EXPECT_TRUE(resolved.ok() && resolved->has_value());
    return **resolved;
}

/// What the stand-in daemon answers to GET /status.
enum class DaemonMode { current_context, other_dataset, failing };

/// One shell with a stand-in daemon and web server, the tray's fake
/// toolkit and a fixed wall clock.
class TrayPoll : public ::testing::Test {
protected:
    // Writes a config that points the daemon at the local test server and keeps the web UI on a
    // separate port, sets the bridge URL to the second test server and pins the wall clock the
    // tray sees to wall_now; two members start, one working and one idle.
    explicit TrayPoll(testing::OwnershipFixtureOptions options = {})
        : desktop(std::move(options)),
          daemon([this](const SeenRequest& request) { return daemon_answer(request); }),
          bridge([this](const SeenRequest& request) { return bridge_answer(request); }),
          ui(std::make_shared<FakeTrayUi>()) {
        write_file(desktop.shell()->layout().config_file,
                   json{{"port", daemon.port()}, {"openUrl", "http://localhost:19821"}}.dump());
        desktop.shell()->bridge_url.set(bridge.origin());
        desktop.shell()->tray_icon.set(std::string(core::k_main_tray_icon));
        // As in the desktop shell, whose ownership watcher asks for the
        // usage of a new context itself.
        desktop.shell()->ownership_watched.store(true);
        neighbours.ui = ui;
        // Reads wall_now through this, so every poll sees the same instant captured at
        // construction.
        neighbours.system_now = [this] { return wall_now; };
        set_members({{"m1", "Ada", "working", true}, {"m2", "Lin", "idle", false}});
    }

    struct Member {
        std::string id;
        std::string name;
        std::string status;
        bool working = false;
    };
    // Guarded by the mutex because daemon_answer reads the same list under that lock while a poll
    // runs.
    void set_members(const std::vector<Member>& list) {
        std::lock_guard lock(mutex);
        members.clear();
        for (const Member& m : list) {
            records::LiveStatusMember member;
            member.id = m.id;
            member.name = m.name;
            member.status = m.status;
            member.working = m.working;
            members.push_back(member);
        }
    }
    // Takes effect from the next /status request.
    void set_daemon(DaemonMode mode) {
        std::lock_guard lock(mutex);
        daemon_mode = mode;
    }
    // Replaces any body for the exact target; targets without a route get a 404 answer.
    void route(const std::string& target, std::string body) {
        std::lock_guard lock(mutex);
        routes[target] = std::move(body);
    }
    // The hook runs before the answer is returned, so it can change state in the middle of a poll.
    void on_bridge_request(std::function<void(const SeenRequest&)> hook) {
        std::lock_guard lock(mutex);
        bridge_hook = std::move(hook);
    }

    // Every path on the daemon gets the same status answer; the ownership is resolved from the
    // layout on each request, so a context switch shows up at once, and other_dataset keeps
    // generation and owner but swaps the data set id.
    Script daemon_answer(const SeenRequest&) {
        std::lock_guard lock(mutex);
        if (daemon_mode == DaemonMode::failing) return answer(500, "{}");
        cli::StatusResponse status;
        status.service = "varnholt-zorla-daemon";
        status.members = members;
        auto context = state::resolve_ownership_context(desktop.shell()->layout());
        if (context.ok() && context->has_value()) {
            const state::OwnershipContext& current = **context;
            status.ownership = cli::StatusOwnership{current.generation, current.owner_key, current.dataset_id};
            if (daemon_mode == DaemonMode::other_dataset) status.ownership->dataset_id = "another-dataset";
        }
        std::string body;
        records::serialize_status_response(status, body);
        return answer(200, body);
    }
    // The hook and body are copied under the lock and the hook is called after releasing it,
    // because a hook that calls route would otherwise lock the non-recursive mutex twice.
    Script bridge_answer(const SeenRequest& request) {
        std::function<void(const SeenRequest&)> hook;
        std::string body;
        bool found = false;
        {
            std::lock_guard lock(mutex);
            hook = bridge_hook;
            if (auto it = routes.find(request.target); it != routes.end()) {
                body = it->second;
                found = true;
            }
        }
        if (hook) hook(request);
        if (!found) return answer(404, R"({"success":false,"error":"not found"})");
        return answer(200, body);
    }

    // Runs the gathering step alone and hands its update back to the test.
    TrayUpdate gather() { return gather_tray_status(desktop.shell(), neighbours); }

    /// A poll and the main thread's work it posted.
    void poll() {
        // Runs a full poll and then the main-thread tasks it posted, such as the reset task and
        // the menu update, so the test sees their effects.
        poll_tray_status(desktop.shell(), std::make_shared<const TrayNeighbours>(neighbours));
        desktop.ui().run_main_thread();
    }

    // The shell's attention record; empty after a reset task or a dropped poll.
    std::shared_ptr<const core::TrayAttention> attention() { return desktop.shell()->tray_status.get(); }

    std::size_t requests_to(std::string_view prefix) { return bridge.requests_to(prefix).size(); }

    DesktopFixture desktop;
    std::mutex mutex;
    DaemonMode daemon_mode = DaemonMode::current_context;
    std::vector<records::LiveStatusMember> members;
    std::map<std::string, std::string> routes;
    std::function<void(const SeenRequest&)> bridge_hook;
    // Declared after the state their handlers read, so that state is built before the servers
    // start and destroyed only after they stop.
    FakeHttpServer daemon;
    FakeHttpServer bridge;
    std::shared_ptr<FakeTrayUi> ui;
    TrayNeighbours neighbours;
    // Captured once; routing block times and the live status file's age are computed from this
    // value.
    std::chrono::system_clock::time_point wall_now = std::chrono::system_clock::now();
};

// ---- the daemon's address ------------------------------------------------------------

TEST(TrayDaemonSettings, TheDaemonIsAddressedOffTheWebUiPort) {
    testing::TempDir dir;
    const state::StateLayout layout = state::state_layout_for_root(dir / "state");
    struct Case {
        std::optional<std::string> config;
        std::uint16_t port;
    };
    // With a localhost web UI address on 19821 the daemon keeps the configured 19830; once the web
    // UI sits on the configured port the daemon takes the next one, so 19830 gives 19831 and 19900
    // gives 19901; no config, unreadable JSON or port 19821 give 19822.
    for (const Case& c : std::vector<Case>{
             {std::nullopt, 19822},
             {R"({"port": 19830, "openUrl": "http://localhost:19821"})", 19830},
             // The loader turns the default openUrl into the configured
             // address, whose port the daemon then moves off.
             {R"({"port": 19830, "openUrl": "http://127.0.0.1:19821"})", 19831},
             {R"({"port": 19821, "openUrl": "http://127.0.0.1:19821"})", 19822},
             {R"({"port": 19900, "openUrl": "http://127.0.0.1:+19900/app"})", 19901},
             {R"({"port": 19821, "openUrl": "http://127.0.0.1"})", 19822},
             {"not json", 19822},
         }) {
        // The file is written or removed for every case so a previous case's config does not carry
        // over.
        if (c.config) {
            write_file(layout.config_file, *c.config);
        } else {
            fs::remove(layout.config_file);
        }
        EXPECT_EQ(tray_daemon_settings(layout).port, c.port) << c.config.value_or("(none)");
    }
}

// ---- a poll with the services running -----------------------------------------------

class RunningPoll : public TrayPoll {
protected:
    // Routes for every attention request of one poll: one question from m1, one permission request
    // from m2, a breaks map, a phone with a connected local route, and routing where m1's primary
    // harness has one fallback.
    RunningPoll() {
        route("/api/chat/questions",
              envelope({{"pending", json::array({{{"agentId", "m1"}, {"question", "Which branch?"},
                                                   {"createdAt", "2026-01-01T10:00:00Z"}}})}}));
        // The blank description makes the need fall back to the tool name, and with no createdAt
        // its time stays empty.
        route("/api/chat/permissions",
              envelope({{"pending", json::array({{{"agentId", "m2"}, {"description", " "}, {"tool", "shell"}}})}}));
        // m1's onBreak is a string, not true, so only m2 ends up on a break.
        route("/api/members/breaks", envelope({{"m2", {{"onBreak", true}}}, {"m1", {{"onBreak", "yes"}}}}));
        route("/api/mobile/status",
              envelope({{"devices", json::array({{{"name", "Pixel"}}})},
                        {"routes", json::array({{{"kind", "local"}, {"connected", true}}})}}));
        route("/api/control-plane/members/m1",
              envelope({{"harness", {{"id", "codex"}}},
                        {"modelRouting", {{"fallbacks", json::array({{{"harness", {{"id", "claude"}}}}})}}}}));
        // An empty control-plane object still yields routing for m2, with a default primary id.
        route("/api/control-plane/members/m2", envelope(json::object()));
        // Built from wall_now rather than the real clock because the tray judges blocks against
        // neighbours.system_now.
        const std::uint64_t now_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(wall_now.time_since_epoch()).count();
        // The health key is a JSON array of harness id, member id and two empty strings; a block
        // 60 s ahead on m1's primary makes its fallback the active one.
        route("/api/members/m1/model-routing",
              envelope({{"health",
                         {{R"(["codex","m1","",""])", {{"blockedUntil", now_ms + 60'000}, {"reason", "quota"}}}}}}));
    }
};

TEST_F(RunningPoll, FillsTheSummaryTheAttentionRecordAndTheMenu) {
    const state::OwnershipContext context = current_context(*desktop.shell());
    poll();  // the first poll sees the context appear: the reset task empties the record again
    poll();

    const auto record = attention();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->generation, context.generation);
    ASSERT_EQ(record->needs.size(), 2u);
    EXPECT_EQ(record->needs[0], (NeedsItem{"m1", "Which branch?", "2026-01-01T10:00:00Z", false}));
    // Permission requests follow questions, and the blank description became the tool name.
    EXPECT_EQ(record->needs[1], (NeedsItem{"m2", "shell", "", true}));
    EXPECT_EQ(record->members_on_break, std::set<std::string>{"m2"});
    EXPECT_EQ(record->phone_status, "Pixel reachable on Wi\u2011Fi");
    EXPECT_TRUE(record->routing_known);
    // Routing ids follow the daemon's member order.
    EXPECT_EQ(record->routing_member_ids, (std::vector<std::string>{"m1", "m2"}));
    const MemberRouting& m1 = record->member_routing.at("m1");
    EXPECT_EQ(m1.primary, "codex");
    EXPECT_EQ(m1.fallbacks, std::vector<std::string>{"claude"});
    EXPECT_EQ(m1.active_fallback, "claude");
    EXPECT_EQ(m1.block_reason, "quota");
    EXPECT_EQ(record->member_routing.at("m2").primary, "varnholt");
    EXPECT_EQ(record->member_routing.at("m2").active_fallback, std::nullopt);

    // Every request carried the context: the daemon's and the web server's.
    for (const SeenRequest& request : daemon.requests())
        EXPECT_EQ(request.header("x-zorla-context"), context.generation);
    for (const SeenRequest& request : bridge.requests())
        EXPECT_EQ(request.header("x-zorla-context"), context.generation) << request.target;

    const auto menu = ui->last_menu();
    ASSERT_TRUE(menu);
    const TrayMenuNode* open = find_node(*menu, "open");
    ASSERT_NE(open, nullptr);
    // Lin has a permission request waiting: waiting counts as working.
    EXPECT_EQ(open->text, "Zorla \u00B7 2 working");
    EXPECT_NE(find_node(*menu, "needs-you-list"), nullptr);
    EXPECT_NE(find_node(*menu, "member:" + context.generation + ":m1"), nullptr);
    // The update carries the shell's current tray icon.
    EXPECT_EQ(ui->menus().back().first, core::k_main_tray_icon);
}

TEST_F(RunningPoll, ABodyOverTheCapIsThatRequestsFailure) {
    poll();
    poll();
    ASSERT_TRUE(attention());
    ASSERT_EQ(attention()->needs.size(), 2u);
    // A questions answer of more than 1 MiB gives no data: the questions
    // seen before stay. A breaks answer over the cap: nobody is on a break.
    const std::string big(1024 * 1024, 'x');
    // The 1 MiB padding alone pushes the whole body past the cap.
    route("/api/chat/questions", envelope({{"pending", json::array()}, {"padding", big}}));
    route("/api/members/breaks", envelope({{"m2", {{"onBreak", true}}}, {"padding", big}}));
    // Permissions come back empty, so the kept question is the only need left.
    route("/api/chat/permissions", envelope({{"pending", json::array()}}));
    poll();
    ASSERT_TRUE(attention());
    EXPECT_EQ(attention()->needs, (std::vector<NeedsItem>{{"m1", "Which branch?", "2026-01-01T10:00:00Z", false}}));
    EXPECT_TRUE(attention()->members_on_break.empty());

    // Data that is not an object: no questions, the previous ones dropped.
    route("/api/chat/questions", envelope(nullptr));
    poll();
    EXPECT_TRUE(attention()->needs.empty());
}

TEST_F(RunningPoll, NoAttentionRefreshWithoutTheWebUiAddressOrTheDaemon) {
    poll();
    // Without a web UI address the poll still asks the daemon but sends nothing to the bridge.
    desktop.shell()->bridge_url.set(std::nullopt);
    const std::size_t before = bridge.requests().size();
    EXPECT_TRUE(gather().summary.running);
    EXPECT_EQ(bridge.requests().size(), before);

    desktop.shell()->bridge_url.set(bridge.origin());
    // A failing daemon marks the services stopped, and no attention request follows either.
    set_daemon(DaemonMode::failing);
    const TrayUpdate update = gather();
    EXPECT_FALSE(update.summary.running);
    EXPECT_EQ(bridge.requests().size(), before);
}

// ---- a change of context ------------------------------------------------------------------

TEST_F(RunningPoll, AnOwnershipSwitchEmptiesTheOldContextsCaches) {
    poll();
    poll();
    const std::string old_generation = desktop.ownership().generation;
    ASSERT_TRUE(attention());
    core::Shell& shell = *desktop.shell();
    // Every per-context cache is filled so the switch can be seen to empty each one.
    shell.usage_answer.set({account_usage::AccountUsage{}, old_generation, std::nullopt});
    shell.harness_usage.set(std::vector<core::HarnessUsage>{});
    shell.member_labels.set({{"m1", "Ada"}});

    desktop.switch_context();
    const std::string new_generation = desktop.ownership().generation;
    // The daemon still answers for the old data set: its answer is not used.
    set_daemon(DaemonMode::other_dataset);
    // Counted before the poll so the reset task's single empty tray can be told apart.
    const int empty_trays = desktop.tray().empty_trays();
    const std::size_t bridge_requests = bridge.requests().size();
    poll();
    EXPECT_EQ(shell.tray_status_context.get(), new_generation);
    EXPECT_FALSE(attention());
    EXPECT_EQ(shell.usage_answer.get().generation, std::nullopt);
    EXPECT_EQ(shell.harness_usage.get(), std::nullopt);
    EXPECT_TRUE(shell.member_labels.get().empty());
    EXPECT_EQ(desktop.tray().empty_trays(), empty_trays + 1);  // the reset task ran
    // The rejected daemon answer means no attention request is sent for the new context.
    EXPECT_EQ(bridge.requests().size(), bridge_requests);
    const auto menu = ui->last_menu();
    ASSERT_TRUE(menu);
    // Since the daemon's answer was not used, the menu shows the services as stopped.
    EXPECT_EQ(find_node(*menu, "open")->text, "Zorla is stopped");

    // Once the daemon answers for the new data set, the tray follows it.
    set_daemon(DaemonMode::current_context);
    poll();
    ASSERT_TRUE(attention());
    EXPECT_EQ(attention()->generation, new_generation);
    // Member node ids now embed the new generation.
    EXPECT_NE(find_node(*ui->last_menu(), "member:" + new_generation + ":m1"), nullptr);
}

TEST_F(RunningPoll, WithoutAnOwnershipWatcherEachChangeOfContextStartsAUsageRefresh) {
    core::Shell& shell = *desktop.shell();
    // Each usage refresh ends by asking for a tray refresh of its own.
    const auto usage_refreshes = [&] {
        // Joins the started threads first so their closing tray refresh has been counted.
        desktop.threads().join_all();
        return desktop.tray().polls();
    };
    // In the desktop shell the watcher asks: the poll that sees the
    // context appear does not.
    poll();
    EXPECT_EQ(usage_refreshes(), 0);
    EXPECT_FALSE(shell.usage_refresh_requested.load());

    // In the tray program no watcher runs: the poll that sees another data
    // set asks for its usage and starts the refresh at once.
    shell.ownership_watched.store(false);
    desktop.switch_context();
    poll();
    EXPECT_EQ(usage_refreshes(), 1);
    // Exactly one usage request reached the web server, tagged with the new generation.
    const std::vector<SeenRequest> usage = bridge.requests_to("/api/harnesses/usage");
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage.front().header("x-zorla-context"), desktop.ownership().generation);
    EXPECT_EQ(shell.usage_answer.get().generation, desktop.ownership().generation);

    // No change, no usage refresh (the periodic one aside).
    poll();
    EXPECT_EQ(usage_refreshes(), 1);

    // Signing out drops the usage at once and asks again, as the watcher does.
    desktop.remove_receipt();
    poll();
    EXPECT_EQ(shell.usage_answer.get().generation, std::nullopt);
    EXPECT_EQ(shell.harness_usage.get(), std::nullopt);
    EXPECT_EQ(usage_refreshes(), 2);
    // That refresh, for no context, brings no usage back.
    EXPECT_EQ(shell.harness_usage.get(), std::nullopt);
    // The request flag is cleared once the refresh has started.
    EXPECT_FALSE(shell.usage_refresh_requested.load());
}

TEST_F(RunningPoll, AContextChangeDuringThePollDropsItsRecordAndItsUpdate) {
    poll();
    poll();
    const std::size_t menus = ui->menus().size();
    // The hook switches the context while the poll is between attention requests, after the poll
    // has already taken the record out of the shell.
    on_bridge_request([this](const SeenRequest& request) {
        if (request.target == "/api/mobile/status") desktop.switch_context();
    });
    // Called directly instead of poll() so the record can be checked before the main thread runs
    // the posted update.
    poll_tray_status(desktop.shell(), std::make_shared<const TrayNeighbours>(neighbours));
    EXPECT_FALSE(attention());  // taken out, never put back
    desktop.ui().run_main_thread();
    EXPECT_EQ(ui->menus().size(), menus);  // the update's context is stale
}

TEST_F(RunningPoll, WithoutAContextThePollAsksNothing) {
    // Removing the receipt leaves no ownership context, so neither server receives a request.
    desktop.remove_receipt();
    const TrayUpdate update = gather();
    EXPECT_EQ(update.context, std::nullopt);
    EXPECT_FALSE(update.summary.running);
    EXPECT_FALSE(update.summary.signed_in);
    EXPECT_TRUE(daemon.requests().empty());
    EXPECT_TRUE(bridge.requests().empty());
}

// ---- the live status fallback -----------------------------------------------------------

class LiveStatusFallback : public TrayPoll {
protected:
    // The daemon answers for another data set, so its member list cannot be used and the tray
    // falls back to the live status file in the context's layout.
    explicit LiveStatusFallback(bool can_write = true) : TrayPoll(options(can_write)) {
        set_daemon(DaemonMode::other_dataset);
        web_status = current_context(*desktop.shell()).layout.web_status_file;
        // One working member with three queued jobs and one scheduled job.
        write_file(web_status, json{{"members", json::array({{{"id", "m1"},
                                                               {"name", "Ada"},
                                                               {"status", "working"},
                                                               {"working", true},
                                                               {"queuedJobs", 3},
                                                               {"scheduledJobs", 1}}})}}
                                   .dump());
    }
    static testing::OwnershipFixtureOptions options(bool can_write) {
        testing::OwnershipFixtureOptions o;
        o.can_write = can_write;
        return o;
    }
    // Sets the file's modification time relative to wall_now, the clock the tray compares against.
    void set_age(std::chrono::seconds age) {
        testing::set_modified(web_status, wall_now - age);
    }
    fs::path web_status;
};

TEST_F(LiveStatusFallback, IsReadUpToExactlyNinetySecondsOld) {
    struct Case {
        std::chrono::seconds age;
        bool read;
    };
    // Ages of 0 s and 90 s are read, 91 s is too old, and a modification time one second in the
    // future is also refused.
    for (const Case& c : {Case{0s, true}, Case{90s, true}, Case{91s, false}, Case{-1s, false}}) {
        set_age(c.age);
        const TrayUpdate update = gather();
        // The fallback supplies members but never marks the services running.
        EXPECT_FALSE(update.summary.running);
        ASSERT_EQ(update.summary.members.size(), c.read ? 1u : 0u) << c.age.count();
        if (c.read) {
            EXPECT_EQ(update.summary.members[0].status, "working");
            EXPECT_TRUE(update.summary.members[0].working);
            EXPECT_EQ(update.summary.members[0].queued_jobs, 3u);
        }
    }
}

// The same setup, with a context the fixture opens without write access.
class ReadOnlyContext : public LiveStatusFallback {
protected:
    ReadOnlyContext() : LiveStatusFallback(false) {}
};

TEST_F(ReadOnlyContext, ShowsTheLiveStatusMembersOffline) {
    set_age(10s);
    const TrayUpdate update = gather();
    EXPECT_FALSE(update.summary.running);
    ASSERT_EQ(update.summary.members.size(), 1u);
    // Without write access the file's members appear offline, not working and with zero queued
    // jobs, whatever the file says, and no web request is made.
    EXPECT_EQ(update.summary.members[0].status, "offline");
    EXPECT_FALSE(update.summary.members[0].working);
    EXPECT_EQ(update.summary.members[0].queued_jobs, 0u);
    EXPECT_TRUE(bridge.requests().empty());
}

// ---- the signed-in user and the kept usage ---------------------------------------------

TEST_F(RunningPoll, TheUserIsTheContextsActorAndUsageCountsOnlyForItsGeneration) {
    core::Shell& shell = *desktop.shell();
    poll();
    account_usage::AccountUsage usage;
    usage.plan_label = "Pro";
    // A kept usage answer for another generation is ignored even though the user is signed in.
    shell.usage_answer.set({usage, std::string("another generation"), std::nullopt});
    TrayUpdate update = gather();
    EXPECT_TRUE(update.summary.signed_in);
    EXPECT_EQ(update.summary.account_usage, std::nullopt);

    shell.usage_answer.set({usage, desktop.ownership().generation, std::nullopt});
    update = gather();
    ASSERT_TRUE(update.summary.account_usage);
    EXPECT_EQ(update.summary.account_usage->plan_label, "Pro");
    // The status answer has no account e-mail: the context's actor's.
    EXPECT_EQ(update.summary.email, "maker@example.test");
}

TEST_F(RunningPoll, StartsARequestedUsageRefreshOnce) {
    core::Shell& shell = *desktop.shell();
    shell.usage_refresh_requested.store(true);
    // Both flags are set: a refresh is wanted, but a usage poll already runs.
    shell.usage_poll_running.store(true);
    gather();
    EXPECT_TRUE(shell.usage_refresh_requested.load());  // a usage poll runs: the request waits
    // No thread is started while the other poll runs.
    EXPECT_EQ(desktop.threads().started(), 0);
    shell.usage_poll_running.store(false);
    gather();
    // Once that poll has finished, the next gather starts the usage refresh and clears the
    // request.
    EXPECT_FALSE(shell.usage_refresh_requested.load());
    // The usage poller ran and asked for its own tray refresh.
    desktop.threads().join_all();
    EXPECT_FALSE(shell.usage_poll_running.load());
    EXPECT_EQ(desktop.tray().polls(), 1);
}

// ---- member routing ------------------------------------------------------------------------

TEST_F(TrayPoll, RoutingIsFetchedForAtMostFortyMembersAndCachedForSixtySeconds) {
    // The invalid id comes first and is skipped; of the 45 valid ids only m0 to m39 are fetched.
    std::vector<Member> many{{"not valid!", "Bad", "idle", false}};
    for (int i = 0; i < 45; ++i) many.push_back({"m" + std::to_string(i), "M" + std::to_string(i), "idle", false});
    set_members(many);
    for (int i = 0; i < 45; ++i)
        route("/api/control-plane/members/m" + std::to_string(i), envelope({{"harness", {{"id", "codex"}}}}));
    poll();
    const std::size_t first = requests_to("/api/control-plane/members/");
    EXPECT_EQ(first, 40u);
    EXPECT_EQ(requests_to("/api/control-plane/members/m39"), 1u);
    EXPECT_EQ(requests_to("/api/control-plane/members/m40"), 0u);

    // The reset task of the first poll emptied the record: the next poll
    // fetches again; then the routing holds for 59 s.
    poll();
    const std::size_t second = requests_to("/api/control-plane/members/");
    // The record emptied by the reset task forces a second full fetch: 40 + 40.
    EXPECT_EQ(second, 80u);
    ASSERT_TRUE(attention());
    EXPECT_EQ(attention()->routing_member_ids.size(), 40u);
    EXPECT_EQ(attention()->routing_member_ids.front(), "m0");
    // The routing cache runs on the shell's timer, not on wall_now.
    desktop.timer().sleep_for(59s);
    poll();
    EXPECT_EQ(requests_to("/api/control-plane/members/"), second);
    EXPECT_TRUE(attention()->routing_known);
    // At exactly 60 s the cache has expired and all 40 members are fetched again.
    desktop.timer().sleep_for(1s);
    poll();
    EXPECT_EQ(requests_to("/api/control-plane/members/"), second + 40);

    // A changed member list is fetched at once.
    many.erase(many.begin() + 1);
    // Removing m0 changes the list, so a fetch happens before the 60 s are up; the first 40 valid
    // ids are now m1 to m40.
    set_members(many);
    poll();
    EXPECT_EQ(requests_to("/api/control-plane/members/"), second + 80);
}

TEST_F(TrayPoll, RoutingOfMembersWithoutDataOrWithBlockedFallbacks) {
    // Whole seconds of wall_now; the health entries give blockedUntil in milliseconds derived from
    // it.
    const std::uint64_t now = unix_seconds(wall_now);
    route("/api/control-plane/members/a", envelope(json::object()));
    // a's primary is blocked until 1 ms past now with no reason; a has no fallbacks, so the second
    // entry changes nothing.
    route("/api/members/a/model-routing",
          envelope({{"health",
                     {{R"(["varnholt","a","",""])", {{"blockedUntil", now * 1000 + 1}}},
                      {R"(["claude","a","",""])", {{"blockedUntil", now * 1000 + 5000}, {"reason", ""}}}}}}));
    // The fallback entry without a harness is skipped, leaving b two fallbacks.
    route("/api/control-plane/members/b",
          envelope({{"harness", {{"id", "varnholt"}}},
                    {"modelRouting", {{"fallbacks", json::array({{{"harness", {{"id", "claude"}}}},
                                                                 {{"provider", "x"}},
                                                                 {{"harness", {{"id", "codex"}}}}})}}}}));
    // b's primary and first fallback are both blocked, so the second fallback becomes the active
    // one.
    route("/api/members/b/model-routing",
          envelope({{"health",
                     {{R"(["varnholt","b","",""])", {{"blockedUntil", now * 1000 + 1}, {"reason", "quota"}}},
                      {R"(["claude","b","",""])", {{"blockedUntil", now * 1000 + 1}}}}}}));
    route("/api/control-plane/members/c", envelope({{"harness", {{"id", "codex"}}}}));
    // c's block ends exactly at now.
    route("/api/members/c/model-routing",
          envelope({{"health", {{R"(["codex","c","",""])", {{"blockedUntil", now * 1000}}}}}}));

    core::TrayAttention record;
    // The two clock arguments are the shell timer's now and the whole wall seconds.
    refresh_member_routing(record, {"a", "b", "c", "gone"}, bridge.origin(), "gen", desktop.timer().now(), now);
    EXPECT_TRUE(record.routing_known);
    EXPECT_EQ(record.routing_member_ids, (std::vector<std::string>{"a", "b", "c", "gone"}));
    ASSERT_EQ(record.member_routing.size(), 3u);  // "gone" gives no control-plane data

    const MemberRouting& a = record.member_routing.at("a");
    EXPECT_EQ(a.primary, "varnholt");
    // now * 1000 + 1 ms comes back as the whole second now, and a missing reason reads "runtime".
    EXPECT_EQ(a.blocked_until, now);
    EXPECT_EQ(a.block_reason, "runtime");
    EXPECT_TRUE(a.fallbacks.empty());
    EXPECT_EQ(a.active_fallback, std::nullopt);

    const MemberRouting& b = record.member_routing.at("b");
    EXPECT_EQ(b.fallbacks, (std::vector<std::string>{"claude", "codex"}));
    EXPECT_EQ(b.block_reason, "quota");
    // The first fallback is blocked too, so the second one is active.
    EXPECT_EQ(b.active_fallback, "codex");

    // blockedUntil equal to now (whole seconds × 1000) is no block.
    const MemberRouting& c = record.member_routing.at("c");
    EXPECT_EQ(c.blocked_until, std::nullopt);
    EXPECT_EQ(c.block_reason, std::nullopt);

    core::TrayAttention nothing;
    // With no member giving data, routing is not known, yet the refresh time is still stamped.
    refresh_member_routing(nothing, {"gone"}, bridge.origin(), "gen", desktop.timer().now(), now);
    EXPECT_FALSE(nothing.routing_known);
    EXPECT_TRUE(nothing.member_routing.empty());
    EXPECT_TRUE(nothing.routing_refreshed_at.has_value());
}

}  // namespace
}  // namespace zorla::desktop::tray
