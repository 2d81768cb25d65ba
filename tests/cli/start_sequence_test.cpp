#include "cli/start_sequence.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "support/http_client.hpp"

namespace zorla::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitUntilReady, ProbesAtOnceAndJudgesTheWindowOnlyAfterAFailedProbe) {
    // Ready at once: one probe, no pause.
    int probes = 0;
    EXPECT_TRUE(wait_until_ready(1000ms, [&] { return ++probes == 1; }));
    EXPECT_EQ(probes, 1);

    // Ready at the third probe: two pauses of 200 ms before it.
    probes = 0;
    const auto begun = Clock::now();
    EXPECT_TRUE(wait_until_ready(30s, [&] { return ++probes == 3; }));
    EXPECT_EQ(probes, 3);
    EXPECT_GE(Clock::now() - begun, 400ms);

    // Never ready: the last probe is made at or after the window's end, and
    // none after it.
    std::vector<Clock::time_point> seen;
    const auto start = Clock::now();
    EXPECT_FALSE(wait_until_ready(1000ms, [&] {
        seen.push_back(Clock::now());
        return false;
    }));
    ASSERT_GE(seen.size(), 2u);
    EXPECT_LT(seen.front() - start, 200ms);
    EXPECT_LT(seen[seen.size() - 2] - start, 1000ms);
    EXPECT_GE(Clock::now() - start, 1000ms);
}

TEST(WaitUntilReady, NothingOnThePortIsNoReadyWebServer) {
    // Nothing listens on a released port: the wait runs out after its window.
    EXPECT_FALSE(wait_for_web_server(1000ms, "127.0.0.1", testing::released_loopback_port()));
}

}  // namespace
}  // namespace zorla::cli
