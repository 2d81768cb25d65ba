/*
 * Tests the harness usage path. It covers filtering the known harnesses, fetching their usage from
 * the web UI's bridge endpoint, and the background poller that also fetches account usage. The
 * poller tests set usage_poll_running themselves, call poll_harness_usage on a DesktopFixture
 * shell, join the fixture's threads, and then read the shell's usage_answer and harness_usage
 * caches, which are tagged with the ownership generation. start_harness_usage_poll is checked on
 * its own for how it consumes usage_refresh_requested and keeps one poller at a time.
 */
#include "desktop/core/harness_usage.hpp"

#include <gtest/gtest.h>

#include "desktop/support/desktop_fixture.hpp"
#include "support/fake_http_server.hpp"

namespace zorla::desktop::core {
namespace {

using testing::answer;
using testing::DesktopFixture;
using testing::FakeHttpServer;
using testing::OwnershipFixtureOptions;
using testing::Script;
using testing::SeenRequest;

// Uses the id as its label, with no windows and no message, so tests can compare by id alone.
HarnessUsage harness(const char* id) { return HarnessUsage{id, id, {}, std::nullopt}; }

std::vector<std::string> ids(const std::vector<HarnessUsage>& harnesses) {
    std::vector<std::string> found;
    for (const HarnessUsage& h : harnesses) found.push_back(h.id);
    return found;
}

// Only the exact ids codex and claude are kept, and at most two entries in total. Duplicates count
// toward that limit, so codex, codex, claude keeps both codex entries and drops claude.
TEST(KnownHarnesses, KeepCodexAndClaudeUpToTwo) {
    EXPECT_EQ(ids(keep_known_harnesses({harness("codex"), harness("claude"), harness("codex")})),
              (std::vector<std::string>{"codex", "claude"}));
    EXPECT_EQ(ids(keep_known_harnesses({harness("codex"), harness("codex"), harness("claude")})),
              (std::vector<std::string>{"codex", "codex"}));
    // Case and trailing spaces matter: "Codex" and "claude " are dropped like an unknown id.
    EXPECT_EQ(ids(keep_known_harnesses({harness("Codex"), harness("claude "), harness("varnholt")})),
              std::vector<std::string>{});
}

TEST(FetchHarnessUsage, ReadsTheAnswerOrGivesAnEmptyList) {
    std::string body;
    int status = 200;
    // The handler captures status and body by reference, so each case changes what the server
    // answers.
    FakeHttpServer bridge([&](const SeenRequest&) { return answer(status, body); });
    struct Case {
        int status;
        std::string body;
        std::vector<HarnessUsage> expected;
    };
    const std::vector<HarnessUsage> codex = {
        HarnessUsage{"codex", "Codex", {UsageWindow{"5-hour window", "2025-01-01T00:00:00Z", 12.0}}, std::nullopt}};
    // Both integer 12 and 12.0 parse as a used percent, and the status is ignored. A null message
    // and missing windows give an empty entry. A false success, missing or null data or harnesses,
    // a string percent, a duplicated key, non-JSON text, and a body padded past a mebibyte all
    // give the empty list.
    const Case cases[] = {
        {200,
         R"({"success":true,"data":{"harnesses":[{"id":"codex","label":"Codex","windows":[)"
         R"({"label":"5-hour window","resetsAt":"2025-01-01T00:00:00Z","usedPercent":12}]}]},"extra":1})",
         codex},
        // The status is not looked at.
        {503,
         R"({"success":true,"data":{"harnesses":[{"id":"codex","label":"Codex","windows":[)"
         R"({"label":"5-hour window","resetsAt":"2025-01-01T00:00:00Z","usedPercent":12.0}]}]}})",
         codex},
        {200, R"({"success":true,"data":{"harnesses":[{"id":"claude","label":"Claude","message":null}]}})",
         {HarnessUsage{"claude", "Claude", {}, std::nullopt}}},
        {200, R"({"success":false,"data":{"harnesses":[{"id":"codex","label":"Codex"}]}})", {}},
        {200, R"({"success":true,"data":{}})", {}},
        {200, R"({"success":true,"data":null})", {}},
        {200, R"({"success":true,"data":{"harnesses":null}})", {}},
        {200, R"({"success":true,"data":{"harnesses":[{"id":"codex","label":"Codex","windows":[)"
              R"({"label":"w","usedPercent":"12"}]}]}})", {}},
        {200, R"({"success":true,"success":true,"data":{}})", {}},
        {500, "<html>upstream error</html>", {}},
        {200, std::string(R"({"success":true,"data":{"harnesses":[]},"pad":")") + std::string(1024 * 1024, 'x') + "\"}",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 120));
        status = c.status;
        body = c.body;
        // The second argument is the generation that goes out as the context header.
        EXPECT_EQ(fetch_harness_usage(bridge.origin(), "gen-1"), c.expected);
    }
    const auto seen = bridge.requests();
    ASSERT_FALSE(seen.empty());
    // Every fetch asks the bridge to refresh its data before answering.
    EXPECT_EQ(seen.front().target, "/api/harnesses/usage?refresh=1");
    EXPECT_EQ(seen.front().header("x-zorla-context"), "gen-1");
    // A generation that cannot be a header value sends nothing.
    const std::size_t before = bridge.requests().size();
    // CR LF cannot appear in a header value, so the fetch returns empty without opening a request,
    // as the unchanged request count shows.
    EXPECT_TRUE(fetch_harness_usage(bridge.origin(), "gen\r\nx: y").empty());
    EXPECT_EQ(bridge.requests().size(), before);
}

/// A signed-in data set whose issuer is `issuer`, with the configured API
/// base on the same origin, so that the account usage may be asked for.
class UsagePoll : public ::testing::Test {
protected:
    // The issuer defaults to a test host. config.json gets apiBaseUrl equal to the issuer plus a
    // trailing slash, and the account stub is set to return a usage whose 5-hour window reports 5
    // used.
    explicit UsagePoll(std::string issuer = "https://id.example.test")
        : m_desktop(options_for(issuer)) {
        testing::write_file(m_desktop.state_root() / "config.json", R"({"apiBaseUrl": ")" + issuer + "/\"}");
        account_usage::AccountUsage usage;
        usage.window5h = {5, 95, 100, "2030-01-01T00:00:00Z"};
        m_desktop.account().set_outcome(usage);
    }

