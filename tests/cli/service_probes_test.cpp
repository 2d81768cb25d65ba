// A service counts as this state directory's only by its answer: services
// of another state directory, found on a probed port or named by a record
// copied from there, are never adopted.

#include "cli/service_probes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/daemon_process.hpp"
#include "support/temp_dir.hpp"
#include "support/zorla_program.hpp"

namespace zorla::cli {
namespace {

namespace fs = std::filesystem;
using zorla::testing::ZorlaProgram;

TEST(ServiceProbes, AnAnalyticsServiceOfAnotherStateDirectoryIsNotAdopted) {
    ZorlaProgram zorla;
    // Another state directory's analytics service on the port this one's
    // record names.
    testing::TempDir other;
    const std::string port = std::to_string(zorla.m_analytics);
    // An analytics process for the other state directory, listening on the very port this
    // directory's tool is told to use.
    testing::DaemonProcess foreign("varnholt-zorla-analytics", other / "state", {"--host", "127.0.0.1", "--port", port},
                                   other.path(), "analytics");
    // Waits until the foreign service answers, so the start meets a live service and not a free
    // port.
    ASSERT_TRUE(foreign.wait_until_analytics_serving().has_value()) << foreign.standard_error();

    const auto start = zorla.run({"analytics-start", "--analytics-port", port});
    // The start fails with exit 1 and the exact message, neither adopting the foreign service nor
    // stopping it.
    EXPECT_EQ(start.exit_code, 1);
    EXPECT_EQ(start.err, "Another Zorla data folder owns this analytics address. Choose another port or close that "
                         "instance; it was left running.\n");

    const auto status = zorla.run({"status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    // Status still shows analytics as not running with a null snapshot, so the foreign answer is
    // not read as this directory's.
    EXPECT_NE(status.out.find("  \"analytics\": {\n    \"running\": false,\n    \"snapshot\": null,\n"),
              std::string::npos)
        << status.out;

    const auto report = zorla.run({"analytics-status", "--analytics-port", port});
    EXPECT_EQ(report.exit_code, 1);
    // With no service of its own to ask, the report comes from the tool's fallback, which names
    // this state directory.
    EXPECT_NE(report.out.find("\"source\": \"zorla-cli-fallback\""), std::string::npos);
    EXPECT_NE(report.out.find("\"stateDir\": \"" + zorla.state().string() + "\""), std::string::npos);
    // The error names the other state directory, the one the service on the port answered with.
    EXPECT_EQ(report.err, "Varnholt Zorla analytics is not responding at http://127.0.0.1:" + port +
                              ": the analytics service there serves another state directory, " +
                              (other / "state").string() + "\n");

    // Nobody stopped it.
    EXPECT_FALSE(foreign.wait_for_exit(std::chrono::milliseconds(0)).has_value());
}

TEST(ServiceProbes, ADaemonRecordCopiedFromAnotherStateDirectoryIsNamedWithItsRemedy) {
    ZorlaProgram zorla;
    testing::TempDir other;
    // Port 0 lets the foreign daemon choose; wait_until_serving returns the port it took.
    testing::DaemonProcess foreign(other / "state", {"--port", "0"}, other.path());
    const auto port = foreign.wait_until_serving();
    ASSERT_TRUE(port.has_value()) << foreign.standard_error();
    const fs::path record = zorla.state() / "daemon.json";
    // The copied record points this directory at the foreign daemon's pid and port.
    fs::copy_file(other / "state" / "daemon.json", record);

    const auto start = zorla.run({"start"});
    EXPECT_EQ(start.exit_code, 1);
    EXPECT_EQ(start.err, "The daemon record " + record.string() +
                             " names the Varnholt Zorla daemon of another state directory, " +
                             (other / "state").string() + ", at http://127.0.0.1:" + std::to_string(*port) +
                             "; that daemon was left running. If the record was copied here, remove it (rm " +
                             record.string() + ") and start again.\n");
    EXPECT_EQ(start.out, "");
    // The foreign daemon is still running, and no server.log shows no daemon was launched for this
    // directory either.
    EXPECT_FALSE(foreign.wait_for_exit(std::chrono::milliseconds(0)).has_value());
    EXPECT_FALSE(fs::exists(zorla.state() / "server.log"));
}

}  // namespace
}  // namespace zorla::cli
