/*
 * Tests watch_ownership_record, the loop that checks the ownership record on every 250 ms sleep of
 * the fixture's timer. It spawns a tray refresh every 20th check and asks for a usage refresh
 * every 1200th. On a context change it empties the usage caches at once and posts a reset task for
 * the main thread. The timer hook drives time and stops the loop, and the fixture's threads and UI
 * queue are joined or run by hand so each effect can be read in order. reset_context_state and
 * post_poller_reset_task are checked for what survives a switch.
 */
#include "desktop/core/ownership_watcher.hpp"

#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "api/loopback_client.hpp"
#include "cli/status_replies.hpp"
#include "desktop/core/harness_usage.hpp"
#include "desktop/core/navigation.hpp"
#include "desktop/support/desktop_fixture.hpp"
#include "support/fake_http_server.hpp"

namespace zorla::desktop::core {
namespace {

using testing::answer;
using testing::DesktopFixture;
using testing::FakeHttpServer;
using testing::SeenRequest;

/// Fills every cache the shell keeps for a context.
void fill_caches(Shell& shell, const std::string& generation) {
    // Tags the usage answer with the given generation so a reset can be seen clearing it.
    shell.usage_answer.set({account_usage::AccountUsage{}, generation, std::nullopt});
    shell.harness_usage.set(std::vector<HarnessUsage>{HarnessUsage{"codex", "Codex", {}, std::nullopt}});
    shell.member_tray_icons.set({{"ada", "icon"}, {"lin", "icon"}});
    shell.member_avatars.set({{"ada", "a.png"}});
    shell.member_labels.set({{"ada", "Ada"}});
    shell.member_digest.set("digest");
}

TEST(OwnershipWatcher, RefreshesTheTrayEvery5sAndTheUsageEvery300s) {
    DesktopFixture desktop;
    // Each poll clears the usage request, so every recorded flag reflects only what the watcher
    // asked for since the previous poll.
    desktop.tray().on_poll([&](const ShellRef& shell) { shell->usage_refresh_requested.store(false); });
    desktop.timer().on_sleep([&](int sleep) {
        // Each refresh ends before the next check, as it would in 5 s.
        desktop.threads().join_all();
        // The loop stops on the 2401st sleep, after 2400 checks.
        if (sleep > 2400) desktop.shell()->request_stop();
    });
    watch_ownership_record(desktop.shell());
    desktop.threads().join_all();
    // 2400 checks: a refresh on every 20th, with the usage on the 1200th and
    // the 2400th.
    const std::vector<bool> polls = desktop.tray().polls_with_usage_request();
    // 2400 checks divided by a refresh every 20 gives 120 polls.
    ASSERT_EQ(polls.size(), 120u);
    for (std::size_t i = 0; i < polls.size(); ++i) {
        SCOPED_TRACE(i);
        // Index 59 is the 60th poll, at check 1200 (300 s at 250 ms per check). Index 119 is at
        // check 2400.
        EXPECT_EQ(polls[i], i == 59 || i == 119);
    }
    // 2401 sleeps of 250 ms each, 600.25 s in all.
    EXPECT_EQ(desktop.timer().slept(), std::chrono::milliseconds(250 * 2401));
    // No ownership change happened, so no reset task was queued.
    EXPECT_EQ(desktop.ui().queued_tasks(), 0u);
}

TEST(OwnershipWatcher, AnOwnershipSwitchClearsTheCachesAndResetsTheContext) {
    // A stand-in daemon that answers GET /status, as the daemon does, with
    // the ownership of its state directory, and a tray poll that reads the
    // answer with the client's reader for the context it runs for.
    DesktopFixture desktop;
    Shell& shell = *desktop.shell();
    // Resolves ownership from the shell's layout on each request, so the answer follows a switch.
    FakeHttpServer daemon([&](const SeenRequest&) {
        cli::StatusResponse status;
        status.service = "varnholt-zorla-daemon";
        if (auto context = state::resolve_ownership_context(shell.layout()); context.ok() && context->has_value()) {
            const state::OwnershipContext& current = **context;
            status.ownership = cli::StatusOwnership{current.generation, current.owner_key, current.dataset_id};
        }
        std::string body;
        records::serialize_status_response(status, body);
        return answer(200, body);
    });
    std::mutex seen;
    std::vector<cli::StatusOwnership> polled_ownership;
    const std::string old_generation = desktop.ownership().generation;
    // The poll resolves the context itself and sends that generation as the request's context.
    desktop.tray().on_poll([&](const ShellRef& polled) {
        auto context = state::resolve_ownership_context(polled->layout());
        if (!context.ok() || !context->has_value()) return;
        const api::LoopbackRequest request{"127.0.0.1", daemon.port(), "GET", "/status", std::nullopt,
                                           (*context)->generation};
        auto body = api::send_loopback_request_for_body(request);
        ASSERT_TRUE(body.ok()) << body.error().to_string();
        auto status = cli::parse_status_response_json(*body);
        ASSERT_TRUE(status.ok()) << status.error().to_string();
        ASSERT_TRUE(status->ownership);
        // The poll runs on a spawned thread, so the vector is guarded.
        std::lock_guard lock(seen);
        polled_ownership.push_back(*status->ownership);
    });
    // A quick-chat window and member tray icons for the reset to remove; main-tray must stay.
    desktop.ui().add_window("quick-chat");
    desktop.ui().add_tray_icon("main-tray");
    desktop.ui().add_tray_icon("member-tray:ada");
    desktop.ui().add_tray_icon("member-tray:lin");
    fill_caches(shell, old_generation);
    // A reset working for the old generation, which the switch must clear.
    shell.system_reset.set({old_generation, true});

    // The switch happens before the third check.
    desktop.timer().on_sleep([&](int sleep) {
        // The switch lands on the third sleep and the stop on the fourth, so exactly one check
        // sees the changed record.
        if (sleep == 3) desktop.switch_context();
        if (sleep == 4) shell.request_stop();
    });
    watch_ownership_record(desktop.shell());
    desktop.threads().join_all();

    // The watcher emptied the usage caches at once and asked for a tray
    // refresh with a usage refresh.
    EXPECT_FALSE(shell.usage_answer.get().generation);
    EXPECT_FALSE(shell.harness_usage.get());
    EXPECT_EQ(desktop.tray().polls_with_usage_request(), std::vector<bool>{true});
    // Its poll found the daemon on the new context.
    ASSERT_EQ(polled_ownership.size(), 1u);
    // The poll saw the daemon report the new generation, owner key and dataset.
    EXPECT_EQ(polled_ownership[0].generation, desktop.ownership().generation);
    const auto now = state::resolve_ownership_context(shell.layout());
    ASSERT_TRUE(now.ok() && now->has_value());
    EXPECT_EQ(polled_ownership[0].owner_key, (*now)->owner_key);
    EXPECT_EQ(polled_ownership[0].dataset_id, (*now)->dataset_id);

    // The main thread resets everything that shows the old data set.
    ASSERT_EQ(desktop.ui().queued_tasks(), 1u);
    desktop.ui().run_main_thread();
    // Only main-tray survives: member icons and quick chat are gone, the member caches, tray
    // status and reset state are cleared, and the tray was emptied once.
    EXPECT_EQ(desktop.ui().tray_icons(), std::set<std::string>{"main-tray"});
    EXPECT_FALSE(desktop.ui().window("quick-chat"));
    EXPECT_TRUE(shell.member_tray_icons.get().empty());
    EXPECT_TRUE(shell.member_avatars.get().empty());
    EXPECT_TRUE(shell.member_labels.get().empty());
    EXPECT_FALSE(shell.member_digest.get());
    EXPECT_FALSE(shell.tray_status.get());
    EXPECT_FALSE(shell.system_reset.get().pending_generation);
    EXPECT_FALSE(shell.system_reset.get().working);
    EXPECT_EQ(desktop.tray().empty_trays(), 1);
    // The fixture's context really moved away from the old generation.
    EXPECT_NE(desktop.ownership().generation, old_generation);

    // The usage refresh the switch asked for refills the harness usage from
    // the web server, for the new context.
    FakeHttpServer bridge([](const SeenRequest&) {
        return answer(200, R"({"success":true,"data":{"harnesses":[{"id":"codex","label":"Codex"}]}})");
    });
    desktop.start_web_ui(bridge.origin());
    // With this set, the tray refresh below fills the usage caches although it is asked with no
    // usage refresh, because the request the switch left is still pending.
    desktop.tray().set_start_usage_polls(true);
    EXPECT_TRUE(shell.usage_refresh_requested.load());
    spawn_tray_refresh(desktop.shell(), UsageRefresh::no);
    desktop.threads().join_all();
    ASSERT_TRUE(shell.harness_usage.get());
    EXPECT_EQ(shell.harness_usage.get()->size(), 1u);
    EXPECT_EQ(shell.usage_answer.get().generation, desktop.ownership().generation);
    ASSERT_EQ(bridge.requests().size(), 1u);
    // The bridge request carries the new generation as its context.
    EXPECT_EQ(bridge.requests()[0].header("x-zorla-context"), desktop.ownership().generation);
}

TEST(OwnershipWatcher, RemovingTheRecordAndWritingItBackAreTwoChanges) {
    DesktopFixture desktop;
    const testing::OwnershipFixture first = desktop.ownership();
    desktop.timer().on_sleep([&](int sleep) {
        // The receipt is removed on the second sleep and rewritten on the fourth with the same
        // token, generation and dataset.
        if (sleep == 2) desktop.remove_receipt();
        if (sleep == 4) {
            testing::OwnershipFixtureOptions same = desktop.options();
            same.token = first.token;
            same.generation = first.generation;
            same.dataset_id = first.dataset_id;
            desktop.relayout(same);
        }
        if (sleep == 6) desktop.shell()->request_stop();
    });
    watch_ownership_record(desktop.shell());
    desktop.threads().join_all();
    // Removal and rewrite each count as a change, even though the record returns to the same
    // values.
    EXPECT_EQ(desktop.ui().queued_tasks(), 2u);
    // Only the task whose context is still current resets: the one for the
    // record written back.
    desktop.ui().run_main_thread();
    EXPECT_EQ(desktop.tray().empty_trays(), 1);
}

TEST(ContextReset, KeepsAResetConfirmedForTheCurrentGeneration) {
    DesktopFixture desktop;
    Shell& shell = *desktop.shell();
    const std::string current = desktop.ownership().generation;
    struct Case {
        SystemResetState before;
        bool record_present;
        SystemResetState after;
    };
    // A reset is kept only when it is pending for the current generation and the record exists.
    // Another generation, a missing record, or no reset all end in the empty state.
    const Case cases[] = {
        {{current, true}, true, {current, true}},
        {{"0f8fad5b-d9cb-469f-a165-70867728950e", true}, true, {}},
        {{current, false}, false, {}},
        {{}, true, {}},
        {{}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before.pending_generation.value_or("-"));
        // Each case rebuilds the layout with the same generation, so a receipt removed in an
        // earlier case does not carry over.
        desktop.relayout([&] {
            testing::OwnershipFixtureOptions same = desktop.options();
            same.token = desktop.ownership().token;
            same.generation = current;
            same.dataset_id = desktop.ownership().dataset_id;
            return same;
        }());
        if (!c.record_present) desktop.remove_receipt();
        shell.system_reset.set(c.before);
        reset_context_state(shell);
        EXPECT_EQ(shell.system_reset.get().pending_generation, c.after.pending_generation);
        EXPECT_EQ(shell.system_reset.get().working, c.after.working);
    }
}

TEST(PollerResetTask, DestroysQuickChatOnlyForTheCurrentContext) {
    DesktopFixture desktop;
    auto context = state::resolve_ownership_context(desktop.shell()->layout());
    ASSERT_TRUE(context.ok());
    desktop.ui().add_window("quick-chat");
    // The task is posted for the context current at posting. After the switch it finds that
    // context stale on the main thread, leaves quick chat alone and does not empty the tray.
    post_poller_reset_task(desktop.shell(), *context);
    desktop.switch_context();
    desktop.ui().run_main_thread();
    EXPECT_TRUE(desktop.ui().window("quick-chat"));
    EXPECT_EQ(desktop.tray().empty_trays(), 0);

    auto current = state::resolve_ownership_context(desktop.shell()->layout());
    // Posted for the now-current context, the task destroys quick chat and empties the tray once.
    post_poller_reset_task(desktop.shell(), *current);
    desktop.ui().run_main_thread();
    EXPECT_FALSE(desktop.ui().window("quick-chat"));
    EXPECT_EQ(desktop.tray().empty_trays(), 1);
}

}  // namespace
}  // namespace zorla::desktop::core
