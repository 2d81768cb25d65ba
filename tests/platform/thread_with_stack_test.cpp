#include "platform/thread_with_stack.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <thread>

namespace zorla::platform {
namespace {

constexpr std::size_t k_eight_mib = 8u * 1024u * 1024u;

TEST(ThreadWithStack, RunsTheWorkOnAThreadWithThatStackAndWaitsForIt) {
    std::size_t stack = 0;
    std::thread::id ran_on;
    auto ran = run_on_thread_with_stack(k_eight_mib, [&] {
        ran_on = std::this_thread::get_id();
        pthread_attr_t attributes;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
        EXPECT_EQ(pthread_attr_getstacksize(&attributes, &stack), 0);
        pthread_attr_destroy(&attributes);
    });
    ASSERT_TRUE(ran.ok()) << ran.error().to_string();
    // Done by the time it returns, on a thread other than the caller's.
    EXPECT_GE(stack, k_eight_mib);
    EXPECT_NE(ran_on, std::thread::id());
    EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(ThreadWithStack, AThreadThatCannotBeMadeRunsNothing) {
    bool ran = false;
    // Below the smallest stack a thread may have.
    auto result = run_on_thread_with_stack(1, [&] { ran = true; });
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(ran);
    EXPECT_FALSE(result.error().to_string().empty());
}

}  // namespace
}  // namespace zorla::platform
