/*
 * Launches the control-plane script from the server runtime folder as a child process and passes
 * on its exit status. The bridge origin it receives must be a loopback address. The checks run in
 * a fixed order: origin, server script, entry file, then the runtime executable. The first one
 * that fails ends the command before any child starts.
 */
#include "cli/mcp.hpp"

#include "cli/launch.hpp"
#include "install/siblings.hpp"
#include "platform/child_process.hpp"
#include "util/url.hpp"

namespace zorla::cli {

namespace fs = std::filesystem;

Result<CommandOutput> run_mcp_control_plane(const state::StateLayout& layout, const state::ZorlaConfig& settings,
                                            const std::optional<std::string>& bridge, std::uint16_t web_port,
                                            const std::optional<fs::path>& server_path) {
    // A bridge off this machine is refused before anything is looked up.
    const std::string origin = bridge ? *bridge : "http://" + settings.host + ":" + std::to_string(web_port);
    if (!util::is_loopback_url(origin)) {
        return Error::message("The control plane talks to a loopback bridge only; refusing the bridge origin " +
                              without_control_characters(origin));
    }
    Result<fs::path> script =
        install::locate_server_script(layout, server_path, install::running_program_folder(), std::nullopt);
    if (!script) return std::move(script).error();
    // The runtime folder is the script's parent. A bare file name has no parent and resolves to
    // ".". For example, a script of "server.js" gives the entry
    // "./server/control-plane/mcp-server.mjs".
    const fs::path runtime = script->has_parent_path() ? script->parent_path() : fs::path(".");
    const fs::path entry = runtime / "server" / "control-plane" / "mcp-server.mjs";
    std::error_code error;
    // An error from exists counts as absent. A missing entry is reported as command output with
    // status 1, not as an Error.
    if (!fs::exists(entry, error)) {
        return CommandOutput{{},
                             "The control plane entry was not found at " + entry.string() +
                                 ". Reinstall Varnholt Zorla or run `bun run mcp` from the source checkout.\n",
                             1};
    }
    Result<fs::path> node = install::locate_node_exe();
    if (!node) return std::move(node).error();

    platform::ChildCommand command;
    command.program = *node;
    command.arguments = {entry.string(), "--bridge", origin};
    // The child gets this layout's service environment and starts in the runtime folder, so
    // relative paths inside the script resolve from there.
    command.environment = service_environment(layout);
    command.working_directory = runtime;
    Result<platform::ChildExit> ended = platform::run_child(command);
    if (!ended) return std::move(ended).error().context("start " + node->string() + " " + entry.string());
    // Both output texts stay empty; only the child's exit code is passed on.
    return CommandOutput{{}, {}, ended->code};
}

}  // namespace zorla::cli
