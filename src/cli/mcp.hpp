#pragma once

// `zorla mcp`: runs the web runtime's MCP control plane in the foreground
// on the terminal's standard streams.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/command_output.hpp"
#include "state/config.hpp"
#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::cli {

/// Runs `node <runtime>/server/control-plane/mcp-server.mjs --bridge
/// <origin>` and gives its exit status. The origin (`--bridge`, else
/// "http://<host>:<web port>") must be a loopback address.
Result<CommandOutput> run_mcp_control_plane(const state::StateLayout& layout, const state::ZorlaConfig& settings,
                                            const std::optional<std::string>& bridge, std::uint16_t web_port,
                                            const std::optional<std::filesystem::path>& server_path);

}  // namespace zorla::cli
