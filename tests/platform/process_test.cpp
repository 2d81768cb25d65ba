// Checking and ending processes by id, with real children of the test.

#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <functional>
#include <optional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "support/eventually.hpp"

namespace zorla::platform {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

/// A child that sleeps until killed; with `lead_group` it leads a process
/// group of its own. With `grandchild` it first forks a sleeping child and
/// writes the grandchild's pid to `pipe_out`.
pid_t start_sleeper(bool lead_group, bool grandchild = false, int pipe_out = -1) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (lead_group) ::setpgid(0, 0);
        if (grandchild) {
            const pid_t inner = ::fork();
            if (inner == 0) {
                for (;;) ::pause();
            }
            (void)!::write(pipe_out, &inner, sizeof inner);
        }
        for (;;) ::pause();
    }
    if (lead_group) ::setpgid(pid, pid);  // no race with the child's own call
    return pid;
}

/// A sleeper with a sleeping grandchild, both pids; nothing when the
/// grandchild's pid did not arrive.
struct SleeperFamily {
    pid_t sleeper = 0;
    pid_t grandchild = 0;
};
std::optional<SleeperFamily> start_sleeper_family(bool lead_group) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return std::nullopt;
    SleeperFamily family;
    family.sleeper = start_sleeper(lead_group, true, pipe_fds[1]);
    const bool arrived = ::read(pipe_fds[0], &family.grandchild, sizeof family.grandchild) ==
                         static_cast<ssize_t>(sizeof family.grandchild);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    if (!arrived) return std::nullopt;
    return family;
}

void reap(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(Process, RunningMeansAliveAndNotAZombie) {
    EXPECT_TRUE(process_is_running(static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(process_is_running(0));
    EXPECT_FALSE(process_is_running(static_cast<std::uint32_t>(INT_MAX) + 1));
    EXPECT_FALSE(process_is_running(UINT32_MAX));

    const pid_t child = start_sleeper(false);
    EXPECT_TRUE(process_is_running(static_cast<std::uint32_t>(child)));
    ::kill(child, SIGKILL);
    // Not reaped yet: a zombie does not run.
    EXPECT_TRUE(eventually([&] { return !process_is_running(static_cast<std::uint32_t>(child)); }));
    const auto stat = read_process_stat(static_cast<std::uint32_t>(child));
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->state, 'Z');
    EXPECT_EQ(stat->parent, static_cast<std::uint32_t>(::getpid()));
    reap(child);
    EXPECT_FALSE(process_is_running(static_cast<std::uint32_t>(child)));
    EXPECT_FALSE(read_process_stat(static_cast<std::uint32_t>(child)).has_value());
}

TEST(Process, KillTreeRefusesSpecialIds) {
    EXPECT_FALSE(kill_process_tree(0));
    EXPECT_FALSE(kill_process_tree(1));
    EXPECT_FALSE(kill_process_tree(static_cast<std::uint32_t>(INT_MAX) + 1));
    EXPECT_FALSE(kill_process_tree(UINT32_MAX));
    EXPECT_TRUE(process_is_running(1));
}

TEST(Process, KillTreeEndsChildrenOfAProcessInOurGroup) {
    const auto family = start_sleeper_family(false);
    ASSERT_TRUE(family.has_value());
    const pid_t child = family->sleeper;
    const pid_t grandchild = family->grandchild;
    // The child shares our group, so only the parent links can find its
    // grandchild; the test itself must survive.
    EXPECT_TRUE(kill_process_tree(static_cast<std::uint32_t>(child)));
    EXPECT_TRUE(eventually([&] { return !process_is_running(static_cast<std::uint32_t>(grandchild)); }));
    reap(child);
    EXPECT_TRUE(process_is_running(static_cast<std::uint32_t>(::getpid())));
}

TEST(Process, KillTreeEndsAGroupLeaderWithItsGroup) {
    const auto family = start_sleeper_family(true);
    ASSERT_TRUE(family.has_value());
    const pid_t leader = family->sleeper;
    const pid_t member = family->grandchild;
    const auto group = static_cast<std::uint32_t>(leader);
    EXPECT_TRUE(process_group_has_live_members(group));
    EXPECT_TRUE(kill_process_tree(group));
    // The member was reparented to a reaper and may linger as a zombie
    // there for a moment; zombies do not count as members.
    EXPECT_TRUE(eventually([&] { return !process_group_has_live_members(group); }));
    EXPECT_FALSE(process_is_running(static_cast<std::uint32_t>(member)));
    reap(leader);
    // Nothing left to signal.
    EXPECT_FALSE(kill_process_tree(group));
}

TEST(Process, GroupMembership) {
    EXPECT_FALSE(process_group_has_live_members(0));
    EXPECT_TRUE(process_group_has_live_members(static_cast<std::uint32_t>(::getpgrp())));

    const pid_t leader = start_sleeper(true);
    const auto group = static_cast<std::uint32_t>(leader);
    EXPECT_TRUE(process_group_has_live_members(group));
    ::kill(leader, SIGKILL);
    // A zombie leader alone leaves the group without live members.
    EXPECT_TRUE(eventually([&] { return !process_group_has_live_members(group); }));
    reap(leader);
}

}  // namespace
}  // namespace zorla::platform
