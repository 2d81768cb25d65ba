/*
 * Tests sync_channels_with_bridge, which reads the bridge's web-server record from the state
 * layout and accepts only a plain loopback HTTP origin. It posts the ChannelsState to
 * /api/channels/sync and returns the HTTP status or an error. The fixture provides a resolved
 * ownership context and an empty state, and record_bridge writes whatever record a case needs.
 * sync turns the result into a string, so success reads as the status code and failure as "error:
 * " followed by the error text.
 */
#include "daemon/bridge_sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "json/record.hpp"
#include "state/records.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/service_fixture.hpp"

namespace zorla::daemon {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::Script;
using testing::SeenRequest;

/// A bridge that says nothing until the client hangs up.
const Script k_silent{"", /*hang=*/true};

// Example: a 200 reply gives "200", and a failed call gives "error: " followed by the error's
// text.
std::string outcome(const Result<std::uint16_t>& status) {
    return status.ok() ? std::to_string(*status) : "error: " + status.error().to_string();
}

class BridgeSyncTest : public testing::ServiceFixture {
protected:
    // Resolves the ownership context once per test; tests that change it call resolved() again to
    // start from a valid context.
    void SetUp() override {
        ServiceFixture::SetUp();
        m_ownership = resolved();
    }

    // Only the URL changes from case to case; the other record fields are fixed, and the write
    // must succeed or the test stops.
    void record_bridge(const std::string& url) {
        ASSERT_TRUE(state::write_web_server_record(
                        m_layout, records::WebServerRecord{1, "127.0.0.1", 1, url, "/srv.mjs", false, "unix-ms:1"})
                        .ok());
    }

    // Defaults to the daemon's own sync timeout; the silent-bridge test passes 200 ms so it ends
    // quickly.
    std::string sync(std::chrono::milliseconds timeout = k_bridge_sync_timeout) {
        return outcome(sync_channels_with_bridge(*m_context, m_ownership, m_state, timeout));
    }

    state::OwnershipContext m_ownership;
    records::ChannelsState m_state;
};

// Only the origin of the recorded URL is used. The path and query are dropped, the request goes to
// /api/channels/sync, it carries the context generation in x-zorla-context, and it ends with the
// state as compact JSON.
TEST_F(BridgeSyncTest, PostsTheStateWithTheGeneration) {
    m_state.updated_at = "unix-ms:3";
    FakeHttpServer bridge(Script{"HTTP/1.1 200 OK\r\n\r\n"});
    record_bridge(bridge.origin() + "/ignored/path?q=1");
    EXPECT_EQ(sync(), "200");
    ASSERT_EQ(bridge.requests().size(), 1u);
    const std::string sent = bridge.requests()[0].bytes();
    EXPECT_EQ(sent.rfind("POST /api/channels/sync HTTP/1.1\r\n", 0), 0u) << sent;
    EXPECT_NE(sent.find("\r\nx-zorla-context: " + m_ownership.generation + "\r\n"), std::string::npos);
    EXPECT_TRUE(sent.ends_with(R"({"channels":[],"threads":[],"updatedAt":"unix-ms:3"})")) << sent;
}

TEST_F(BridgeSyncTest, OnlyAPlainLoopbackBridge) {
    const std::uint16_t port = zorla::testing::released_loopback_port();
    const std::string p = std::to_string(port);
    const std::string refused = "error: connect http://";
    const std::pair<std::string, std::string> cases[] = {
        {"https://127.0.0.1:" + p, "error: invalid local bridge origin"},
        {"http://user@127.0.0.1:" + p, "error: invalid local bridge origin"},
        {"http://:pw@127.0.0.1:" + p, "error: invalid local bridge origin"},
        {"http://127.0.0.2:" + p, "error: invalid local bridge origin"},
        {"http://example.test:" + p, "error: invalid local bridge origin"},
        {"http://[::2]:" + p, "error: invalid local bridge origin"},
        {"ws://localhost:" + p, "error: invalid local bridge origin"},
        {"127.0.0.1:" + p, "error: relative URL without a base"},
        {"http://127.0.0.1:99999", "error: invalid port number"},
        // Accepted origins: the request is made (and refused here).
        {"http://127.0.0.1:" + p, refused + "127.0.0.1:" + p},
        {"HTTP://LOCALHOST:" + p, refused + "localhost:" + p},
        {"http://127.1:" + p, refused + "127.0.0.1:" + p},
        {"http://[::1]:" + p, refused + "[::1]:" + p},
    };
    for (const auto& [url, expected] : cases) {
        record_bridge(url);
        EXPECT_EQ(sync().substr(0, expected.size()), expected) << url;
    }
}

// A missing file and an empty record object both count as an unavailable bridge, but a path that
// cannot be read returns the read error with the OS message.
TEST_F(BridgeSyncTest, NoBridgeRecord) {
    EXPECT_EQ(sync(), "error: Zorla bridge is unavailable");
    zorla::testing::write_file(m_layout.web_server_file, "{}");
    EXPECT_EQ(sync(), "error: Zorla bridge is unavailable");
    std::filesystem::remove(m_layout.web_server_file);
    std::filesystem::create_directories(m_layout.web_server_file);
    EXPECT_EQ(sync(), "error: read " + m_layout.web_server_file.string() + ": Is a directory (os error 21)");
}

// The context is checked both before and after the request. A context that cannot write, or one
// with the wrong generation, fails before any request is sent. In the last case the handler
// switches the dataset while it answers, so the single request is made and the result is still a
// context change.
TEST_F(BridgeSyncTest, TheContextMustHoldBeforeAndAfter) {
    record_bridge("http://127.0.0.1:" + std::to_string(zorla::testing::released_loopback_port()));
    m_ownership.can_write = false;
    EXPECT_EQ(sync(), "error: Zorla context changed");
    m_ownership = resolved();
    m_ownership.generation = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(sync(), "error: Zorla context changed");

    // The owner switches datasets while the bridge works.
    m_ownership = resolved();
    zorla::testing::OwnershipFixtureOptions switched;
    switched.token = m_owner.token;
    switched.user_config_path = m_owner.user_config_path;
    FakeHttpServer bridge([&](const SeenRequest&) {
        EXPECT_TRUE(zorla::testing::make_ownership_fixture(m_dir.path(), switched).ok());
        return Script{"HTTP/1.1 200 OK\r\n\r\n"};
    });
    record_bridge(bridge.origin());
    EXPECT_EQ(sync(), "error: Zorla context changed");
    EXPECT_EQ(bridge.requests().size(), 1u);
}

// The bridge never answers, so the call is ended only by the 200 ms timeout.
TEST_F(BridgeSyncTest, SilentBridgeTimesOut) {
    FakeHttpServer silent(k_silent);
    record_bridge(silent.origin());
    EXPECT_EQ(sync(200ms), "error: operation timed out");
}

}  // namespace
}  // namespace zorla::daemon
