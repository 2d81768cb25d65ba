// One desktop shell per state directory: the first launch listens on its
// private socket, a later one hands over its arguments and working folder
// and is told they were taken; a socket left by a shell that ended is taken
// over; garbage or silence from a peer is dropped without keeping a real
// launch out.

#include "desktop/core/single_instance.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/stat.h>

#include "platform/local_socket.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace zorla::desktop::core {
namespace {

using namespace std::chrono_literals;
using Claimed = Result<std::variant<FirstInstance, HandedOver>>;

/// The launches a running shell took, from the listener's thread.
class Taken {
public:
    // The handler is called on the listener's thread, and the mutex guards the list against the
    // test thread; returning true tells the launcher its launch was taken.
    InstanceListener::Handler handler() {
        return [this](LaunchMessage message) {
            std::lock_guard lock(m_mutex);
            m_messages.push_back(std::move(message));
            return true;
        };
    }
    // Copies the list under the lock, so the caller can inspect it while the listener keeps
    // running.
    std::vector<LaunchMessage> messages() const {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<LaunchMessage> m_messages;
};

class SingleInstance : public ::testing::Test {
protected:
    /// Claims the first instance and starts it with `limits`.
    FirstInstance listen(platform::LocalMessageLimits limits = k_launch_limits) {
        // Claims with a minimal launch and returns a null FirstInstance when the claim fails or
        // another instance answered; callers assert on that.
        auto first = claim_single_instance(m_layout, {{"varnholt_zorla"}, "/"});
        EXPECT_TRUE(first.ok()) << (first.ok() ? "" : first.error().to_string());
        if (!first.ok() || !std::holds_alternative<FirstInstance>(*first)) return nullptr;
        FirstInstance listener = std::move(std::get<FirstInstance>(*first));
        // Starting registers the Taken handler, so every launch handed over afterwards lands in
        // m_taken.
        EXPECT_TRUE(listener->start(m_taken.handler(), limits).ok());
        return listener;
    }
    // The socket lives in the layout's instance directory, so each test's temporary root gives it
    // its own socket.
    std::filesystem::path socket() const { return state::desktop_instance_dir(m_layout) / "socket"; }

    testing::TempDir m_dir;
    state::StateLayout m_layout = state::state_layout_for_root(m_dir.path() / "state");
    Taken m_taken;
};

TEST_F(SingleInstance, ASecondLaunchHandsItsArgumentsToTheFirst) {
    FirstInstance first = listen();
    ASSERT_TRUE(first);

    const auto folder = state::desktop_instance_dir(m_layout);
    // The instance folder must be owner-only (0700) and the socket owner read/write (0600).
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(socket().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // The arguments include a URL, non-ASCII text and embedded quotes, showing they pass through
    // the message unchanged.
    const LaunchMessage launch{{"varnholt_zorla", "zorla://app/v1/team-template?id=abc123def456", "ü \"q\""},
                               "/home/someone/work"};
    Claimed second = claim_single_instance(m_layout, launch);
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    // The second claim returns HandedOver once the first instance's handler accepted the message.
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    const std::vector<LaunchMessage> taken = m_taken.messages();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].arguments, launch.arguments);
    EXPECT_EQ(taken[0].working_folder, launch.working_folder);

