#include "desktop/core/window_events.hpp"

#include <gtest/gtest.h>

#include "desktop/core/messages.hpp"
#include "desktop/core/navigation.hpp"
#include "desktop/support/desktop_fixture.hpp"

namespace zorla::desktop::core {
namespace {

using testing::DesktopFixture;

TEST(WindowEvents, ClosingMainSendsTheSignInResetAndHidesIt) {
    DesktopFixture desktop;
    desktop.start_web_ui();
    EXPECT_EQ(on_desktop_window_event(desktop.shell(), "main", WindowEvent::close_requested), EventDecision::prevent);
    EXPECT_EQ(desktop.ui().log(), (std::vector<std::string>{"script main: " + std::string(k_sign_in_reset_script),
                                                             "hide main"}));
    EXPECT_FALSE(desktop.ui().window("main")->visible);

    // During a pending reset it stays open and hears nothing.
    desktop.ui().clear_log();
    desktop.shell()->system_reset.set({desktop.ownership().generation, false});
    EXPECT_EQ(on_desktop_window_event(desktop.shell(), "main", WindowEvent::close_requested), EventDecision::prevent);
    EXPECT_TRUE(desktop.ui().log().empty());

    // Other events of main, and other windows, are the toolkit's.
    EXPECT_EQ(on_desktop_window_event(desktop.shell(), "main", WindowEvent::focus_lost), EventDecision::proceed);
    EXPECT_EQ(on_desktop_window_event(desktop.shell(), "info-about", WindowEvent::close_requested),
              EventDecision::proceed);
}

TEST(WindowEvents, WithoutATrayHostClosingMainSaysOnceHowToGetItBackAndQuit) {
    DesktopFixture desktop;
    desktop.start_web_ui();
    ::testing::internal::CaptureStderr();
    on_desktop_window_event(desktop.shell(), "main", WindowEvent::close_requested);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    desktop.ui().set_tray_host(false);
    ::testing::internal::CaptureStderr();
    for (int close = 0; close < 2; ++close) {
        desktop.ui().set_visible("main", true);
        EXPECT_EQ(on_desktop_window_event(desktop.shell(), "main", WindowEvent::close_requested),
                  EventDecision::prevent);
        EXPECT_FALSE(desktop.ui().window("main")->visible);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(messages::k_no_tray_host) + "\n");
}

TEST(WindowEvents, QuickChatHidesInsteadOfClosingAndCountsItsBlurs) {
    DesktopFixture desktop;
    desktop.ui().add_window("quick-chat");
    EXPECT_EQ(on_desktop_window_event(desktop.shell(), "quick-chat", WindowEvent::close_requested),
              EventDecision::prevent);
    EXPECT_EQ(desktop.ui().log(), std::vector<std::string>{"hide quick-chat"});
    EXPECT_TRUE(desktop.ui().window("quick-chat"));

    // A loss of focus starts one watcher; this one finds the window hidden
    // at its first check and ends.
    EXPECT_EQ(on_desktop_window_event(desktop.shell(), "quick-chat", WindowEvent::focus_lost), EventDecision::proceed);
    EXPECT_EQ(on_desktop_window_event(desktop.shell(), "quick-chat", WindowEvent::focus_gained),
              EventDecision::proceed);
    desktop.threads().join_all();
    EXPECT_EQ(desktop.threads().started(), 1);
    EXPECT_EQ(desktop.shell()->quick_chat_blurs.load(), 1u);
}

TEST(PageLoad, TellsThePageTheMaterialOnlyWhenOneIsSet) {
    DesktopFixture desktop;
    on_page_load(*desktop.shell(), "main", PageLoadEvent::finished);
    EXPECT_TRUE(desktop.ui().log().empty());
    desktop.shell()->window_material.set(WindowMaterial::vibrancy);
    on_page_load(*desktop.shell(), "main", PageLoadEvent::started);
    on_page_load(*desktop.shell(), "main", PageLoadEvent::finished);
    EXPECT_EQ(desktop.ui().log(),
              std::vector<std::string>{"script main: document.documentElement.dataset.windowMaterial = 'vibrancy'; "
                                       "document.documentElement.dataset.liquidGlassAvailable = 'false';"});
}

TEST(RunEvents, AnExitRequestWaitsForAPendingReset) {
    DesktopFixture desktop;
    EXPECT_EQ(on_run_event(*desktop.shell(), RunEvent::exit_requested), EventDecision::proceed);
    desktop.shell()->system_reset.set({desktop.ownership().generation, true});
    EXPECT_EQ(on_run_event(*desktop.shell(), RunEvent::exit_requested), EventDecision::prevent);
    EXPECT_EQ(desktop.ui().log_of("show"), std::vector<std::string>{"main"});
    EXPECT_EQ(on_run_event(*desktop.shell(), RunEvent::other), EventDecision::proceed);
}

TEST(NewWindowLink, OpensOnlyPlainWebAndMailLinksInTheSystemHandler) {
    DesktopFixture desktop;
    desktop.start_web_ui();
    struct Case {
        const char* link;
        bool opened;
    };
    const Case cases[] = {
        {"https://docs.example.test/guide", true},
        {"http://example.test/", true},
        {"mailto:help@example.test", true},
        {"https://user@example.test/", false},
        {"https://user:secret@example.test/", false},
        {"ftp://example.test/file", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"http://127.0.0.1:19821/api/artifacts/artifact_1/content", false},
        {"http://127.0.0.1:19821/api/artifacts/artifact_1/download", true},
        {"not a url", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        desktop.ui().clear_log();
        on_new_window_link(*desktop.shell(), c.link);
        EXPECT_EQ(desktop.ui().log_of("open").size(), c.opened ? 1u : 0u);
    }
    // During a pending reset nothing opens.
    desktop.ui().clear_log();
    desktop.shell()->system_reset.set({desktop.ownership().generation, false});
    on_new_window_link(*desktop.shell(), "https://docs.example.test/guide");
    EXPECT_TRUE(desktop.ui().log().empty());
}

TEST(NavigationOfMain, InformationPagesOpenTheirWindow) {
    DesktopFixture desktop;
    desktop.start_web_ui("http://127.0.0.1:19821");
    const NavigationContext main{desktop.shell(), false};
    struct Case {
        const char* link;
        NavigationDecision decision;
        std::optional<InformationSection> section;
    };
    const Case cases[] = {
        {"http://127.0.0.1:19821/app-info/licenses?window=1", NavigationDecision::deny, InformationSection::licenses},
        {"http://127.0.0.1:19821/app-info/about?window=1", NavigationDecision::deny, InformationSection::about},
        {"http://127.0.0.1:19821/app-info/licenses", NavigationDecision::allow, std::nullopt},
        {"http://127.0.0.1:19821/app-info/licenses?window=1#x", NavigationDecision::allow, std::nullopt},
        {"http://127.0.0.1:19821/app-info/licenses?window=1&x=2", NavigationDecision::allow, std::nullopt},
        {"http://u@127.0.0.1:19821/app-info/licenses?window=1", NavigationDecision::allow, std::nullopt},
        {"http://127.0.0.1:19821/app-info/other?window=1", NavigationDecision::allow, std::nullopt},
        {"https://example.test/app-info/licenses?window=1", NavigationDecision::allow, std::nullopt},
        {"http://127.0.0.1:19821/api/artifacts/a/content", NavigationDecision::deny, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(on_information_link_request(main, c.link), c.decision);
        const auto before = desktop.tray().information_windows().size();
        desktop.ui().run_main_thread();
        const auto opened = desktop.tray().information_windows();
        if (c.section) {
            ASSERT_EQ(opened.size(), before + 1);
            EXPECT_EQ(opened.back(), *c.section);
        } else {
            EXPECT_EQ(opened.size(), before);
        }
    }
    EXPECT_TRUE(desktop.ui().log_of("open").empty());

    // While a reset is pending for the current context, nothing navigates.
    desktop.shell()->system_reset.set({desktop.ownership().generation, false});
    EXPECT_EQ(on_information_link_request(main, "http://127.0.0.1:19821/inbox"), NavigationDecision::deny);
}

TEST(NavigationOfTheInformationWindow, StaysOnItsPageAndSendsTheRestOut) {
    DesktopFixture desktop;
    desktop.start_web_ui("http://127.0.0.1:19821");
    const NavigationContext information{desktop.shell(), true};

    // The update check link goes to the main page as a menu action.
    EXPECT_EQ(open_information_link(information, "http://127.0.0.1:19821/settings?section=updates&check=1"),
              NavigationDecision::deny);
    desktop.ui().run_main_thread();
    EXPECT_EQ(desktop.ui().log_of("script"), std::vector<std::string>{"main: " + menu_action_script("check-upgrades")});

    struct Case {
        const char* link;
        NavigationDecision decision;
        bool opened;
    };
    const Case cases[] = {
        {"https://example.test/licenses", NavigationDecision::deny, true},
        {"mailto:legal@example.test", NavigationDecision::deny, true},
        {"https://user:pw@example.test/", NavigationDecision::deny, false},
        {"ftp://example.test/", NavigationDecision::deny, false},
        {"http://127.0.0.1:19821/settings?section=updates&check=1#f", NavigationDecision::allow, false},
        {"http://127.0.0.1:19821/app-info/changelog", NavigationDecision::allow, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        desktop.ui().clear_log();
        EXPECT_EQ(open_information_link(information, c.link), c.decision);
        EXPECT_EQ(desktop.ui().log_of("open").size(), c.opened ? 1u : 0u);
    }

    // Without a web UI address every link is external.
    desktop.shell()->bridge_url.set(std::nullopt);
    desktop.ui().clear_log();
    EXPECT_EQ(open_information_link(information, "http://127.0.0.1:19821/app-info/changelog"),
              NavigationDecision::deny);
    EXPECT_EQ(desktop.ui().log_of("open"), std::vector<std::string>{"http://127.0.0.1:19821/app-info/changelog"});
}

TEST(InformationSection, OnlyTheExactPaths) {
    EXPECT_EQ(information_section_for_path("/app-info/policies"), InformationSection::policies);
    EXPECT_EQ(information_section_for_path("/app-info/changelog"), InformationSection::changelog);
    EXPECT_EQ(information_section_for_path("/app-info/about/"), std::nullopt);
    EXPECT_EQ(information_section_for_path("/App-Info/about"), std::nullopt);
}

}  // namespace
}  // namespace zorla::desktop::core
