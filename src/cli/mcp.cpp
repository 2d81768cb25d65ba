#include "cli/mcp.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <spawn.h>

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
    const fs::path runtime = script->has_parent_path() ? script->parent_path() : fs::path(".");
    const fs::path entry = runtime / "server" / "control-plane" / "mcp-server.mjs";
    std::error_code error;
    if (!fs::exists(entry, error)) {
        return CommandOutput{{},
                             "The control plane entry was not found at " + entry.string() +
                                 ". Reinstall Varnholt Zorla or run `bun run mcp` from the source checkout.\n",
                             1};
    }
    Result<fs::path> node = install::locate_node_exe();
    if (!node) return std::move(node).error();

    std::vector<std::string> arguments{node->string(), entry.string(), "--bridge", origin};
    std::vector<std::string> environment = service_environment(layout);
    const auto start_error = [&](int code) {
        return Error::os(code).context("start " + node->string() + " " + entry.string());
    };
    platform::SpawnSetup setup;
    if (const int rc = setup.init(); rc != 0) return start_error(rc);
    if (const int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, runtime.c_str()); rc != 0) {
        return start_error(rc);
    }
    std::vector<char*> argv = platform::c_strings(arguments);
    std::vector<char*> envp = platform::c_strings(environment);
    pid_t pid = -1;
    if (const int rc = posix_spawn(&pid, node->c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
        rc != 0) {
        return start_error(rc);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return start_error(errno);
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return CommandOutput{{}, {}, code};
}

}  // namespace zorla::cli