    // A static helper because the options must exist before m_desktop is constructed in the
    // initializer list.
    static OwnershipFixtureOptions options_for(const std::string& issuer) {
        OwnershipFixtureOptions options;
        options.issuer = issuer;
        return options;
    }

    // Sets the running flag as start_harness_usage_poll would before calling the poller directly.
    // join_all waits for any thread the poll spawns, such as its tray refresh.
    void poll() {
        m_desktop.shell()->usage_poll_running.store(true);
        poll_harness_usage(m_desktop.shell());
        m_desktop.threads().join_all();
    }

    DesktopFixture m_desktop;
};

TEST_F(UsagePoll, StoresTheAccountUsageAndTheHarnessesForTheContext) {
    FakeHttpServer bridge([](const SeenRequest&) {
        return answer(200, R"({"success":true,"data":{"harnesses":[{"id":"claude","label":"Claude Code"}]}})");
    });
    m_desktop.start_web_ui(bridge.origin());
    poll();
    const UsageAnswer stored = m_desktop.shell()->usage_answer.get();
    // The answer is tagged with the generation that was current when the poll ran.
    EXPECT_EQ(stored.generation, m_desktop.ownership().generation);
    ASSERT_TRUE(stored.usage);
    EXPECT_EQ(stored.usage->window5h.used, 5u);
    EXPECT_FALSE(stored.error);
    // The configured base as written, and the signed-in token.
    EXPECT_EQ(m_desktop.account().requests(),
              (std::vector<std::pair<std::string, std::string>>{{"https://id.example.test", m_desktop.ownership().token}}));
    const auto harnesses = m_desktop.shell()->harness_usage.get();
    ASSERT_TRUE(harnesses);
    EXPECT_EQ(ids(*harnesses), std::vector<std::string>{"claude"});
    EXPECT_EQ(bridge.requests().front().header("x-zorla-context"), m_desktop.ownership().generation);
    // The poller ends by clearing its flag and asking for a tray refresh
    // without a usage refresh.
    EXPECT_FALSE(m_desktop.shell()->usage_poll_running.load());
    // Exactly one tray poll ran, and it was asked without a usage refresh.
    EXPECT_EQ(m_desktop.tray().polls_with_usage_request(), std::vector<bool>{false});
}

TEST_F(UsagePoll, AnAccountErrorIsKeptAsItsChain) {
    // An account error that carries a context line.
    m_desktop.account().set_outcome(Error::message("HTTP 502").context("fetch https://id.example.test/v1/console/summary"));
    poll();
    const UsageAnswer stored = m_desktop.shell()->usage_answer.get();
    EXPECT_FALSE(stored.usage);
    // The chain is kept as one string, context first, joined by ": ".
    EXPECT_EQ(stored.error, "fetch https://id.example.test/v1/console/summary: HTTP 502");
}

