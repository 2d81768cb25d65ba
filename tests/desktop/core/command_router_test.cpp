/*
 * Checks how the command router answers the desktop shell's routed commands. A fake HTTP server
 * answers the artifact and update-progress routes. A DesktopFixture holds the shell and UI state,
 * and either a CommandHarness or a CommandRouter built on an asio thread pool sends CommandCall
 * values and turns each reply into text. The table test runs every routed command through five
 * situations: current, wrong window, foreign origin, stale generation and pending reset. Other
 * tests cover the manifest access list in front of the router, declining names by their exact
 * bytes, argument type errors, and two calls of one command running at the same time.
 */
#include "desktop/core/command_router.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <span>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/support/command_harness.hpp"
#include "desktop/manifest/app_manifest.hpp"
#include "desktop/manifest/command_access.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace zorla::desktop::core {
namespace {

using testing::answer;
using testing::CommandHarness;
using testing::DesktopFixture;
using testing::FakeHttpServer;
using testing::Script;
using testing::SeenRequest;

// One artifact id used in both places it must match: the fake server's route and the browser URL
// logged at the end of the table test.
constexpr const char* k_artifact = "artifact_0f8fad5b-d9cb-469f-a165-70867728950e";

// Shared refusal text that many commands give for a stale generation; rows with their own stale
// text show which commands differ.
const std::string k_guard = "The selected Zorla changed or cannot perform this action. Reopen it and try again.";
const std::string k_cu_window = "Computer Use permission must be requested from Zorla's main window.";
const std::string k_cu_consent = "Native Computer Use consent is available on macOS.";
const std::string k_notification_window = "Notification controls are only available in Zorla.";
const std::string k_notification_local = "Notification request is not from the local Zorla app.";

/// A web server that answers the routes the commands read.
Script bridge_answer(const SeenRequest& request) {
    // The target is compared whole, so a query or trailing slash falls through to the 404 answer.
    if (request.target == std::string("/api/artifacts/") + k_artifact) {
        return answer(200, std::string(R"({"success":true,"data":{"id":")") + k_artifact + R"("}})");
    }
    if (request.target == "/api/updates/progress") {
        return answer(200, R"({"data":{"phase":"installing","installMode":"restart","nativePid":4242}})");
    }
    // Every other route gets a 404 with an empty JSON object.
    return answer(404, "{}");
}

/// One routed command: its arguments (in the order the body reads them)
/// and the exact answer in each situation; an empty text marks a situation
/// that does not apply to the command.
struct Row {
    // Must name a command the router routes; the table test only checks that the row count equals
    // k_routed_commands.size().
    const char* name;
    // Any contextGeneration value written here is replaced with the live generation by rows(), so
    // the empty string is only a placeholder.
    json::Value arguments;
    std::string current;         ///< from `main` on the web UI, current context
    std::string wrong_window;    ///< from a window that is neither `main` nor `quick-chat`
    std::string foreign_origin;  ///< from `main`, whose page is on another origin
    std::string stale;           ///< with a generation that is not the current one
    std::string reset_pending;   ///< while a reset is pending for the current context
    /// The argument the body reads first, left out in the last situation
    /// (from a foreign page); null for a command without arguments.
    const char* first_argument;
};

// Builds the framework's text for a missing key; for example ("zorla_set_attention_badge",
// "count") gives "invalid args `count` for command `zorla_set_attention_badge`: missing required
// key count".
std::string missing_text(const char* command, const char* key) {
    return std::string("invalid args `") + key + "` for command `" + command + "`: missing required key " + key;
}

// The generation is known only once the fixture exists, so the table is built per test run rather
// than as a constant.
std::vector<Row> rows(const std::string& generation) {
    // Only objects that already carry contextGeneration get the live value; zorla_save_text_export
    // and the empty object for the titlebar pass through unchanged, which is why their stale text
    // is empty.
    const auto args = [&](json::Value value) {
        if (value.is_object() && value.contains("contextGeneration")) value["contextGeneration"] = generation;
        return value;
    };
    return {
        {"zorla_titlebar_double_click", json::Value::object(), "This window preference is available on macOS.",
         "Change the window from Zorla's main local window.", "Change the window from Zorla's main local window.", "",
         "This window preference is available on macOS.", nullptr},
        {"zorla_refresh_quick_chat", args({{"contextGeneration", ""}}), "ok null",
         "Quick Chat settings must be changed from Zorla\u2019s main window.",
         "Quick Chat settings must be changed from Zorla\u2019s main window.",
         "The selected Zorla changed. Reopen Settings.",
         "Quick Chat settings must be changed from Zorla\u2019s main window.",
         "contextGeneration"},
        {"zorla_set_attention_badge", args({{"count", 3}, {"contextGeneration", ""}}), R"(ok {"supported":false})",
         "The Inbox badge is managed by Zorla's main window.", "The badge request is not from the local Zorla app.",
         k_guard, R"(ok {"supported":false})", "count"},
        {"zorla_notification_permission", args({{"request", true}, {"contextGeneration", ""}}),
         R"(ok {"permission":"unsupported"})", k_notification_window, k_notification_local, k_guard,
         R"(ok {"permission":"unsupported"})", "request"},
        {"zorla_notification_test", args({{"contextGeneration", ""}}),
         "Use the platform notification test in Zorla Settings.", k_notification_window, k_notification_local, k_guard,
         "Use the platform notification test in Zorla Settings.",
         "contextGeneration"},
        {"zorla_notification_settings", args({{"contextGeneration", ""}}),
         "Native notification permissions are managed by your operating system.", k_notification_window,
         k_notification_local, k_guard, "Native notification permissions are managed by your operating system.",
         "contextGeneration"},
        {"zorla_revoke_computer_use", args({{"memberId", "member-1"}, {"contextGeneration", ""}}), k_cu_consent,
         k_cu_window, k_cu_window, k_guard, k_cu_consent, "memberId"},
        {"zorla_confirm_computer_use",
         args({{"memberId", "member-1"}, {"scope", "observe"}, {"contextGeneration", ""}}), k_cu_consent, k_cu_window,
         k_cu_window, k_guard, k_cu_consent, "memberId"},
        {"zorla_setup_computer_use", args({{"contextGeneration", ""}}),
         "Native Computer Use permission setup is available on macOS.", k_cu_window, k_cu_window, k_guard,
         "Native Computer Use permission setup is available on macOS.",
         "contextGeneration"},
        {"zorla_save_text_export", args({{"filename", "notes.md"}, {"content", "hi"}}),
         R"(ok {"bytes":2,"filename":"notes.md","saved":true})", "Save exports from Zorla's main window.",
         "Save exports from Zorla's main window.", "", "Finish the reset first.",
         "filename"},
        {"zorla_open_artifact_in_browser", args({{"artifactId", k_artifact}, {"contextGeneration", ""}}), "ok null",
         "Open artifacts from Zorla's main window.", "Open artifacts from Zorla's main window.",
         "The selected Zorla changed. Reopen the artifact.", "Finish the reset first.",
         "artifactId"},
        {"zorla_quit_for_update", args({{"contextGeneration", ""}}), "ok null",
         "Updates can only restart Zorla from its main window.",
         "Updates can only restart Zorla from its main window.", k_guard,
         "Finish the reset before installing an update.", "contextGeneration"},
        {"zorla_set_system_reset_stage", args({{"stage", "idle"}, {"contextGeneration", ""}}), "ok null",
         "Reset is only available from Zorla's main window.", "Reset is only available from Zorla's main window.",
         k_guard, "ok null", "stage"},
    };
}

// For each row, the current and wrong-window calls run with main on the bridge origin, the foreign
// calls with main moved off it, then main is moved back for the stale and reset-pending calls.
TEST(CommandRouter, EveryRoutedCommandAnswersEachSituationExactly) {
    FakeHttpServer bridge(bridge_answer);
    DesktopFixture desktop;
    desktop.start_web_ui(bridge.origin());
    // Same port as the bridge but under the host name localhost; the expected foreign_origin
    // answers show the router treats this page as another origin.
    const std::string foreign = "http://localhost:" + std::to_string(bridge.port()) + "/";
    // A window whose label is neither main nor quick-chat, on the bridge origin, so only its label
    // makes the call come from the wrong window.
    desktop.ui().add_window("info-about", {true, false, false, bridge.origin() + "/app-info/about"});
    CommandHarness harness(desktop);
    const std::string generation = desktop.ownership().generation;
    const std::vector<Row> table = rows(generation);
    // A routed command added without a row, or a row without a command, fails here before any call
    // is made.
    ASSERT_EQ(table.size(), k_routed_commands.size());

    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        const auto with_main_on = [&](const std::string& url) { desktop.ui().set_webview_url("main", url); };
        with_main_on(bridge.origin() + "/");
        EXPECT_EQ(harness.call(row.name, row.arguments), row.current) << "current";
        // The third argument is the calling window's label; the other calls use the harness's
        // default window.
        EXPECT_EQ(harness.call(row.name, row.arguments, "info-about"), row.wrong_window) << "wrong window";

        with_main_on(foreign);
        EXPECT_EQ(harness.call(row.name, row.arguments), row.foreign_origin) << "foreign origin";
        // The missing-argument case runs with main on the foreign page, so a matching answer
        // proves the argument error comes before the origin check.
        if (row.first_argument != nullptr) {
            json::Value first_left_out = row.arguments;
            first_left_out.erase(row.first_argument);
            // Arguments are read before any check, so the foreign page gets
            // the argument error.
            EXPECT_EQ(harness.call(row.name, first_left_out), missing_text(row.name, row.first_argument))
                << "missing argument";
        }
        // Restored before the stale and reset checks, so their answers are not origin refusals.
        with_main_on(bridge.origin() + "/");

        // Rows with an empty stale text are skipped, because their commands take no
        // contextGeneration.
        if (!row.stale.empty()) {
            json::Value stale = row.arguments;
            // Any generation other than the live one counts as stale.
            stale["contextGeneration"] = "0f8fad5b-d9cb-469f-a165-000000000000";
            EXPECT_EQ(harness.call(row.name, stale), row.stale) << "stale generation";
        }
        // Marks a reset as pending for the live generation; it is cleared right after, so the next
        // row starts with no reset.
        desktop.shell()->system_reset.set({generation, false});
        EXPECT_EQ(harness.call(row.name, row.arguments), row.reset_pending) << "reset pending";
        desktop.shell()->system_reset.set({});
    }
    // The artifact's content went to the browser with the context, and the
    // quit exited with status 0.
    EXPECT_EQ(desktop.ui().log_of("open"),
              std::vector<std::string>{bridge.origin() + "/api/artifacts/" + k_artifact + "/content?context=" +
                                       generation});
    // Only zorla_quit_for_update's current call could have asked the UI to exit, so a non-empty
    // list shows the quit went through.
    EXPECT_FALSE(desktop.ui().exit_requests().empty());
}

/// A call as the page makes it in the program: the shell's own access list
/// first, then the router; the answer as the page gets it.
std::string through_the_bridge(DesktopFixture& desktop, CommandRouter& router, std::string_view name,
                               const json::Value& arguments, std::string_view window, std::string_view page) {
    // Static, so the manifest and its access list are built once and shared by every call through
    // this helper.
    static const auto built =
        manifest::build_desktop_app_manifest_at_start(manifest::EmbeddedWebAssets::loading());
    EXPECT_TRUE(built.ok());
    // Held by shared_ptr because the router's reply and the dispatcher's refusal each capture it,
    // and whichever answers may run after this frame's callbacks are copied or moved.
    auto answered = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer = answered->get_future();
    CommandCall call;
    call.name = std::string(name);
    call.arguments = arguments;
    call.window_label = std::string(window);
    // The router's structured answer is turned into the same text form the harness compares.
    call.reply = [answered](CommandAnswer reply) { answered->set_value(testing::answer_text(reply)); };
    // The window label fills both caller fields, the call comes from the main frame, and page is
    // the URL the access list checks.
    const manifest::CommandCaller caller{window, window, manifest::FrameKind::main, page};
    // The dispatcher checks the access list first; only a granted call reaches the first callback,
    // and a refusal goes to the second callback with the text the page would get.
    manifest::dispatch_command_call(
        built->access, name, caller,
        [&](std::string_view, std::span<const manifest::GrantEntry* const>) {
            // A false return means the router declined the name; the next test shows the
            // dispatcher then answers "command … not found".
            return router.route_desktop_command(std::move(call));
        },
        [answered](std::string refusal) { answered->set_value(std::move(refusal)); });
    while (answer.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) desktop.ui().run_main_thread();
    return answer.get();
}

// Both names pass the access list but are not routed, so the answer comes from the dispatcher and
// must leave the pending reset untouched.
TEST(CommandBridge, GrantedButUnroutedNamesAreUnknownCommands) {
    DesktopFixture desktop;
    desktop.start_web_ui();
    asio::thread_pool pool(2);
    CommandRouter router(desktop.shell(), pool.get_executor());
    const std::string page = std::string(DesktopFixture::k_bridge_url) + "/";
    const std::string generation = desktop.ownership().generation;
    // A pending reset is set first so the test can show that the unrouted names did not clear or
    // change it.
    desktop.shell()->system_reset.set({generation, false});
    EXPECT_EQ(through_the_bridge(desktop, router, "zorla_system_reset_status", json::Value::object(), "main", page),
              "command zorla_system_reset_status not found");
    EXPECT_EQ(
        through_the_bridge(desktop, router, "zorla_restart_after_system_reset", json::Value::object(), "main", page),
        "command zorla_restart_after_system_reset not found");
    EXPECT_EQ(desktop.shell()->system_reset.get().pending_generation, generation) << "nothing changed";
    // The same page and window reach a routed command.
    const json::Value idle = {{"stage", "idle"}, {"contextGeneration", generation}};
    // The same window and page reach a routed command, and the idle stage clears the pending
    // reset.
    EXPECT_EQ(through_the_bridge(desktop, router, "zorla_set_system_reset_stage", idle, "main", page), "ok null");
    EXPECT_FALSE(desktop.shell()->system_reset.get().pending_generation);
    // Waits for the router's pool tasks to finish before the router and fixture are destroyed.
    pool.join();
}

// quick-chat is a window some commands accept, yet the access list refuses this command for it
// before the router runs.
TEST(CommandBridge, TheAccessListRefusesBeforeTheRouterSeesTheCall) {
    DesktopFixture desktop;
    desktop.start_web_ui();
    asio::thread_pool pool(2);
    CommandRouter router(desktop.shell(), pool.get_executor());
    const std::string page = std::string(DesktopFixture::k_bridge_url) + "/";
    desktop.ui().add_window("quick-chat", {true, false, false, page});
    // A confirm stage with the live generation, which would change the reset state if the router
    // ever saw it.
    const json::Value confirm = {{"stage", "confirm"}, {"contextGeneration", desktop.ownership().generation}};
    EXPECT_EQ(through_the_bridge(desktop, router, "zorla_set_system_reset_stage", confirm, "quick-chat", page),
              "Command zorla_set_system_reset_stage not allowed by ACL");
    // No pending generation shows the router never ran.
    EXPECT_FALSE(desktop.shell()->system_reset.get().pending_generation);
    pool.join();
}

// Each name differs from a routed one by a trailing space, by case, by a dropped last letter, or
// is empty; none may be routed or answered.
TEST(CommandRouter, DeclinesEveryOtherNameByItsExactBytesWithoutAnswering) {
    DesktopFixture desktop;
    desktop.start_web_ui();
    asio::thread_pool pool(2);
    CommandRouter router(desktop.shell(), pool.get_executor());
    const json::Value generation = {{"contextGeneration", desktop.ownership().generation}};
    std::atomic<int> answers{0};
    for (const char* name : {"zorla_system_reset_status", "zorla_restart_after_system_reset",
                             "zorla_quit_for_update ", "Zorla_Quit_For_Update", "zorla_quit_for_updat", ""}) {
        SCOPED_TRACE(name);
        CommandCall call;
        call.name = name;
        call.arguments = generation;
        call.window_label = "main";
        call.reply = [&answers](CommandAnswer) { ++answers; };
        // A declined call must return false without calling its reply, leaving the answer to the
        // bridge.
        EXPECT_FALSE(router.route_desktop_command(std::move(call)));
    }
    pool.join();
    EXPECT_EQ(answers.load(), 0) << "a declined call is the bridge's to answer";
    // Declining also queues no main-thread work and requests no exit.
    EXPECT_EQ(desktop.ui().queued_tasks(), 0u);
    EXPECT_TRUE(desktop.ui().exit_requests().empty());
}

// Type and range errors while reading arguments come back in the framework's own text; only values
// that read correctly reach the command's own checks.
TEST(CommandRouter, ArgumentsOfTheWrongTypeAreTheFrameworksError) {
    DesktopFixture desktop;
    desktop.start_web_ui();
    CommandHarness harness(desktop);
    const std::string g = desktop.ownership().generation;
    struct Case {
        const char* command;
        json::Value arguments;
        const char* expected;
    };
    // The count bounds are traced here: -1, 2.5 and 4294967296 fail as u32; 4294967295 reads but
    // exceeds the badge range; 9999 is accepted and 10000 is refused. The scope enum matches
    // case-sensitively, rejects null, and accepts an object naming the variant.
    const Case cases[] = {
        {"zorla_set_attention_badge", {{"count", -1}, {"contextGeneration", g}},
         "invalid args `count` for command `zorla_set_attention_badge`: invalid value: integer `-1`, expected u32"},
        {"zorla_set_attention_badge", {{"count", 2.5}, {"contextGeneration", g}},
         "invalid args `count` for command `zorla_set_attention_badge`: invalid type: floating point `2.5`, "
         "expected u32"},
        {"zorla_set_attention_badge", {{"count", 4294967296}, {"contextGeneration", g}},
         "invalid args `count` for command `zorla_set_attention_badge`: invalid value: integer `4294967296`, "
         "expected u32"},
        {"zorla_set_attention_badge", {{"count", 4294967295}, {"contextGeneration", g}},
         "The Inbox count exceeds the supported badge range."},
        {"zorla_set_attention_badge", {{"count", 9999}, {"contextGeneration", g}}, R"(ok {"supported":false})"},
        {"zorla_set_attention_badge", {{"count", 10000}, {"contextGeneration", g}},
         "The Inbox count exceeds the supported badge range."},
        {"zorla_notification_permission", {{"request", "true"}, {"contextGeneration", g}},
         "invalid args `request` for command `zorla_notification_permission`: invalid type: string \"true\", "
         "expected a boolean"},
        {"zorla_notification_permission", {{"request", false}, {"contextGeneration", g}},
         R"(ok {"permission":"unsupported"})"},
        {"zorla_notification_settings", {{"contextGeneration", 7}},
         "invalid args `contextGeneration` for command `zorla_notification_settings`: invalid type: integer `7`, "
         "expected a string"},
        {"zorla_confirm_computer_use", {{"memberId", "m"}, {"scope", "Observe"}, {"contextGeneration", g}},
         "invalid args `scope` for command `zorla_confirm_computer_use`: unknown variant `Observe`, expected "
         "`observe` or `control`"},
        {"zorla_confirm_computer_use", {{"memberId", "m"}, {"scope", {{"control", nullptr}}}, {"contextGeneration", g}},
         "Native Computer Use consent is available on macOS."},
        {"zorla_confirm_computer_use", {{"memberId", "m"}, {"scope", nullptr}, {"contextGeneration", g}},
         "invalid args `scope` for command `zorla_confirm_computer_use`: invalid type: null, expected enum "
         "ComputerUseScope"},
        {"zorla_save_text_export", {{"filename", "a.md"}, {"content", nullptr}},
         "invalid args `content` for command `zorla_save_text_export`: invalid type: null, expected a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        // Each case is traced by its arguments, since several share a command name.
        EXPECT_EQ(harness.call(c.command, c.arguments), c.expected);
    }
}

// Only an absent value becomes "unknown"; an empty string stays empty.
TEST(CommandSupport, OrUnknown) {
    EXPECT_EQ(or_unknown(std::nullopt), "unknown");
    EXPECT_EQ(or_unknown(std::string()), "");
    EXPECT_EQ(or_unknown(std::string("stable")), "stable");
    EXPECT_EQ(still_starting_error(), "Zorla is still starting.");
}

// If the router ran calls of one command one after the other, the second answer would never come
// and the test would hang at second_done.get().
TEST(CommandRouter, TaskCommandsRunSideBySide) {
    // The first export blocks inside its write until the second has
    // answered: they cannot be running one after the other.
    DesktopFixture desktop;
    desktop.start_web_ui();
    // Four threads, so both calls can hold a thread at once.
    asio::thread_pool pool(4);
    CommandRouter router(desktop.shell(), pool.get_executor());
    std::promise<std::string> first;
    std::promise<std::string> second;
    auto first_done = first.get_future();
    auto second_done = second.get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    CommandCall slow;
    slow.name = "zorla_refresh_quick_chat";
    slow.arguments = {{"contextGeneration", desktop.ownership().generation}};
    slow.window_label = "main";
    // This reply holds its thread until release is set, which happens only after the second call
    // has answered.
    slow.reply = [&first, released](CommandAnswer answered) {
        released.wait();
        first.set_value(testing::answer_text(answered));
    };
    // A copy made before slow is moved, so both calls carry the same command, arguments and
    // window.
    CommandCall quick = slow;
    quick.reply = [&second](CommandAnswer answered) { second.set_value(testing::answer_text(answered)); };
    ASSERT_TRUE(router.route_desktop_command(std::move(slow)));
    ASSERT_TRUE(router.route_desktop_command(std::move(quick)));
    // The second answer arriving while the first is still held shows the two run side by side.
    EXPECT_EQ(second_done.get(), "ok null");
    // Letting the first reply finish here lets pool.join() return.
    release.set_value();
    EXPECT_EQ(first_done.get(), "ok null");
    pool.join();
}

}  // namespace
}  // namespace zorla::desktop::core
