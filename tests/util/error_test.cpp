/*
 * Checks how Error builds its message from a chain of contexts, with the outermost first and the
 * cause last. It also checks that kind and the OS error code survive added contexts, and that a
 * successful Result passes context through untouched.
 */
#include "util/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace zorla {
namespace {

Result<int> parse_config() {
    return Error::json("expected `,` or `}`", 3, 7);
}

Result<int> load() {
    return parse_config().context("parse /state/config.json");
}

TEST(Error, PrintsContextsOutermostFirst) {
    auto result = load();
    ASSERT_FALSE(result.ok());
    // The expectation below shows that a context added through error() on the moved result is kept
    // in result itself.
    std::move(result).error().context("load configuration");
    EXPECT_EQ(result.error().to_string(),
              "load configuration: parse /state/config.json: expected `,` or `}` at line 3 column 7");
    EXPECT_EQ(result.error().kind(), ErrorKind::json);
}

TEST(Error, OperatingSystemCauseCarriesItsCode) {
    auto error = Error::os(ENOENT).context("read /x/config.json");
    EXPECT_EQ(error.to_string(), "read /x/config.json: No such file or directory (os error 2)");
    EXPECT_EQ(error.os_code(), ENOENT);
}

TEST(Error, OutermostTextLeavesTheChainBelowOut) {
    EXPECT_EQ(Error::os(ENOENT).outermost_text(), "No such file or directory (os error 2)");
    // Only the context added last is returned, not the contexts below it or the cause.
    EXPECT_EQ(Error::os(ENOENT).context("read a").context("load b").outermost_text(), "load b");
}

TEST(Error, PlainMessagesAndSuccessPassUnchanged) {
    EXPECT_EQ(Error::message("Invalid native service lock").to_string(), "Invalid native service lock");
    Result<int> ok = 5;
    auto same = std::move(ok).context("never shown");
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, 5);
    Result<void> done;
    EXPECT_TRUE(std::move(done).context("unused").ok());
    // With line and column both 0, the position suffix is left out.
    EXPECT_EQ(Error::json("no position", 0, 0).to_string(), "no position");
}

}  // namespace
}  // namespace zorla
