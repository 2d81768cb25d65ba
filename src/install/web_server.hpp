#pragma once

// Starting, probing and ending the web bridge (`node` running `server.mjs`).
//
// Every operation blocks its calling thread (a process start, a `/proc`
// read or one loopback request); inside the daemon run them only on the
// pool for blocking work. They share no state, so any threads may call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/service_records.hpp"
#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::install {

enum class DevMode { no, yes };

/// Starts Node.js on `server_script` and records it in `web-server.json`.
///
/// The bridge runs `node <script file name> --host <host> --port <port>
/// [--dev]` in the script's folder ("." when it has none), as the leader of
/// its own session and process group, so `kill(-pid, SIGKILL)` ends its
/// whole tree. Standard input is the null device; standard output and
/// standard error are both appended to `web-server.log`, which is never
/// truncated. Its environment is this process's, without
/// `state::k_withheld_child_variables`, with `VARNHOLT_ZORLA_HOME` (the state
/// root), `PATH` (`extended_search_path`), `VARNHOLT_ZORLA_APP_STATE_DIR`
/// (`<root>/web-state`, only when Node.js lies in the running program's
/// folder), and `VARNHOLT_ZORLA_VARNHOLT_BIN`, `VARNHOLT_ZORLA_TRAY`,
/// `VARNHOLT_ZORLA_DAEMON` when their programs are found. Default signal
/// dispositions and an empty signal mask are restored in the child.
///
/// A detached thread reaps the child when it ends; nothing else keeps it.
/// When that thread cannot be started the child is ended and reaped at once
/// and the start fails with "start web server reaper" over the cause.
///
/// The record holds the pid, `host` unchanged, `port`, "http://host:port",
/// `serverPath` (the script path as given), `dev` and `startedAt`.
///
/// Errors, in the order of the steps: the error of `ensure_state_dirs`;
/// "open <web-server.log>" over the system error; the bare system error of
/// duplicating the log descriptor; the message of `locate_node_exe`;
/// "start <node> <script>" over the system error; the error of
/// `write_web_server_record` (the bridge then keeps running).
Result<records::WebServerRecord> spawn_web_server(const state::StateLayout& layout, std::string_view host,
                                                  const std::filesystem::path& server_script, std::uint16_t port,
                                                  DevMode dev);
/// The same with the running program's folder given, for the search of the
/// sibling programs and the `VARNHOLT_ZORLA_APP_STATE_DIR` rule (none: the
/// folder is unknown and that variable is never set).
Result<records::WebServerRecord> spawn_web_server(const state::StateLayout& layout, std::string_view host,
                                                  const std::filesystem::path& server_script, std::uint16_t port,
                                                  DevMode dev,
                                                  const std::optional<std::filesystem::path>& program_folder);

/// Whether `GET /api/health` on host:port answers 2xx with a JSON object
/// whose `success` is true, whose `service` is "varnholt-zorla-bridge" and
/// whose `ownership` is the JSON integer 1 (not 1.0, not a text). Every
/// failure answers false.
bool probe_web_server_health(std::string_view host, std::uint16_t port);

/// Whether the health answer body meets the three rules above.
bool is_bridge_health_answer(std::string_view body);

/// The argument vector of a process from `/proc/<pid>/cmdline`; none when
/// it is gone or unreadable.
std::optional<std::vector<std::string>> read_process_arguments(std::uint32_t pid);

/// Whether process `pid` is Node.js running `server_script`: its argument
/// vector holds an entry whose file name is "node" followed directly by a
/// path that, taken relative to the process's working folder, names the
/// same file as `server_script`. (A `node` started through an interpreter
/// line shows the interpreter first; the rule still finds it.) False when
/// anything cannot be read.
bool process_runs_web_server(std::uint32_t pid, const std::filesystem::path& server_script);

/// Ends the recorded bridge and its tree by force, only when the record's
/// `serverPath` names the same file as `own_server_script` and
/// `process_runs_web_server` confirms the pid; an unverified pid is never
/// signalled. Returns whether the tree was signalled.
bool kill_recorded_web_server(const records::WebServerRecord& record,
                              const std::filesystem::path& own_server_script);

}  // namespace zorla::install
