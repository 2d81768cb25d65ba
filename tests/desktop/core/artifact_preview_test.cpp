/*
 * Tests the command that opens a saved artifact's content in the system browser. The
 * ArtifactPreview fixture starts the web UI on a fake bridge server whose reply each test can swap
 * through m_answer. By default that reply echoes the requested id back as a successful envelope.
 * The command checks the context generation and the id shape first, then confirms the id by a
 * lookup carrying the context header. It checks the context again after the lookup and only then
 * opens the content address. Each refusal returns a user-facing message instead of ok null.
 */
#include "desktop/core/artifact_preview.hpp"

#include <gtest/gtest.h>

#include "desktop/support/command_harness.hpp"
#include "state/ownership.hpp"
#include "support/fake_http_server.hpp"

namespace zorla::desktop::core {
namespace {

using testing::answer;
using testing::CommandHarness;
using testing::DesktopFixture;
using testing::FakeHttpServer;
using testing::Script;
using testing::SeenRequest;

const std::string k_id = "artifact_0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(ArtifactId, FortyFiveBytesOfPrefixHexAndDashes) {
    // A lowercase prefix plus exactly 36 characters, each a hex digit in either case or a dash, in
    // any mix; dash positions are not checked.
    EXPECT_TRUE(is_artifact_id(k_id));
    EXPECT_TRUE(is_artifact_id("artifact_" + std::string(36, '-')));
    EXPECT_TRUE(is_artifact_id("artifact_" + std::string(36, 'F')));
    EXPECT_FALSE(is_artifact_id("artifact_" + std::string(35, 'a')));
    EXPECT_FALSE(is_artifact_id("artifact_" + std::string(37, 'a')));
    EXPECT_FALSE(is_artifact_id("ARTIFACT_" + std::string(36, 'a')));
    EXPECT_FALSE(is_artifact_id("artifact_" + std::string(35, 'a') + "g"));
}

class ArtifactPreview : public ::testing::Test {
protected:
    // The bridge calls m_answer at request time, so a test can replace it after construction.
    ArtifactPreview()
        : m_bridge([this](const SeenRequest& request) { return m_answer(request); }), m_harness(m_desktop) {
        m_desktop.start_web_ui(m_bridge.origin());
    }

    std::string open(const std::string& id, const std::string& generation) {
        return m_harness.call("zorla_open_artifact_in_browser", {{"artifactId", id}, {"contextGeneration", generation}});
    }
    std::string open(const std::string& id) { return open(id, m_desktop.ownership().generation); }

    std::function<Script(const SeenRequest&)> m_answer = [](const SeenRequest& request) {
        // substr(15) skips the /api/artifacts/ prefix of the target, so the echo returns exactly
        // the requested id.
        return answer(200, R"({"success":true,"data":{"id":")" + request.target.substr(15) + "\"}}");
    };
    // Declared before the harness, which is built from it in the constructor's initializer list.
    DesktopFixture m_desktop;
    FakeHttpServer m_bridge;
    CommandHarness m_harness;
};

TEST_F(ArtifactPreview, OpensTheContentAddressWithTheContext) {
    // A web UI address with a path and query keeps only its origin.
    m_desktop.shell()->bridge_url.set(m_bridge.origin() + "/app?x=1");
    EXPECT_EQ(open(k_id), "ok null");
    const auto lookups = m_bridge.requests();
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].target, "/api/artifacts/" + k_id);
    EXPECT_EQ(lookups[0].header("x-zorla-context"), m_desktop.ownership().generation);
    // The opened address is the bridge origin plus the content path, with the context as a query
    // parameter.
    EXPECT_EQ(m_desktop.ui().log_of("open"),
              std::vector<std::string>{m_bridge.origin() + "/api/artifacts/" + k_id + "/content?context=" +
                                       m_desktop.ownership().generation});
}

