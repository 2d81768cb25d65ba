#include "desktop/core/deep_links.hpp"

#include <gtest/gtest.h>

#include "desktop/core/navigation.hpp"
#include "desktop/support/desktop_fixture.hpp"
#include "support/process.hpp"

namespace zorla::desktop::core {
namespace {

using testing::DesktopFixture;

// 64 lowercase characters, the only sha256 length and case accepted.
const std::string k_sha(64, 'a');
const std::string k_agent = "zorla://app/v1/agent-template?";
const std::string k_team = "zorla://app/v1/team-template?";

// One link and the route it must give, if any.
struct Case {
    std::string link;
    std::optional<std::string> route;  ///< absent: refused
};

// Traced from the rows: the id must be exactly 12 characters, with uppercase and hyphens refused.
// A version keeps 1 to 7 digits, leading zeros are dropped, and zero is refused. Attribution takes
// 20 characters but not 19 or 600. Duplicate or unknown keys, empty pairs, a trailing ampersand
// and a fragment are refused. Surrounding whitespace, including an ideographic space, is trimmed,
// while scheme case, a trailing path slash and v2 are refused.
std::vector<Case> cases() {
    return {
        {k_team + "id=abc123def456", "/marketplace/teams/abc123def456"},
        // The order in the link does not matter; the order in the route is fixed.
        {k_agent + "sha256=" + k_sha + "&id=abc123def456&version=007",
         "/marketplace/agents/abc123def456?version=7&sha256=" + k_sha},
        {k_team + "id=abc123def456&version=0", std::nullopt},
        {k_team + "id=abc123def456&version=00012", "/marketplace/teams/abc123def456?version=12"},
        {k_team + "id=abc123def456&version=1234567", "/marketplace/teams/abc123def456?version=1234567"},
        {k_team + "id=abc123def456&version=12345678", std::nullopt},
        {k_team + "id=abc123def456&version=", std::nullopt},
        {k_team + "id=Abc123def456", std::nullopt},
        {k_team + "id=abc123def45", std::nullopt},
        {k_team + "id=abc123def4567", std::nullopt},
        {k_team + "id=abc123-ef456", std::nullopt},
        {k_team + "id=abc123def456&sha256=" + std::string(64, 'A'), std::nullopt},
        {k_team + "id=abc123def456&sha256=" + std::string(63, 'a'), std::nullopt},
        {k_team + "id=abc123def456&attribution=abcdefghij0123456789",
         "/marketplace/teams/abc123def456?attribution=abcdefghij0123456789"},
        {k_team + "id=abc123def456&attribution=abcdefghij012345678", std::nullopt},
        {k_team + "id=abc123def456&id=abc123def456", std::nullopt},
        {k_team + "id=abc123def456&utm_source=mail", std::nullopt},
        {k_team + "id=abc123def456&&version=1", std::nullopt},
        {k_team + "id=abc123def456&", std::nullopt},
        {k_team, std::nullopt},
        {k_team + "version=1", std::nullopt},
        {k_team + "id", std::nullopt},
        {k_team + "id=abc123def456#top", std::nullopt},
        {k_team + "id=abc123def456&attribution=" + std::string(600, 'a'), std::nullopt},
        {"  " + k_team + "id=abc123def456\r\n", "/marketplace/teams/abc123def456"},
        {"\u3000" + k_team + "id=abc123def456", "/marketplace/teams/abc123def456"},
        {"ZORLA://app/v1/agent-template?id=abc123def456", std::nullopt},
        {"zorla://app/v1/agent-template/?id=abc123def456", std::nullopt},
        {"zorla://app/v2/agent-template?id=abc123def456", std::nullopt},
        {"https://example.test/?id=abc123def456", std::nullopt},
    };
}

TEST(DeepLinkRoute, AcceptsOnlyTheTwoTemplateForms) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(deep_link_route(c.link), c.route);
    }
}

