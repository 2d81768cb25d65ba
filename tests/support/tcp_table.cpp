#include "support/tcp_table.hpp"

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace zorla::testing {

namespace {

constexpr std::string_view k_listening = "0A";
constexpr std::string_view k_time_wait = "06";
constexpr std::string_view k_loopback_address = "0100007F";

/// Whether a line of the table (after its heading) has local port `port`,
/// in `state`, on `address` when one is given. The table writes addresses
/// and ports in hexadecimal: "0100007F:4D5D".
bool table_has(std::uint16_t port, std::string_view state, std::optional<std::string_view> address) {
    char port_text[8];
    std::snprintf(port_text, sizeof port_text, "%04X", static_cast<unsigned>(port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, line_state;
        if (!(fields >> slot >> local >> remote >> line_state)) continue;
        const auto colon = local.find(':');
        if (colon == std::string::npos || local.substr(colon + 1) != port_text || line_state != state) continue;
        if (!address || local.substr(0, colon) == *address) return true;
    }
    return false;
}

}  // namespace

bool listening_on_loopback(std::uint16_t port) { return table_has(port, k_listening, k_loopback_address); }

bool time_wait_on(std::uint16_t port) { return table_has(port, k_time_wait, std::nullopt); }

}  // namespace zorla::testing