TEST_F(UsagePoll, NoRequestWhenTheApiBaseIsNotTheIssuersOrCarriesAUser) {
    // A different host, a base carrying user info, and http instead of https each stop the account
    // request.
    for (const char* base : {"https://api.varnholt.com", "https://user@id.example.test", "http://id.example.test"}) {
        SCOPED_TRACE(base);
        // Seeds a stale answer with usage and an error, so the checks show the poll replaces it.
        m_desktop.shell()->usage_answer.set({account_usage::AccountUsage{}, m_desktop.ownership().generation, "old"});
        testing::write_file(m_desktop.state_root() / "config.json", std::string(R"({"apiBaseUrl": ")") + base + "\"}");
        poll();
        EXPECT_TRUE(m_desktop.account().requests().empty());
        const UsageAnswer stored = m_desktop.shell()->usage_answer.get();
        // The stored answer holds neither usage nor error but is tagged with the current
        // generation.
        EXPECT_FALSE(stored.usage);
        EXPECT_FALSE(stored.error);
        EXPECT_EQ(stored.generation, m_desktop.ownership().generation);
    }
}

TEST_F(UsagePoll, AContextThatMovesOnDuringTheFetchDropsTheResult) {
    // An answer from an earlier generation, which must survive the poll.
    const UsageAnswer before{std::nullopt, std::string("earlier"), std::string("kept")};
    m_desktop.shell()->usage_answer.set(before);
    // The account fetch switches the fixture's context while it is in flight.
    m_desktop.account().on_fetch([&] { m_desktop.switch_context(); });
    poll();
    const UsageAnswer stored = m_desktop.shell()->usage_answer.get();
    // The result is dropped because the generation moved, so the earlier answer stays as it was.
    EXPECT_EQ(stored.generation, before.generation);
    EXPECT_EQ(stored.error, before.error);
}

TEST_F(UsagePoll, HarnessUsageFollowsThePreferenceAndTheWebUi) {
    // No web UI address yet: the harness cache keeps its value; the account
    // usage is still refreshed.
    m_desktop.shell()->harness_usage.set(std::vector<HarnessUsage>{harness("codex")});
    poll();
    EXPECT_EQ(ids(*m_desktop.shell()->harness_usage.get()), std::vector<std::string>{"codex"});
    EXPECT_TRUE(m_desktop.shell()->usage_answer.get().usage);

    // Usage hidden: the cache becomes absent.
    m_desktop.write_settings(R"({"quickChatShowUsage": false})");
    poll();
    EXPECT_FALSE(m_desktop.shell()->harness_usage.get());
}

TEST(UsagePollWithoutWrite, HidesTheHarnessUsage) {
    OwnershipFixtureOptions options;
    // can_write false makes the preferences hide the usage.
    options.can_write = false;
    DesktopFixture desktop(options);
    FakeHttpServer bridge([](const SeenRequest&) { return answer(200, "{}"); });
    desktop.start_web_ui(bridge.origin());
    // Without write permission the preferences hide the usage.
    desktop.shell()->usage_poll_running.store(true);
    poll_harness_usage(desktop.shell());
    desktop.threads().join_all();
    EXPECT_FALSE(desktop.shell()->harness_usage.get());
    // No harness request reaches the bridge at all.
    EXPECT_TRUE(bridge.requests().empty());
}

TEST(UsagePollStart, ConsumesTheRequestAndRunsOnePollerAtATime) {
    DesktopFixture desktop;
    const ShellRef& shell = desktop.shell();
    // With no refresh requested, no thread starts, yet the call still reports true.
    EXPECT_TRUE(start_harness_usage_poll(shell));
    EXPECT_EQ(desktop.threads().started(), 0);

    shell->usage_refresh_requested.store(true);
    shell->usage_poll_running.store(true);
    // While a poller runs, the request is left in place for it and nothing new starts.
    EXPECT_TRUE(start_harness_usage_poll(shell));
    EXPECT_TRUE(shell->usage_refresh_requested.load());
    EXPECT_EQ(desktop.threads().started(), 0);

    shell->usage_poll_running.store(false);
    // refuse makes the fixture fail to start a thread. The call returns false, keeps the request,
    // and rolls the running flag back.
    desktop.threads().refuse();
    EXPECT_FALSE(start_harness_usage_poll(shell));
    EXPECT_TRUE(shell->usage_refresh_requested.load());
    EXPECT_FALSE(shell->usage_poll_running.load());

    desktop.threads().refuse(false);
    // Once a thread can start, the request is consumed, and the poller clears its running flag
    // when it ends.
    EXPECT_TRUE(start_harness_usage_poll(shell));
    EXPECT_FALSE(shell->usage_refresh_requested.load());
    desktop.threads().join_all();
    EXPECT_FALSE(shell->usage_poll_running.load());
}

}  // namespace
}  // namespace zorla::desktop::core