TEST_F(ArtifactPreview, TheContextAndTheIdentifierAreCheckedFirst) {
    // A stale generation is reported before the malformed id is even looked at.
    EXPECT_EQ(open("artifact_" + std::string(35, 'a'), "stale"), "The selected Zorla changed. Reopen the artifact.");
    EXPECT_EQ(open("ARTIFACT_" + std::string(36, 'a')), "Choose a saved artifact.");
    // An identifier the web server does not confirm.
    EXPECT_EQ(open("artifact_" + std::string(36, '-')), "ok null");
    m_answer = [](const SeenRequest&) { return answer(200, R"({"success":true,"data":{"id":"artifact_other"}})"); };
    // A reply naming a different id makes the artifact unavailable; both lookups still reached the
    // server.
    EXPECT_EQ(open(k_id), "The saved artifact is unavailable.");
    EXPECT_EQ(m_bridge.requests().size(), 2u);

    // The resolver's outermost message alone, without the chain below it.
    m_desktop.break_receipt();
    auto broken = state::resolve_ownership_context(m_desktop.shell()->layout());
    ASSERT_FALSE(broken.ok());
    // The user sees only the outermost resolver error.
    EXPECT_EQ(open(k_id), broken.error().outermost_text());
    m_desktop.remove_receipt();
    // Without a receipt there is no context to select.
    EXPECT_EQ(open(k_id), "Select a verified Zorla first.");
}

TEST_F(ArtifactPreview, AnyUnusableAnswerMakesTheArtifactUnavailable) {
    // A non-2xx status even with a matching envelope, non-JSON, a string success, array data and a
    // server that never answers are all refused.
    const std::vector<std::function<Script(const SeenRequest&)>> answers = {
        [](const SeenRequest&) { return answer(404, "{\"success\":true,\"data\":{\"id\":\"" + k_id + "\"}}"); },
        [](const SeenRequest&) { return answer(200, "<html>"); },
        [](const SeenRequest&) { return answer(200, "{\"success\":\"true\",\"data\":{\"id\":\"" + k_id + "\"}}"); },
        [](const SeenRequest&) { return answer(200, "{\"success\":true,\"data\":[\"" + k_id + "\"]}"); },
        [](const SeenRequest&) {
            Script hang;
            hang.hang = true;
            return hang;
        },
    };
    for (const auto& reply : answers) {
        m_answer = reply;
        EXPECT_EQ(open(k_id), "The saved artifact is unavailable.");
    }
    EXPECT_TRUE(m_desktop.ui().log_of("open").empty());
}

TEST_F(ArtifactPreview, AContextThatMovesOnDuringTheLookupOpensNothing) {
    // Switching context inside the reply mimics a change while the lookup is in flight.
    m_answer = [this](const SeenRequest& request) {
        m_desktop.switch_context();
        return answer(200, R"({"success":true,"data":{"id":")" + request.target.substr(15) + "\"}}");
    };
    EXPECT_EQ(open(k_id), "The selected Zorla changed. Reopen the artifact.");
    EXPECT_TRUE(m_desktop.ui().log_of("open").empty());
}

TEST_F(ArtifactPreview, OnlyFromMainOnTheWebUisOriginAndThroughTheBrowser) {
    // A main window on another host name for the same port is not the bridge's origin, so the call
    // is refused.
    m_desktop.ui().set_webview_url("main", "http://localhost:" + std::to_string(m_bridge.port()) + "/");
    EXPECT_EQ(open(k_id), "Open artifacts from Zorla's main window.");
    m_desktop.ui().set_webview_url("main", m_bridge.origin() + "/");
    // A failing open action maps to the browser message.
    m_desktop.ui().fail("open");
    EXPECT_EQ(open(k_id), "The browser could not be opened.");
    // A pending reset blocks the open as well.
    m_desktop.shell()->system_reset.set({m_desktop.ownership().generation, false});
    EXPECT_EQ(open(k_id), "Finish the reset first.");
}

}  // namespace
}  // namespace zorla::desktop::core