// The probe exits 0 and prints "none" for a refused link, and exits 2 when the link argument is
// missing.
TEST(DeepLinkRoute, ShellProbePrintsTheRouteOrNone) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.link);
        const auto result = testing::run_program({testing::program_path("shell-probe"), "deep-link", c.link});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, c.route.value_or("none") + "\n");
    }
    const auto usage = testing::run_program({testing::program_path("shell-probe"), "deep-link"});
    EXPECT_EQ(usage.exit_code, 2);
}

TEST(DeepLinkEvent, OpensTheFirstLinkThatGivesARoute) {
    DesktopFixture desktop;
    desktop.start_web_ui();
    Shell& shell = *desktop.shell();
    // The first element gives no route, the second does, and the third is never used: only one
    // script is pushed, to main.
    on_deep_link_event(shell, R"(["zorla://app/v1/unknown?id=abc123def456",)"
                              R"("zorla://app/v1/team-template?id=abc123def456",)"
                              R"("zorla://app/v1/agent-template?id=abc123def456"])");
    EXPECT_EQ(desktop.ui().log_of("script"),
              std::vector<std::string>{"main: " + route_script("/marketplace/teams/abc123def456")});

    desktop.ui().clear_log();
    on_deep_link_event(shell, R"(["zorla://app/v1/unknown"])");  // nothing: main is not even shown
    // A single string that is not an array opens nothing.
    on_deep_link_event(shell, R"("zorla://app/v1/team-template?id=abc123def456")");  // not an array
    // An element that is not a URL makes the whole event open nothing, even with a valid link
    // after it.
    on_deep_link_event(shell, R"(["not a url", "zorla://app/v1/team-template?id=abc123def456"])");
    on_deep_link_event(shell, R"([1])");
    EXPECT_TRUE(desktop.ui().log().empty());
}

TEST(SecondInstance, RoutesItsLinkAndAlwaysShowsMain) {
    DesktopFixture desktop;
    desktop.start_web_ui();
    const std::string team = k_team + "id=abc123def456";

    // With no link argument the main window is still shown, unminimized and focused, in that
    // order.
    on_second_instance(desktop.shell(), {"/opt/zorla/varnholt_zorla"}, "/home/x");
    EXPECT_EQ(desktop.ui().log(), (std::vector<std::string>{"show main", "unminimize main", "focus main"}));

    // A single link of the scheme is also announced as a deep-link event,
    // so the page sees the route pushed twice.
    desktop.ui().clear_log();
    on_second_instance(desktop.shell(), {"/opt/zorla/varnholt_zorla", team}, "/home/x");
    // Runs the posted deep-link event, which pushes the route a second time.
    desktop.ui().run_main_thread();
    const std::string pushed = "main: " + route_script("/marketplace/teams/abc123def456");
    EXPECT_EQ(desktop.ui().log_of("script"), (std::vector<std::string>{pushed, pushed}));

    // With two arguments, only the argument loop opens it.
    desktop.ui().clear_log();
    // With more than one argument after the program path, no deep-link event is posted, so the
    // route is pushed once.
    on_second_instance(desktop.shell(), {"/opt/zorla/varnholt_zorla", "--flag", team}, "/home/x");
    desktop.ui().run_main_thread();
    EXPECT_EQ(desktop.ui().log_of("script"), std::vector<std::string>{pushed});
}

TEST(LaunchLinks, TheFirstRecognisedOneIsParkedUntilTheWebUiIsKnown) {
    DesktopFixture desktop;
    // The web UI is not started, so the first recognized link is stored as a pending route instead
    // of being pushed.
    route_first_deep_link(*desktop.shell(), {"zorla://app/v1/unknown", k_agent + "id=abc123def456"});
    EXPECT_EQ(desktop.shell()->pending_start_route.get(), "/marketplace/agents/abc123def456");
    // A later list with no recognized link leaves the stored route as it was.
    route_first_deep_link(*desktop.shell(), {"zorla://app/v1/unknown"});
    EXPECT_EQ(desktop.shell()->pending_start_route.get(), "/marketplace/agents/abc123def456");
}

}  // namespace
}  // namespace zorla::desktop::core
