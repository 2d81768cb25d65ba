// `make start` on a fresh machine: the start script runs with neither
// VARNHOLT_ZORLA_HOME nor VARNHOLT_HOME set, starts the daemon detached on
// the default state directory under HOME and waits until it serves.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "state/layout.hpp"
#include "state/records.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zorla {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(StartSystem, StartsTheDaemonOnTheDefaultStateDirectory) {
    testing::TempDir dir;
    const fs::path root = dir / "home" / ".varnholt" / "zorla";
    // An ephemeral port, so the test never needs the default one.
    testing::write_file(root / "config.json", R"({"port":0})");
    const std::string script = std::string(ZORLA_SOURCE_DIR) + "/scripts/start-system";
    const std::string bin = std::string(ZORLA_BIN_DIR);
    // The daemon's remote loop must not leave the machine.
    std::map<std::string, std::string> environment{{"HOME", (dir / "home").string()}};
    for (const auto& [name, value] : testing::k_offline_environment) environment[std::string(name)] = value;
    const auto started = testing::run_program(
        {"/usr/bin/env", "-u", "VARNHOLT_ZORLA_HOME", "-u", "VARNHOLT_HOME", "bash", script, bin}, {}, environment);
    ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
    EXPECT_NE(started.out.find("Varnholt Zorla daemon started at http://127.0.0.1:"), std::string::npos)
        << started.out;

    const state::StateLayout layout = state::state_layout_for_root(root);
    auto record = state::read_daemon_record(layout);
    ASSERT_TRUE(record.ok() && record->has_value());
    const std::uint16_t port = (*record)->port;
    EXPECT_TRUE(testing::http_exchange(port, "GET /health HTTP/1.1\r\n\r\n").received.starts_with("HTTP/1.1 200 OK"));

    // A second start finds it running.
    const auto again = testing::run_program(
        {"/usr/bin/env", "-u", "VARNHOLT_ZORLA_HOME", "-u", "VARNHOLT_HOME", "bash", script, bin}, {}, environment);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.out.find("Varnholt Zorla is already running at"), std::string::npos) << again.out;

    EXPECT_TRUE(testing::http_exchange(port, "POST /stop HTTP/1.1\r\n\r\n").received.starts_with("HTTP/1.1 200 OK"));
    EXPECT_TRUE(testing::eventually([&] { return !fs::exists(layout.daemon_file); }, 30s));
}

}  // namespace
}  // namespace zorla
