#include "util/wait_until.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace zorla::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitUntil, AsksAtOnceAndJudgesTheWindowOnlyAfterAFalseAnswer) {
    // True at once: one call, no pause.
    int calls = 0;
    EXPECT_TRUE(wait_until(1000ms, 200ms, [&] { return ++calls == 1; }));
    EXPECT_EQ(calls, 1);

    // True at the third call: two pauses of the interval before it.
    calls = 0;
    const auto begun = Clock::now();
    EXPECT_TRUE(wait_until(30s, 200ms, [&] { return ++calls == 3; }));
    EXPECT_EQ(calls, 3);
    EXPECT_GE(Clock::now() - begun, 400ms);

    // Never true: the last call is made at or after the window's end, and
    // none after it.
    std::vector<Clock::time_point> seen;
    const auto start = Clock::now();
    EXPECT_FALSE(wait_until(1000ms, 200ms, [&] {
        seen.push_back(Clock::now());
        return false;
    }));
    ASSERT_GE(seen.size(), 2u);
    EXPECT_LT(seen.front() - start, 200ms);
    EXPECT_LT(seen[seen.size() - 2] - start, 1000ms);
    EXPECT_GE(Clock::now() - start, 1000ms);
}

TEST(WaitUntil, AZeroWindowAsksOnceAndTheLargestWindowIsSafe) {
    int calls = 0;
    EXPECT_FALSE(wait_until(0ms, 200ms, [&] { return ++calls > 1; }));
    EXPECT_EQ(calls, 1);
    // A window beyond the clock's range is compared without overflow.
    calls = 0;
    EXPECT_TRUE(wait_until(std::chrono::milliseconds::max(), 1ms, [&] { return ++calls == 2; }));
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace zorla::util
