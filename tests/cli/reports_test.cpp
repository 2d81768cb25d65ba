// The status report of services whose ports the start chose.

#include "cli/reports.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.hpp"
#include "support/zorla_program.hpp"

namespace zorla::cli {
namespace {

using zorla::testing::ZorlaProgram;

/// The "port" member of a record file.
std::string recorded_port(const std::filesystem::path& record) {
    const std::string text = testing::read_file(record);
    // The key includes the colon and the space of the pretty-printed record; 8 is the length of
    // that key.
    const std::size_t at = text.find("\"port\": ");
    if (at == std::string::npos) return {};
    // Takes what follows the key up to the next comma or line feed, so `"port": 41234,` gives
    // "41234"; a record without the key gives an empty string.
    return text.substr(at + 8, text.find_first_of(",\n", at) - at - 8);
}

TEST(StatusReport, APortLeftToTheStartIsPrintedAsTheAddressInUse) {
    // The user's own configuration leaves every port to the start.
    ZorlaProgram zorla;
    zorla.m_name_ports = false;
    testing::write_file(zorla.state() / "config.json", "{\"port\": 0}\n");

    const auto start = zorla.run({"start"});
    ASSERT_EQ(start.exit_code, 0) << start.out << start.err;
    const std::string web = recorded_port(zorla.state() / "web-server.json");
    const std::string daemon = recorded_port(zorla.state() / "daemon.json");
    // The web port must be a real number, neither empty nor the configured 0, showing the record
    // holds the port the start chose.
    ASSERT_FALSE(web.empty());
    ASSERT_NE(web, "0");
    ASSERT_NE(daemon, "0");
    const std::string web_url = "http://127.0.0.1:" + web;
    EXPECT_NE(start.out.find("Varnholt Zorla web server started at " + web_url + "\n"), std::string::npos) << start.out;

    const auto status = zorla.run({"status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    // Status must print the chosen address as openUrl, not the configured port 0.
    EXPECT_NE(status.out.find("  \"openUrl\": \"" + web_url + "\",\n"), std::string::npos) << status.out;
    // The daemon's url, too, must carry the port it took, not 0.
    EXPECT_NE(status.out.find("    \"url\": \"http://127.0.0.1:" + daemon + "\"\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("  \"web\": {\n    \"running\": true,"), std::string::npos) << status.out;

    const auto stop = zorla.run({"stop"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    // rfind at position 0 matches only at the start, so the stop's output must begin with the
    // drained line.
    EXPECT_EQ(stop.out.rfind("Varnholt Zorla service drained and stopped at " + web_url + "\n", 0), 0u) << stop.out;
}

}  // namespace
}  // namespace zorla::cli
