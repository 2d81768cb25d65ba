/*
 * Checks daemon_args_from_matches, which turns a full argument vector into an ArgsOutcome whose
 * kind is parsed, usage_error or help. The parsed kind carries a DaemonArgs, and the other two
 * kinds carry the exact text to print. Each test goes through the local parse helper, so its
 * argument lists can leave out the program name.
 */
#include "daemon/args.hpp"

#include <gtest/gtest.h>

namespace zorla::daemon {
namespace {

// Puts the program name in front so the vector reads as a whole command line; the same name shows
// up in the Usage lines of the expected error texts.
ArgsOutcome parse(std::vector<std::string> args) {
    args.insert(args.begin(), "varnholt-zorla-daemon");
    return daemon_args_from_matches(args);
}

// Values are kept exactly as given: the spaces around the open-url value and the empty telemetry
// policy both survive. The joined form --fixed-port=20000 works, and port 0 is accepted. An option
// that is left out keeps its DaemonArgs default, so an empty command line equals DaemonArgs{}.
TEST(DaemonArgs, TakesTheFifteenOptions) {
    auto outcome = parse({"--host", "::1", "--port", "0", "--fixed-port=20000", "--open-url", " http://x ",
                          "--telemetry-policy", "", "--plan-state", "pro"});
    ASSERT_EQ(outcome.kind, ArgsOutcome::Kind::parsed) << outcome.text;
    EXPECT_EQ(outcome.args.host, "::1");
    EXPECT_EQ(outcome.args.port, 0);
    EXPECT_EQ(outcome.args.fixed_port, 20000);
    EXPECT_EQ(outcome.args.open_url, " http://x ");
    EXPECT_EQ(outcome.args.telemetry_policy, "");
    EXPECT_EQ(outcome.args.plan_state, "pro");
    EXPECT_FALSE(outcome.args.account_email.has_value());
    EXPECT_EQ(parse({}).args, DaemonArgs{});
}

// Each bad line gives usage_error with the full message ending in the help hint, and unknown
// arguments also get the Usage line. 65536 is one past the largest 16-bit port, and
// --ownership-job is refused even when it follows a valid option.
TEST(DaemonArgs, UsageErrors) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--port", "65536"},
         "error: invalid value '65536' for '--port <PORT>': number too large to fit in target type\n\n"
         "For more information, try '--help'.\n"},
        {{"--port", "abc"},
         "error: invalid value 'abc' for '--port <PORT>': invalid digit found in string\n\n"
         "For more information, try '--help'.\n"},
        {{"--host"},
         "error: a value is required for '--host <HOST>' but none was supplied\n\n"
         "For more information, try '--help'.\n"},
        {{"--MEMORY-INDEX"},
         "error: unexpected argument '--MEMORY-INDEX' found\n\nUsage: varnholt-zorla-daemon [OPTIONS]\n\n"
         "For more information, try '--help'.\n"},
        {{"--host", "a", "--ownership-job"},
         "error: unexpected argument '--ownership-job' found\n\nUsage: varnholt-zorla-daemon [OPTIONS]\n\n"
         "For more information, try '--help'.\n"},
        {{"stray"},
         "error: unexpected argument 'stray' found\n\nUsage: varnholt-zorla-daemon [OPTIONS]\n\n"
         "For more information, try '--help'.\n"},
    };
    for (const auto& [args, text] : cases) {
        auto outcome = parse(args);
        EXPECT_EQ(outcome.kind, ArgsOutcome::Kind::usage_error);
        EXPECT_EQ(outcome.text, text);
    }
}

// -h wins over the valid options before it. The help text starts with the program description and
// lists every option, checked here on the padded --launch-at-login-policy line.
TEST(DaemonArgs, Help) {
    auto outcome = parse({"--port", "1", "-h"});
    ASSERT_EQ(outcome.kind, ArgsOutcome::Kind::help);
    EXPECT_TRUE(outcome.text.starts_with("Varnholt Zorla background orchestrator\n\nUsage: varnholt-zorla-daemon [OPTIONS]\n"));
    EXPECT_NE(outcome.text.find("      --launch-at-login-policy <LAUNCH_AT_LOGIN_POLICY>\n"), std::string::npos);
}

}  // namespace
}  // namespace zorla::daemon
