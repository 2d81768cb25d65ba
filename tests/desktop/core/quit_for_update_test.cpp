/*
 * Tests the quit-for-update command, which exits only when the web server's update progress names
 * a restart for this very process. progress_names_this_restart checks a parsed progress response
 * for exact values. The fixture serves progress from a fake HTTP server at the web UI's address
 * and calls the command through a harness with the current context generation. The command queries
 * /api/updates/progress once, then requests exit status 0, or exits at once if the loop refuses.
 * Its last context check runs as a job on the main thread, so a context switch while that job
 * waits is refused.
 */
#include "desktop/core/quit_for_update.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/support/command_harness.hpp"
#include "support/fake_http_server.hpp"

namespace zorla::desktop::core {
namespace {

using testing::answer;
using testing::CommandHarness;
using testing::DesktopFixture;
using testing::FakeHttpServer;
using testing::Script;
using testing::SeenRequest;

TEST(ProgressNamesThisRestart, EveryValueExactly) {
    // Wraps each case in a data envelope, the shape the progress endpoint returns.
    const auto progress = [](const char* data) { return json::Value::parse(std::string(R"({"data":)") + data + "}"); };
    struct Case {
        const char* data;
        bool names_it;
    };
    // Only the first case names pid 4242. Extra keys are ignored, but phase and installMode must
    // match exactly in case and spacing. nativePid must be that integer, not a string, a float,
    // another number, a negative or missing. A data value that is not an object fails too.
    const Case cases[] = {
        {R"({"phase":"installing","installMode":"restart","nativePid":4242,"x":1})", true},
        {R"({"phase":"Installing","installMode":"restart","nativePid":4242})", false},
        {R"({"phase":"installing ","installMode":"restart","nativePid":4242})", false},
        {R"({"phase":"installing","installMode":"restarts","nativePid":4242})", false},
        {R"({"phase":"installing","installMode":"restart","nativePid":"4242"})", false},
        {R"({"phase":"installing","installMode":"restart","nativePid":4242.0})", false},
        {R"({"phase":"installing","installMode":"restart","nativePid":4243})", false},
        {R"({"phase":"installing","installMode":"restart","nativePid":-4242})", false},
        {R"({"phase":"installing","installMode":"restart"})", false},
        {R"(["installing"])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(progress_names_this_restart(progress(c.data), 4242), c.names_it);
    }
    // A top-level array with no data field is rejected as well.
    EXPECT_FALSE(progress_names_this_restart(json::Value::parse("[]"), 4242));
}

class QuitForUpdate : public ::testing::Test {
protected:
    // Members are built in declaration order, so m_answer and m_desktop exist before m_bridge can
    // call the lambda and before m_harness takes the desktop; tests may replace m_answer later.
    QuitForUpdate()
        : m_bridge([this](const SeenRequest& request) { return m_answer(request); }), m_harness(m_desktop) {
        // The web UI address ends in slashes: they are removed first.
        m_desktop.start_web_ui(m_bridge.origin() + "//");
        // Points the main webview at a page on the same origin as the web server.
        m_desktop.ui().set_webview_url("main", m_bridge.origin() + "/settings");
    }

    std::string quit() {
        // Returns the harness's text of the reply: "ok null" on success, otherwise the error
        // message.
        return m_harness.call("zorla_quit_for_update", {{"contextGeneration", m_desktop.ownership().generation}});
    }

    std::function<Script(const SeenRequest&)> m_answer = [](const SeenRequest&) {
        // The default answer names pid 4242, the pid these tests expect the command to take as its
        // own.
        return answer(200, R"({"data":{"phase":"installing","installMode":"restart","nativePid":4242}})");
    };
    DesktopFixture m_desktop;
    FakeHttpServer m_bridge;
    CommandHarness m_harness;
};

TEST_F(QuitForUpdate, ExitsWhenTheWebServerNamesThisProcess) {
    EXPECT_EQ(quit(), "ok null");
    EXPECT_EQ(m_desktop.ui().exit_requests(), std::vector<int>{0});
    ASSERT_EQ(m_bridge.requests().size(), 1u);
    EXPECT_EQ(m_bridge.requests()[0].target, "/api/updates/progress");
    // The single request carries the current context generation in the x-zorla-context header.
    EXPECT_EQ(m_bridge.requests()[0].header("x-zorla-context"), m_desktop.ownership().generation);
}

TEST_F(QuitForUpdate, TheWebServersWordIsCheckedBeforeAnything) {
    m_answer = [](const SeenRequest&) {
        return answer(200, R"({"data":{"phase":"installing","installMode":"restart","nativePid":1}})");
    };
    // Each failure leaves Zorla open. Another pid gives the refusal message, HTTP 503 gives the
    // URL and status, and a non-JSON body gives a decoding error. The URL in the 503 message has
    // no doubled slash because trailing slashes were stripped from the address.
    EXPECT_EQ(quit(), "No verified update is ready to install. Zorla was left open.");
    m_answer = [](const SeenRequest&) { return answer(503, "busy"); };
    EXPECT_EQ(quit(), m_bridge.origin() + "/api/updates/progress request failed with HTTP 503");
    m_answer = [](const SeenRequest&) { return answer(200, "<html>"); };
    EXPECT_TRUE(quit().starts_with("error decoding response body: "));
    EXPECT_TRUE(m_desktop.ui().exit_requests().empty());
}

TEST_F(QuitForUpdate, AnExitTheLoopCannotTakeEndsTheProcessAtOnce) {
    // With exit requests failing, the command still answers ok and ends the process immediately
    // with status 0.
    m_desktop.ui().fail("exit");
    EXPECT_EQ(quit(), "ok null");
    EXPECT_EQ(m_desktop.ui().immediate_exits(), std::vector<int>{0});
}

TEST_F(QuitForUpdate, TheLastCheckRunsOnTheMainThread) {
    // The record switches while the job waits in the main thread's queue:
    // run, the job refuses; dropped unrun, the restart is cancelled.
    struct Case {
        bool run_the_job;
        const char* answer;
    };
    // Each pass runs the command on a real two-thread pool through CommandRouter and waits until
    // the command has queued its job on the main thread. It then switches the context and either
    // runs or drops that job.
    for (const Case c : {Case{true, "The selected Zorla changed. Reopen it and try again."},
                         Case{false, "The update restart was cancelled."}}) {
        SCOPED_TRACE(c.answer);
        asio::thread_pool pool(2);
        CommandRouter router(m_desktop.shell(), pool.get_executor());
        std::promise<std::string> answered;
        CommandCall call;
        call.name = "zorla_quit_for_update";
        call.arguments = {{"contextGeneration", m_desktop.ownership().generation}};
        call.window_label = "main";
        call.reply = [&answered](CommandAnswer reply) { answered.set_value(testing::answer_text(reply)); };
        ASSERT_TRUE(router.route_desktop_command(std::move(call)));
        while (m_desktop.ui().queued_tasks() == 0) std::this_thread::yield();
        m_desktop.switch_context();
        if (c.run_the_job) {
            m_desktop.ui().run_main_thread();
        } else {
            m_desktop.ui().drop_main_thread_tasks();
        }
        // Blocks until the reply callback fulfils the promise; neither outcome leaves an exit
        // request.
        EXPECT_EQ(answered.get_future().get(), c.answer);
        // Joins the pool so the router's work has ended before exits are checked and the next pass
        // builds its own pool.
        pool.join();
        EXPECT_TRUE(m_desktop.ui().exit_requests().empty());
    }
}

}  // namespace
}  // namespace zorla::desktop::core
