// The environment the command-line tool gives the services it starts, read
// back from the running service.

#include "cli/launch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "state/layout.hpp"
#include "state/records.hpp"
#include "support/zorla_program.hpp"

namespace zorla::cli {
namespace {

/// The names of the variables in the environment of process `pid`.
std::set<std::string> environment_names(std::uint32_t pid) {
    // Reads Linux's /proc environ file, where each variable is a NUL-terminated "NAME=value"
    // entry; binary mode keeps the NUL bytes.
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    for (std::size_t start = 0; start < text.size();) {
        // find gives npos when the last entry has no trailing NUL; min clamps it to the text's
        // end. For "A=1\0B=2" (7 bytes) the ends are 3 and then 7, giving "A=1" and "B=2", after
        // which start is 8 and the loop ends.
        const std::size_t end = std::min(text.find('\0', start), text.size());
        const std::string entry = text.substr(start, end - start);
        // Only the part before the first '=' is kept; an entry without '=' is kept whole.
        names.insert(entry.substr(0, entry.find('=')));
        start = end + 1;
    }
    return names;
}

TEST(Launch, TheAnalyticsServiceGetsNoSecrets) {
    const testing::ZorlaProgram zorla;
    const std::string port = std::to_string(zorla.m_analytics);
    // The three token variables go into the tool's own environment, so their absence in the
    // service shows the start did not pass them on.
    const auto started =
        zorla.run({"analytics-start", "--analytics-port", port}, {{"VARNHOLT_ZORLA_API_AUTH_TOKEN", "token-1"},
                                                                 {"VARNHOLT_ZORLA_AUTH_TOKEN", "token-2"},
                                                                 {"VARNHOLT_ZORLA_COMPANY_SECRET", "secret-1"}});
    ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
    // The service's pid comes from the analytics record the start wrote into the state directory.
    const auto record = state::read_analytics_record(state::state_layout_for_root(zorla.state()));
    ASSERT_TRUE(record.ok() && record->has_value());

    const std::set<std::string> names = environment_names((*record)->pid);
    EXPECT_TRUE(names.contains("VARNHOLT_ZORLA_HOME"));
    // The fourth name is never set by the test, yet must also be absent from the service.
    for (const char* secret : {"VARNHOLT_ZORLA_API_AUTH_TOKEN", "VARNHOLT_ZORLA_AUTH_TOKEN",
                               "VARNHOLT_ZORLA_COMPANY_SECRET", "VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN"}) {
        EXPECT_FALSE(names.contains(secret)) << secret;
    }
    // Ends the service so it does not outlive the test.
    const auto stopped = zorla.run({"analytics-stop", "--analytics-port", port});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
}

}  // namespace
}  // namespace zorla::cli