    // The listener ends with its socket.
    first.reset();
    EXPECT_FALSE(std::filesystem::exists(socket()));
}

TEST_F(SingleInstance, TheSocketOfAShellThatEndedIsTakenOverAndAnOpenFolderClosed) {
    const auto folder = state::desktop_instance_dir(m_layout);
    // Builds a leftover: a 0755 folder and a socket whose listener closes at the end of the block,
    // so nothing accepts on it.
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    {
        auto stale = platform::listen_local_socket(folder / "socket");
        ASSERT_TRUE(stale.ok());
    }
    // The claim finds no live peer, takes the socket over as first instance, and tightens the
    // folder back to 0700.
    Claimed claimed = claim_single_instance(m_layout, {{"varnholt_zorla"}, "/"});
    ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
    EXPECT_TRUE(std::holds_alternative<FirstInstance>(*claimed));
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(SingleInstance, IdleAndBrokenPeersDoNotKeepALaunchOut) {
    FirstInstance first = listen();
    ASSERT_TRUE(first);
    // Five connections that say nothing, one that sends half a message and
    // one that sends garbage and ends: none is answered, and a launch made
    // meanwhile is taken at once.
    std::vector<platform::UniqueFd> idle;
    // Six connections are opened; the last one also gets the truncated message, making five silent
    // peers and one half-sent.
    for (int i = 0; i < 6; ++i) {
        auto connection = platform::connect_local_socket(socket());
        ASSERT_TRUE(connection.ok());
        idle.push_back(std::move(*connection));
    }
    ASSERT_TRUE(platform::write_all(idle.back().get(), R"({"arguments": ["varnholt_zorla")"));
    auto garbage = platform::connect_local_socket(socket());
    ASSERT_TRUE(garbage.ok());
    // A complete framed message whose arguments value is not an array, which the listener must
    // reject.
    ASSERT_TRUE(platform::send_local_message(garbage->get(), "{\"arguments\": 7}").ok());

    const auto before = std::chrono::steady_clock::now();
    Claimed second = claim_single_instance(m_layout, {{"varnholt_zorla", "x"}, "/"});
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
    // The launch is handed over in under 4 s despite the seven pending peers, so none of them
    // holds up the listener.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
    ASSERT_EQ(m_taken.messages().size(), 1u);
    EXPECT_EQ(m_taken.messages()[0].arguments, (std::vector<std::string>{"varnholt_zorla", "x"}));
    // Reads up to 16 bytes with a 10 s limit; the empty string shows the garbage peer got no
    // answer.
    auto refused = platform::read_local_message(garbage->get(), 16, 10s);
    ASSERT_TRUE(refused.ok()) << refused.error().to_string();
    EXPECT_EQ(*refused, "");
}

TEST_F(SingleInstance, ALaunchTheShellCannotQueueIsNotTold) {
    auto first = claim_single_instance(m_layout, {{"varnholt_zorla"}, "/"});
    ASSERT_TRUE(first.ok() && std::holds_alternative<FirstInstance>(*first));
    // This handler declines every launch; start is called with its default limits.
    ASSERT_TRUE(std::get<FirstInstance>(*first)->start([](LaunchMessage) { return false; }).ok());
    Claimed second = claim_single_instance(m_layout, {{"varnholt_zorla"}, "/"});
    ASSERT_FALSE(second.ok());
    // The refusal comes back as an error to the second launcher, with the outer context naming the
    // hand-over.
    EXPECT_EQ(second.error().to_string(),
              "hand the launch to the running Varnholt Zorla: the running Varnholt Zorla did not take the launch");
}

TEST(LaunchMessage, OnlyAnObjectOfTextArgumentsAndAFolderReads) {
    const LaunchMessage message{{"a", "b"}, "/w"};
    // Round trip: the text from launch_message_text parses back to the same arguments and folder.
    const auto read = parse_launch_message(launch_message_text(message));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->arguments, message.arguments);
    EXPECT_EQ(read->working_folder, "/w");
    // Rejected inputs are empty text, non-objects, a missing field, arguments that are not an
    // array of strings, and a folder that is not a string.
    for (const char* text : {"", "[]", "{}", R"({"arguments": ["a"]})", R"({"arguments": "a", "workingFolder": "/"})",
                             R"({"arguments": [1], "workingFolder": "/"})", R"({"arguments": [], "workingFolder": 2})"}) {
        EXPECT_FALSE(parse_launch_message(text)) << text;
    }
}

}  // namespace
}  // namespace zorla::desktop::core
