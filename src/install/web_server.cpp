/*
 * Starts, probes and ends the Node.js web bridge. `spawn_web_server` builds a detached command
 * whose environment comes from `web_server_environment`, starts it and then writes the bridge
 * record. The health probe sends one loopback request and checks its body with
 * `is_bridge_health_answer`. Ending a bridge first checks the record's script path, then the live
 * process's `/proc` arguments and working folder through `process_runs_web_server`, and signals
 * the tree only when both match.
 */
#include "install/web_server.hpp"

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/loopback_client.hpp"
#include "install/siblings.hpp"
#include "json/reader.hpp"
#include "platform/bounded_file.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "state/config.hpp"
#include "state/records.hpp"
#include "util/text.hpp"

namespace zorla::install {

namespace fs = std::filesystem;

namespace {

bool same_folder(const fs::path& a, const fs::path& b) {
    // Compared by components: "." and doubled or trailing separators make
    // no difference.
    auto normal = [](const fs::path& p) {
        fs::path n = p.lexically_normal();
        // `lexically_normal` keeps a trailing separator as an empty file name, so it is cut off;
        // for example "/opt/zorla/./" becomes "/opt/zorla/" and then "/opt/zorla". A root such as
        // "/" is kept as it is. The comparison is purely textual: no symbolic links are resolved.
        if (!n.empty() && !n.has_filename() && n != n.root_path()) n = n.parent_path();
        return n;
    };
    return normal(a) == normal(b);
}

std::vector<std::string> web_server_environment(const state::StateLayout& layout, const fs::path& node,
                                                const fs::path& server_script,
                                                const std::optional<fs::path>& program_folder) {
    // Starts from `state::child_environment()`, and the variables below are then set on that list.
    std::vector<std::string> environment = state::child_environment();
    platform::set_environment_variable(environment, "VARNHOLT_ZORLA_HOME", layout.root.string());
    platform::set_environment_variable(environment, "PATH", extended_search_path(program_folder));
    // A bundled Node.js (beside the daemon) keeps the bridge's own state
    // inside the state root instead of its default per-user folder.
    if (program_folder && same_folder(*program_folder, node.parent_path())) {
        platform::set_environment_variable(environment, "VARNHOLT_ZORLA_APP_STATE_DIR",
                                           layout.web_state_dir.string());
    }
    // Each sibling program's variable is set only when its locator finds the program.
    if (const auto cli = locate_agent_cli(server_script)) {
        platform::set_environment_variable(environment, "VARNHOLT_ZORLA_VARNHOLT_BIN", cli->string());
    }
    if (const auto tray = locate_tray_exe(layout, program_folder)) {
        platform::set_environment_variable(environment, "VARNHOLT_ZORLA_TRAY", tray->string());
    }
    if (const auto daemon = locate_daemon_exe(layout, program_folder)) {
        platform::set_environment_variable(environment, "VARNHOLT_ZORLA_DAEMON", daemon->string());
    }
    return environment;
}

/// `path` taken relative to `folder` unless it is absolute.
fs::path resolve_against(const fs::path& folder, const std::string& path) {
    const fs::path p(path);
    return p.is_absolute() ? p : folder / p;
}

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code error;
    // `fs::equivalent` reports an error when either path does not exist, and an error counts as a
    // mismatch, so a missing file never matches.
    const bool same = fs::equivalent(a, b, error);
    return !error && same;
}

}  // namespace

Result<records::WebServerRecord> spawn_web_server(const state::StateLayout& layout, std::string_view host,
                                                  const fs::path& server_script, std::uint16_t port, DevMode dev) {
    // Delegates with the folder of the running program.
    return spawn_web_server(layout, host, server_script, port, dev, running_program_folder());
}

