/*
 * Checks wait_until_ready on a non-blocking pipe. A deadline that arrives or has already passed
 * gives false. Readiness already present gives true at once. After the writer closes, the reading
 * end counts as readable.
 */
#include "platform/descriptor_wait.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/unique_fd.hpp"

namespace zorla::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitUntilReady, ReadyAtOnceOrFalseWhenTheTimeRunsOut) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd reading(ends[0]);
    UniqueFd writing(ends[1]);

    const auto started = Clock::now();
    // The pipe is empty, so this waits until the deadline 50 ms ahead and then reports false.
    Result<bool> empty = wait_until_ready(reading.get(), Readiness::readable, started + 50ms);
    ASSERT_TRUE(empty.ok()) << empty.error().to_string();
    EXPECT_FALSE(*empty);
    EXPECT_GE(Clock::now() - started, 50ms);
    Result<bool> passed = wait_until_ready(reading.get(), Readiness::readable, started);
    ASSERT_TRUE(passed.ok());
    EXPECT_FALSE(*passed) << "a time already passed does not wait";

    // With no deadline given, an empty pipe is writable at once.
    Result<bool> writable = wait_until_ready(writing.get(), Readiness::writable);
    ASSERT_TRUE(writable.ok());
    EXPECT_TRUE(*writable);
    ASSERT_EQ(::write(writing.get(), "x", 1), 1);
    Result<bool> readable = wait_until_ready(reading.get(), Readiness::readable);
    ASSERT_TRUE(readable.ok());
    EXPECT_TRUE(*readable);

    // The one byte is read after the writer closes, so what remains to report is only the end of
    // the pipe.
    writing.reset();
    char byte = 0;
    ASSERT_EQ(::read(reading.get(), &byte, 1), 1);
    Result<bool> closed = wait_until_ready(reading.get(), Readiness::readable, Clock::now() + 5s);
    ASSERT_TRUE(closed.ok());
    EXPECT_TRUE(*closed) << "the writer's end is ready to be read";
}

}  // namespace
}  // namespace zorla::platform
