#pragma once

// Where the programs of an installation are found: an explicit environment
// variable first, then beside the running program, then the state
// directory's `bin` folder, then the extended search path.
//
// Every operation reads only the environment and the file system at the
// moment of the call, keeps no state and may block briefly on file-system
// queries; callers on the asynchronous runtime run them on the pool for
// blocking work. A candidate "exists" when its metadata can be read
// (following links); a folder of that name counts. Errors met while
// testing a candidate count as "does not exist".

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::install {

/// The system-wide program folders, searched after the user's tool folders
/// (for a daemon started with a bare PATH).
inline constexpr std::array<std::string_view, 3> k_system_program_folders = {"/usr/local/bin", "/usr/bin", "/snap/bin"};

/// The folder of the running program (the parent of /proc/self/exe), or
/// none when the system cannot tell.
std::optional<std::filesystem::path> running_program_folder();

/// `PATH` extended with the folders where users' tool installers put
/// programs, as one text for a child's `PATH`. The list holds, each folder
/// once and only when it is an absolute path: the running program's
/// folder, the entries of `PATH` in order, then for a non-empty home
/// (`HOME` when set, even empty, else `USERPROFILE`) `~/.local/bin`,
/// `~/.bun/bin`, `~/.cargo/bin`, `~/.varnholt/bin`, `~/.npm-global/bin`,
/// `~/.volta/bin`, `~/bin`, then the system folders (by default
/// `k_system_program_folders`). Two folders are the same when their components are (a
/// doubled or trailing '/' makes no difference). Empty and relative
/// entries are dropped, so a child never searches its working folder.
/// When a folder holds ':' the list cannot be written; then the absolute
/// entries of `PATH` are given as they are. Never fails.
std::string extended_search_path();
/// The same with the running program's folder given (none: left out).
std::string extended_search_path(const std::optional<std::filesystem::path>& program_folder,
                                 std::span<const std::string_view> system_folders = k_system_program_folders);

/// The first folder of the extended search path that holds `file_name`,
/// joined with it.
std::optional<std::filesystem::path> find_on_search_path(std::string_view file_name);
std::optional<std::filesystem::path> find_on_search_path(
    std::string_view file_name, const std::optional<std::filesystem::path>& program_folder,
    std::span<const std::string_view> system_folders = k_system_program_folders);

/// Node.js (`VARNHOLT_ZORLA_NODE`, beside the running program, the search
/// path; never the state `bin` folder), or "Node.js was not found.
/// Reinstall Varnholt Zorla or set VARNHOLT_ZORLA_NODE to a Node.js 22.13
/// LTS or 24+ executable." (kind not_found, no context).
Result<std::filesystem::path> locate_node_exe();
Result<std::filesystem::path> locate_node_exe(
    const std::optional<std::filesystem::path>& program_folder,
    std::span<const std::string_view> system_folders = k_system_program_folders);

/// The daemon program (`VARNHOLT_ZORLA_DAEMON`, beside the running program,
/// `bin`, the search path), or "varnholt-zorla-daemon was not found. Install
/// the Zorla runtime under <bin> or set VARNHOLT_ZORLA_DAEMON." where <bin>
/// is the `bin` folder of `layout` (kind not_found, no context).
Result<std::filesystem::path> locate_daemon_exe(const state::StateLayout& layout);
Result<std::filesystem::path> locate_daemon_exe(const state::StateLayout& layout,
                                                const std::optional<std::filesystem::path>& program_folder);

/// The analytics service's program, found like the daemon with
/// `VARNHOLT_ZORLA_ANALYTICS` and "varnholt-zorla-analytics was not found.
/// Install the Zorla runtime under <bin> or set VARNHOLT_ZORLA_ANALYTICS."
Result<std::filesystem::path> locate_analytics_exe(const state::StateLayout& layout);
Result<std::filesystem::path> locate_analytics_exe(const state::StateLayout& layout,
                                                   const std::optional<std::filesystem::path>& program_folder);

/// The tray program, found like the daemon with `VARNHOLT_ZORLA_TRAY` and
/// "varnholt-zorla-tray was not found. Install the Zorla runtime under <bin>
/// or set VARNHOLT_ZORLA_TRAY."
Result<std::filesystem::path> locate_tray_exe(const state::StateLayout& layout);
Result<std::filesystem::path> locate_tray_exe(const state::StateLayout& layout,
                                              const std::optional<std::filesystem::path>& program_folder);

/// The agent CLI shipped beside the web server script: `vendor/varnholt-cli/
/// varnholt-linux-x64`, then `node_modules/@varnholtai/agent-sdk/cli/
/// varnholt-linux-x64`, both in the script's folder; none when neither
/// exists or the script path has no folder. Neither the environment nor
/// the search path is consulted.
std::optional<std::filesystem::path> locate_agent_cli(const std::filesystem::path& server_script);

/// Every place where a `server.mjs` may lie around `folder`, in search
/// order: for `folder` and then each of its ancestors, eight folders at
/// most, D/server.mjs and then D/web/prototypes/varnholtSWE/server.mjs.
/// Only builds paths; never touches the file system.
std::vector<std::filesystem::path> server_script_candidates(const std::filesystem::path& folder);

/// The web bridge's `server.mjs` that belongs to this installation, in
/// canonical form (absolute, links resolved).
///
/// An `explicit_path` is the only candidate: nothing there fails with "web
/// server file was not found at <path>". Without one: the path in
/// `VARNHOLT_ZORLA_WEB_SERVER` when something exists there (a variable
/// naming a missing path is ignored); then, in the running program's
/// folder X, X/server.mjs and X/runtime/server.mjs; in X's parent Y,
/// Y/Resources/server.mjs, Y/Resources/runtime/server.mjs and
/// Y/lib/varnholt-zorla-ui/server.mjs; in the state root R, R/web/server.mjs
/// and R/server.mjs; then `server_script_candidates` of the current folder
/// and of X. A folder that cannot be determined adds nothing. When no
/// candidate exists: "server.mjs was not found. Run from the varnholtSWE
/// prototype directory or set VARNHOLT_ZORLA_WEB_SERVER." (kind not_found).
/// A found path that cannot be made canonical fails with "resolve <path>"
/// (explicit path, variable) or "resolve server.mjs" (a candidate) over the
/// system error.
Result<std::filesystem::path> locate_server_script(const state::StateLayout& layout,
                                                   const std::optional<std::filesystem::path>& explicit_path);
/// The same with the running program's folder and the current folder given
/// (none: that step adds nothing).
Result<std::filesystem::path> locate_server_script(const state::StateLayout& layout,
                                                   const std::optional<std::filesystem::path>& explicit_path,
                                                   const std::optional<std::filesystem::path>& program_folder,
                                                   const std::optional<std::filesystem::path>& current_folder);

/// The web app's build beside the web server script: `dist/index.html` in
/// the script's folder (the current folder when the path has none). Pure.
std::filesystem::path web_build_index(const std::filesystem::path& server_script);

}  // namespace zorla::install