Result<records::WebServerRecord> spawn_web_server(const state::StateLayout& layout, std::string_view host,
                                                  const fs::path& server_script, std::uint16_t port, DevMode dev,
                                                  const std::optional<fs::path>& program_folder) {
    // The state folders are created first because the log file and the record both live inside
    // them.
    if (auto created = state::ensure_state_dirs(layout); !created) return std::move(created).error();

    Result<fs::path> node = locate_node_exe(program_folder);
    if (!node) return std::move(node).error();

    // Only the file name is passed because the child's working directory is the script's folder;
    // for example "/srv/web/server.mjs" runs as "server.mjs" in "/srv/web", and a bare
    // "server.mjs" runs in ".".
    const fs::path script_name = server_script.has_filename() ? server_script.filename() : server_script;
    platform::DetachedCommand command;
    command.program = *node;
    // The first argument is Node.js's own full path, so the process's argument list starts with
    // it.
    command.arguments = {node->string(), script_name.string(), "--host", std::string(host), "--port",
                         std::to_string(port)};
    if (dev == DevMode::yes) command.arguments.emplace_back("--dev");
    command.environment = web_server_environment(layout, *node, server_script, program_folder);
    command.working_directory = server_script.has_parent_path() ? server_script.parent_path() : fs::path(".");
    command.log_file = layout.web_server_log;
    Result<pid_t> started = platform::start_detached(command);
    if (!started) {
        Error error = std::move(started).error();
        // Errors of the log file and the reaper carry their own context.
        if (error.contexts().empty()) error.context("start " + node->string() + " " + server_script.string());
        return error;
    }
    const pid_t pid = *started;

    records::WebServerRecord record;
    record.pid = static_cast<std::uint32_t>(pid);
    record.host = std::string(host);
    record.port = port;
    // The host is put into the address exactly as it was given.
    record.url = "http://" + record.host + ":" + std::to_string(port);
    record.server_path = server_script.string();
    record.dev = dev == DevMode::yes;
    record.started_at = state::now_unix_ms_text();
    // The record is written only after the child has started, so a failed write leaves the child
    // running.
    if (auto written = state::write_web_server_record(layout, record); !written) return std::move(written).error();
    return record;
}

bool is_bridge_health_answer(std::string_view body) {
    // The whole body must parse as JSON and be an object; any other value answers false.
    Result<json::Value> parsed = json::read_document<json::Value>(body);
    if (!parsed || !parsed->is_object()) return false;
    const json::Value& answer = *parsed;
    const auto success = answer.find("success");
    if (success == answer.end() || !success->is_boolean() || !success->get<bool>()) return false;
    const auto service = answer.find("service");
    if (service == answer.end() || !service->is_string() || service->get<std::string>() != "varnholt-zorla-bridge") {
        return false;
    }
    // A JSON integer: a number with a fraction or exponent reads as a
    // floating value and does not count, even when it equals 1.
    const auto ownership = answer.find("ownership");
    if (ownership == answer.end()) return false;
    // A non-negative JSON integer reads as unsigned, so that case is tested first; the signed test
    // covers negative integers, which can never equal 1.
    if (ownership->is_number_unsigned()) return ownership->get<std::uint64_t>() == 1;
    if (ownership->is_number_integer()) return ownership->get<std::int64_t>() == 1;
    return false;
}

bool probe_web_server_health(std::string_view host, std::uint16_t port) {
    api::LoopbackRequest request;
    request.host = host;
    request.port = port;
    request.method = "GET";
    request.path = "/api/health";
    // Any failure of the request gives false before the body is looked at.
    Result<std::string> body = api::send_loopback_request_for_body(request);
    return body && is_bridge_health_answer(*body);
}

std::optional<std::vector<std::string>> read_process_arguments(std::uint32_t pid) {
    // Pid 0 is refused before `/proc` is touched.
    if (pid == 0) return std::nullopt;
    // The kernel limits an argument vector; a larger file is not one.
    constexpr std::size_t k_limit = 4 * 1024 * 1024;
    const platform::BoundedRead read =
        platform::read_bounded_file("/proc/" + std::to_string(pid) + "/cmdline", k_limit);
    // An unreadable, oversized or empty `cmdline` file gives no arguments.
    if (!read.bytes || read.bytes->empty()) return std::nullopt;
    const std::string& bytes = *read.bytes;
    std::vector<std::string> arguments;
    // The arguments are the pieces of the file between NUL bytes.
    for (const std::string_view argument : util::split(bytes, '\0')) arguments.emplace_back(argument);
    return arguments;
}

bool process_runs_web_server(std::uint32_t pid, const fs::path& server_script) {
    const auto arguments = read_process_arguments(pid);
    if (!arguments) return false;
    std::error_code error;
    // The process's working folder is read so that a relative script argument can be resolved the
    // way the process saw it.
    const fs::path working_directory = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error);
    if (error) return false;
    // The `i + 1` bound makes sure a script argument follows the candidate entry.
    for (std::size_t i = 0; i + 1 < arguments->size(); ++i) {
        // The file name must be exactly "node"; for example "/usr/bin/node" matches, while
        // "nodejs" does not.
        if (fs::path((*arguments)[i]).filename() != "node") continue;
        if (same_file(resolve_against(working_directory, (*arguments)[i + 1]), server_script)) return true;
    }
    return false;
}

bool kill_recorded_web_server(const records::WebServerRecord& record, const fs::path& own_server_script) {
    // The record's own path is checked before the process is inspected, and both checks must pass
    // before any signal is sent.
    if (!same_file(record.server_path, own_server_script)) return false;
    if (!process_runs_web_server(record.pid, own_server_script)) return false;
    // Returns the kill helper's own result.
    return platform::kill_process_tree(record.pid);
}

}  // namespace zorla::install
