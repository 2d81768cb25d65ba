// The information windows: their attributes, the web UI address they
// load, and bringing an open one forward.

#include "desktop/tray/about_window.hpp"

#include <gtest/gtest.h>

#include "desktop/core/environment.hpp"
#include "desktop/support/desktop_fixture.hpp"
#include "desktop/tray/fake_tray_ui.hpp"

namespace zorla::desktop::tray {
namespace {

using core::InformationSection;
using testing::DesktopFixture;
using testing::FakeTrayUi;

// The expected addresses keep only the scheme, host and port of the base:
// "/mission-control?x=1#top" is replaced by "/app-info/<section>". Each label is "info-" plus the
// section name, and the about window differs from the other three in its sizes and its flag.
TEST(InformationWindowRequest, EachSectionHasItsWindow) {
    auto base = util::parse_url("http://127.0.0.1:19821/mission-control?x=1#top");
    ASSERT_TRUE(base.ok());
    struct Case {
        InformationSection section;
        InformationWindowRequest request;
    };
    // Read once; every expected request carries the same desktop user agent.
    const std::string agent = core::desktop_user_agent();
    for (const Case& c : std::vector<Case>{
             {InformationSection::about,
              {InformationSection::about, "info-about", "http://127.0.0.1:19821/app-info/about",
               "About Varnholt Zorla", 520, 600, 480, 480, false, agent}},
             {InformationSection::policies,
              {InformationSection::policies, "info-policies", "http://127.0.0.1:19821/app-info/policies", "Policies",
               720, 720, 540, 480, true, agent}},
             {InformationSection::changelog,
              {InformationSection::changelog, "info-changelog", "http://127.0.0.1:19821/app-info/changelog",
               "Changelog", 720, 720, 540, 480, true, agent}},
             {InformationSection::licenses,
              {InformationSection::licenses, "info-licenses", "http://127.0.0.1:19821/app-info/licenses",
               "Third-party licenses", 720, 720, 540, 480, true, agent}},
         }) {
        // The label is streamed so a failing case names its section.
        EXPECT_EQ(information_window_request(c.section, *base), c.request) << c.request.label;
    }
}

class AboutWindow : public ::testing::Test {
protected:
    AboutWindow() {
        // Wiring the fake tray UI into the desktop's fake toolkit can log requests, so the log is
        // cleared and each test sees only what its own calls cause.
        ui.build_into(&desktop.ui());
        desktop.ui().clear_log();
    }
    Result<void> open(InformationSection section) { return open_about_window(*desktop.shell(), ui, section); }

    DesktopFixture desktop;
    FakeTrayUi ui;
};

// Without start_web_ui the shell has no web UI address, so open fails before building any window.
TEST_F(AboutWindow, BeforeTheWebUiAddressItIsStillStarting) {
    auto opened = open(InformationSection::about);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().to_string(), "The local Zorla service is still starting.");
    EXPECT_TRUE(ui.windows().empty());
}

TEST_F(AboutWindow, BuildsOnceThenBringsTheWindowForward) {
    // The expected address drops the path, query and fragment but keeps the https scheme and port
    // 4000.
    desktop.start_web_ui("https://127.0.0.1:4000/base/path?q=1#frag");
    desktop.ui().clear_log();
    ASSERT_TRUE(open(InformationSection::licenses).ok());
    ASSERT_EQ(ui.windows().size(), 1u);
    EXPECT_EQ(ui.windows()[0].url, "https://127.0.0.1:4000/app-info/licenses");
    // A freshly built window is only focused, with no show or unminimize.
    EXPECT_EQ(desktop.ui().log(), std::vector<std::string>{"focus info-licenses"});

    // The next request only brings it forward.
    desktop.ui().clear_log();
    // The window now exists in the toolkit, so this open builds nothing and logs show, unminimize
    // and focus, in that order.
    ASSERT_TRUE(open(InformationSection::licenses).ok());
    EXPECT_EQ(ui.windows().size(), 1u);
    EXPECT_EQ(desktop.ui().log(), (std::vector<std::string>{"show info-licenses", "unminimize info-licenses",
                                                             "focus info-licenses"}));
}

TEST_F(AboutWindow, FailuresAreTheToolkitsOrTheParsersText) {
    // An unparsable address yields the parser's own text.
    desktop.start_web_ui("not a url");
    auto opened = open(InformationSection::about);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().to_string(), "relative URL without a base");

    // With no argument the default address is used, so the next failure comes from window
    // creation, whose text is the fake tray UI's.
    desktop.start_web_ui();
    ui.refuse_windows();
    opened = open(InformationSection::about);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().to_string(), "window refused by the toolkit");

    // With "info-about" already present, open takes the bring-forward path, and the failing show
    // makes it fail.
    desktop.ui().add_window("info-about");
    desktop.ui().fail("show");
    opened = open(InformationSection::about);
    EXPECT_FALSE(opened.ok());
}

}  // namespace
}  // namespace zorla::desktop::tray
