/*
 * Tests how the desktop side turns addresses into web UI routes. route_path_from_url strips an
 * http(s) origin and keeps the path, query and fragment, mission_control_route_with_overlay swaps
 * one overlay query item, and join_url_path joins with a single slash. recorded_open_url reads the
 * tray record and falls back when it is blank or unreadable. The MissionControlUrl fixture builds
 * an ownership fixture and points the user-config variable at it. build_mission_control_url then
 * follows the web UI's reported route only while the status file is fresh and a context resolves;
 * otherwise it uses the default mission control page.
 */
#include "desktop/bootstrap/ui_addresses.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/ownership_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zorla::desktop::bootstrap {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(RoutePathFromUrl, KeepsQueriesAndRefusesHostOnlyAddresses) {
    // Blank input, including an ideographic space, and an origin with no path give nothing. An
    // origin with a trailing slash gives the root, outer whitespace is trimmed and a bare word
    // gains a leading slash. Only a lowercase scheme is recognized, so an uppercase one is kept as
    // part of the path.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::nullopt},
        {" \t\u3000", std::nullopt},
        {"http://127.0.0.1:19821", std::nullopt},
        {"http://127.0.0.1:19821/", "/"},
        {" https://127.0.0.1:19821/teams/a?x=1#f ", "/teams/a?x=1#f"},
        {"teams", "/teams"},
        {"/work", "/work"},
        {"HTTP://127.0.0.1:19821/x", "/HTTP://127.0.0.1:19821/x"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(route_path_from_url(input), expected) << input;
}

TEST(MissionControlRoute, ReplacesOverlayItemsAndKeepsTheRest) {
    // Each case is a base route, the key to set, its value and the expected route. Any feedback or
    // about item, with or without a value, is dropped and the new pair appended, while other items
    // keep their order. Keys match case-sensitively and the value is not encoded. An empty item
    // left after '/work?a&' survives, so the result has '&&'.
    const struct {
        std::string base, key, value, expected;
    } cases[] = {
        {"/mission-control", "feedback", "bug", "/mission-control?feedback=bug"},
        {"/teams/alpha?tab=members&feedback=old", "about", "zorla", "/teams/alpha?tab=members&about=zorla"},
        {"/work?about=zorla", "feedback", "feedback", "/work?feedback=feedback"},
        {"/work?", "feedback", "bug", "/work?feedback=bug"},
        {"/work?a&", "feedback", "bug", "/work?a&&feedback=bug"},
        {"/work?feedback&about=x=y&Feedback=1", "about", "zorla", "/work?Feedback=1&about=zorla"},
        {"/work?x=1", "about", "a b&c", "/work?x=1&about=a b&c"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mission_control_route_with_overlay(c.base, c.key, c.value), c.expected) << c.base;
    }
}

TEST(JoinUrlPath, OneSlashBetween) {
    // Surplus slashes on both sides collapse to one, an empty base still yields a leading slash,
    // and an empty path leaves just the slash.
    EXPECT_EQ(join_url_path("http://127.0.0.1:19821//", "//mission-control?x=1"),
              "http://127.0.0.1:19821/mission-control?x=1");
    EXPECT_EQ(join_url_path("", "settings"), "/settings");
    EXPECT_EQ(join_url_path("http://h", ""), "http://h/");
}

TEST(RecordedOpenUrl, UsesANonBlankRecordElseTheFallback) {
    TempDir dir;
    const auto layout = state::state_layout_for_root(dir.path());
    // With no tray file yet the fallback is used.
    EXPECT_EQ(recorded_open_url(layout, "http://fallback"), "http://fallback");
    // Splices openUrl raw into the record's JSON text, so JSON escapes in it are decoded when
    // read.
    const auto record = [&](const std::string& open_url) {
        write_file(layout.tray_file, R"({"pid":1,"host":"127.0.0.1","daemonPort":2,"openUrl":")" + open_url +
                                         R"(","startedAt":"unix-ms:1"})");
    };
    record("  http://127.0.0.1:5/ ");
    // A non-blank value is returned untrimmed.
    EXPECT_EQ(recorded_open_url(layout, "http://fallback"), "  http://127.0.0.1:5/ ");
    // The JSON escape decodes to a tab, so the recorded URL is blank and the fallback wins.
    record(" \\t ");
    EXPECT_EQ(recorded_open_url(layout, "http://fallback"), "http://fallback");
    // An unparseable record falls back too.
    write_file(layout.tray_file, "{not json");
    EXPECT_EQ(recorded_open_url(layout, "http://fallback"), "http://fallback");
}

class MissionControlUrl : public ::testing::Test {
protected:
    // The fixture must build before any test runs; the user-config variable then names the
    // fixture's config so a context can resolve.
    void SetUp() override {
        auto made = testing::make_ownership_fixture(m_dir.path() / "state");
        ASSERT_TRUE(made.ok()) << made.error().to_string();
        m_fixture = *made;
        m_user_config.emplace("VARNHOLT_USER_CONFIG_PATH", m_fixture.user_config_path.string());
    }

    /// Writes the dataset's web-status.json naming `route`, last modified
    /// `age` ago.
    void write_web_status(const std::string& route, std::chrono::seconds age) {
        const fs::path file = m_fixture.state_dir / "web-status.json";
        write_file(file, R"({"currentRoute":")" + route + R"("})");
        // Freshness follows this backdated modification time, not anything in the file's content.
        fs::last_write_time(file, fs::file_time_type::clock::now() - age);
    }

    state::StateLayout layout() const { return state::state_layout_for_root(m_fixture.state_root); }

    TempDir m_dir;
    testing::OwnershipFixture m_fixture;
    // Optional so a test can drop this override before installing its own.
    std::optional<testing::ScopedEnv> m_user_config;
};

TEST_F(MissionControlUrl, FollowsTheWebUisCurrentRouteWhileItIsFresh) {
    // Before any status file exists the default route is used.
    EXPECT_EQ(build_mission_control_url(layout(), "feedback", "bug"), "/mission-control?feedback=bug");
    // A full address becomes its path, and about replaces the old feedback item.
    write_web_status("http://127.0.0.1:19821/teams/alpha?tab=members&feedback=old", std::chrono::seconds(0));
    EXPECT_EQ(build_mission_control_url(layout(), "about", "zorla"), "/teams/alpha?tab=members&about=zorla");
    write_web_status("/work", std::chrono::seconds(88));
    EXPECT_EQ(build_mission_control_url(layout(), "feedback", "bug"), "/work?feedback=bug");
    // At 91 seconds the status is stale, while at 88 it was still followed.
    write_web_status("/work", std::chrono::seconds(91));
    EXPECT_EQ(build_mission_control_url(layout(), "feedback", "bug"), "/mission-control?feedback=bug");
    // A host-only route yields no path, so the default is used even while fresh.
    write_web_status("http://127.0.0.1:19821", std::chrono::seconds(0));
    EXPECT_EQ(build_mission_control_url(layout(), "feedback", "bug"), "/mission-control?feedback=bug");
}

TEST_F(MissionControlUrl, WithoutAContextTheRouteIsTheDefault) {
    write_web_status("/work", std::chrono::seconds(0));
    // The fixture's override is dropped before installing one that names a config file that does
    // not exist, which leaves no context, so the fresh route is ignored.
    m_user_config.reset();
    testing::ScopedEnv no_user(std::string("VARNHOLT_USER_CONFIG_PATH"), (m_dir.path() / "none.json").string());
    EXPECT_EQ(build_mission_control_url(layout(), "feedback", "bug"), "/mission-control?feedback=bug");
}

}  // namespace
}  // namespace zorla::desktop::bootstrap
