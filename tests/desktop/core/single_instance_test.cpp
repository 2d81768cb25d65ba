// One desktop shell per state directory: the first launch listens on its
// private socket, a later one hands over its arguments and working folder
// and is told they were taken; a socket left by a shell that ended is taken
// over; garbage from a peer is dropped without stopping the listener. Runs
// the main loop of GLib, without a display.

#include "gtk/single_instance.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include <sys/stat.h>

#include "platform/local_socket.hpp"
#include "support/temp_dir.hpp"

namespace zorla::desktop::gtk {
namespace {

using namespace std::chrono_literals;

/// Runs the default main context until `done` holds or 10 seconds passed.
bool iterate_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) g_usleep(1000);
    }
    return true;
}

class SingleInstance : public ::testing::Test {
protected:
    testing::TempDir m_dir;
    state::StateLayout m_layout = state::state_layout_for_root(m_dir.path() / "state");
};

TEST_F(SingleInstance, ASecondLaunchHandsItsArgumentsToTheFirst) {
    auto first = claim_single_instance(m_layout, {{"varnholt_zorla"}, "/"});
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    ASSERT_TRUE(std::holds_alternative<FirstInstance>(*first));
    std::vector<LaunchMessage> taken;
    std::get<FirstInstance>(*first)->start([&](LaunchMessage message) { taken.push_back(std::move(message)); });

    const auto folder = state::desktop_instance_dir(m_layout);
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder / "socket").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    const LaunchMessage launch{{"varnholt_zorla", "zorla://app/v1/team-template?id=abc123def456", "ü \"q\""},
                               "/home/someone/work"};
    std::optional<Result<std::variant<FirstInstance, HandedOver>>> second;
    std::thread launcher([&] { second.emplace(claim_single_instance(m_layout, launch)); });
    ASSERT_TRUE(iterate_until([&] { return !taken.empty(); }));
    launcher.join();
    ASSERT_TRUE(second->ok()) << second->error().to_string();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(**second));
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].arguments, launch.arguments);
    EXPECT_EQ(taken[0].working_folder, launch.working_folder);

    // The listener ends with its socket.
    first->emplace<HandedOver>();
    EXPECT_FALSE(std::filesystem::exists(folder / "socket"));
}

TEST_F(SingleInstance, TheSocketOfAShellThatEndedIsTakenOverAndAnOpenFolderClosed) {
    const auto folder = state::desktop_instance_dir(m_layout);
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    {
        auto stale = platform::listen_local_socket(folder / "socket");
        ASSERT_TRUE(stale.ok());
    }
    auto claimed = claim_single_instance(m_layout, {{"varnholt_zorla"}, "/"});
    ASSERT_TRUE(claimed.ok()) << claimed.error().to_string();
    EXPECT_TRUE(std::holds_alternative<FirstInstance>(*claimed));
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(SingleInstance, GarbageFromAPeerIsDroppedAndTheNextLaunchStillTaken) {
    auto first = claim_single_instance(m_layout, {{"varnholt_zorla"}, "/"});
    ASSERT_TRUE(first.ok());
    std::vector<LaunchMessage> taken;
    std::get<FirstInstance>(*first)->start([&](LaunchMessage message) { taken.push_back(std::move(message)); });
    const auto socket = state::desktop_instance_dir(m_layout) / "socket";

    std::optional<std::string> refused_answer;
    std::thread peer([&] {
        auto connection = platform::connect_local_socket(socket);
        ASSERT_TRUE(connection.ok());
        ASSERT_TRUE(platform::send_local_message(connection->get(), "{\"arguments\": 7}").ok());
        auto answer = platform::read_local_message(connection->get(), 16, 10s);
        refused_answer = answer.ok() ? *answer : answer.error().to_string();
    });
    ASSERT_TRUE(iterate_until([&] { return refused_answer.has_value(); }));
    peer.join();
    EXPECT_EQ(*refused_answer, "");
    EXPECT_TRUE(taken.empty());

    std::optional<Result<std::variant<FirstInstance, HandedOver>>> second;
    std::thread launcher([&] { second.emplace(claim_single_instance(m_layout, {{"varnholt_zorla", "x"}, "/"})); });
    ASSERT_TRUE(iterate_until([&] { return !taken.empty(); }));
    launcher.join();
    ASSERT_TRUE(second->ok());
    EXPECT_TRUE(std::holds_alternative<HandedOver>(**second));
}

TEST(LaunchMessage, OnlyAnObjectOfTextArgumentsAndAFolderReads) {
    const LaunchMessage message{{"a", "b"}, "/w"};
    const auto read = parse_launch_message(launch_message_text(message));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->arguments, message.arguments);
    EXPECT_EQ(read->working_folder, "/w");
    for (const char* text : {"", "[]", "{}", R"({"arguments": ["a"]})", R"({"arguments": "a", "workingFolder": "/"})",
                             R"({"arguments": [1], "workingFolder": "/"})", R"({"arguments": [], "workingFolder": 2})"}) {
        EXPECT_FALSE(parse_launch_message(text)) << text;
    }
}

}  // namespace
}  // namespace zorla::desktop::gtk
