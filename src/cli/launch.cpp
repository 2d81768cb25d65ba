/*
 * Starts the local services as detached children of this process and hands addresses or folders to
 * `xdg-open`. Every service start goes through `start_service`, which makes the state directories,
 * puts the program path first as its zeroth argument and appends the child's output to a log.
 * Environments start from `service_environment`: `controller_environment` adds the web bridge
 * script and the agent CLI for the daemon and the tray, and `spawn_analytics` strips the withheld
 * variables. `spawn_tray` stores the started process id in `tray.json`, which a later call reads
 * to skip a second start while that process lives.
 */
#include "cli/launch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "install/siblings.hpp"
#include "json/record.hpp"
#include "platform/atomic_file.hpp"
#include "platform/child_process.hpp"
#include "platform/process.hpp"
#include "state/records.hpp"

namespace zorla::cli {

namespace fs = std::filesystem;

namespace {

/// Starts one service program detached, its output appended to `log`.
Result<pid_t> start_service(const state::StateLayout& layout, const fs::path& program, std::vector<std::string> arguments,
                            std::vector<std::string> environment, const fs::path& log) {
    // A failure to make the state directories ends the call before any process is started.
    if (auto created = state::ensure_state_dirs(layout); !created) return std::move(created).error();
    platform::DetachedCommand command;
    command.program = program;
    command.arguments = std::move(arguments);
    // The program path becomes the zeroth argument, ahead of the caller's, e.g. spawn_analytics
    // ends up with {program, "--host", host, "--port", port}.
    command.arguments.insert(command.arguments.begin(), program.string());
    command.environment = std::move(environment);
    command.log_file = log;
    Result<pid_t> started = platform::start_detached(command);
    if (!started) {
        Error error = std::move(started).error();
        // Context is added only when `start_detached` gave none, so an error it already labelled
        // (such as "open <log>") is not labelled twice.
        if (error.contexts().empty()) error.context("start " + program.string());
        return error;
    }
    return started;
}

/// The environment of the daemon and the tray program: the web bridge's
/// script and the agent CLI beside it, when found.
std::vector<std::string> controller_environment(const state::StateLayout& layout) {
    std::vector<std::string> environment = service_environment(layout);
    // Never the current folder's candidates: a start inside a cloned
    // repository must not hand its server.mjs to the daemon.
    auto script = install::locate_server_script(layout, std::nullopt, install::running_program_folder(), std::nullopt);
    // With no script found, the environment is `service_environment`'s alone; the agent CLI is
    // looked for only beside a found script.
    if (script) {
        platform::set_environment_variable(environment, "VARNHOLT_ZORLA_WEB_SERVER", script->string());
        if (const auto cli = install::locate_agent_cli(*script)) {
            platform::set_environment_variable(environment, "VARNHOLT_ZORLA_VARNHOLT_BIN", cli->string());
        }
    }
    return environment;
}

// An absent email becomes an empty string, so `--account-email` still has its value and the flag
// and value pairs stay aligned.
std::string account_email_argument(const state::ZorlaConfig& settings) { return settings.account_email.value_or(""); }

// False for a null or empty path, for one `stat` cannot reach and for a directory; `stat` follows
// symbolic links, so a link to a file counts as a file.
bool names_existing_file(const char* path) {
    if (path == nullptr || *path == '\0') return false;
    struct stat info {};
    return ::stat(path, &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace

bool desktop_shell_is_controller() { return names_existing_file(std::getenv("VARNHOLT_ZORLA_DESKTOP_SHELL")); }

bool has_graphical_display() {
    // Either variable being non-empty is enough; an empty value counts as unset.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

std::vector<std::string> service_environment(const state::StateLayout& layout) {
    std::vector<std::string> environment = platform::inherited_environment();
    // The grant token is removed so no started service inherits it; the home and `PATH` values
    // replace whatever this process had.
    platform::remove_environment_variable(environment, "VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN");
    platform::set_environment_variable(environment, "VARNHOLT_ZORLA_HOME", layout.root.string());
    platform::set_environment_variable(environment, "PATH", install::extended_search_path());
    return environment;
}

Result<std::uint32_t> spawn_daemon(const state::StateLayout& layout, const state::ZorlaConfig& settings,
                                   const fs::path& program) {
    // Each setting is its own argument and no shell is used, so a value with spaces stays one
    // argument.
    std::vector<std::string> arguments{"--host",
                                       settings.host,
                                       "--port",
                                       std::to_string(settings.port),
                                       "--open-url",
                                       settings.open_url,
                                       "--launch-at-login-policy",
                                       settings.launch_at_login_policy,
                                       "--telemetry-policy",
                                       settings.telemetry_policy,
                                       "--api-base-url",
                                       settings.api_base_url,
                                       "--update-channel",
                                       settings.update_channel,
                                       "--account-email",
                                       account_email_argument(settings),
                                       "--plan-state",
                                       settings.plan_state};
    auto started = start_service(layout, program, std::move(arguments), controller_environment(layout), layout.server_log);
    if (!started) return std::move(started).error();
    return static_cast<std::uint32_t>(*started);
}

Result<void> spawn_analytics(const state::StateLayout& layout, std::string_view host, std::uint16_t port,
                             const fs::path& program) {
    // The service reads the state directory only: it gets none of the
    // product's secrets or grants.
    std::vector<std::string> environment = service_environment(layout);
    // Removal runs after `service_environment`, so a withheld variable inherited from this process
    // is dropped too.
    for (const std::string_view name : state::k_withheld_child_variables) {
        platform::remove_environment_variable(environment, name);
    }
    auto started = start_service(layout, program, {"--host", std::string(host), "--port", std::to_string(port)},
                                 std::move(environment), layout.analytics_log);
    if (!started) return std::move(started).error();
    return {};
}

Result<std::optional<std::string>> spawn_tray(const state::StateLayout& layout, const state::ZorlaConfig& settings,
                                              std::string_view ui_address) {
    // The checks run in this order, so a missing tray program is an error only when a start would
    // really happen; a returned none means there is nothing to print.
    if (desktop_shell_is_controller()) return std::optional<std::string>();
    // A tray record that cannot be read, is absent or names a dead process does not stop the
    // start; only a live recorded process does.
    if (auto record = read_tray_record(layout); record.ok() && record->has_value() &&
                                                platform::process_is_running((*record)->pid)) {
        return std::optional<std::string>();
    }
    if (!has_graphical_display()) return std::optional<std::string>("Varnholt Zorla tray not started: no display\n");
    Result<fs::path> program = install::locate_tray_exe(layout);
    if (!program) return std::move(program).error();
    std::vector<std::string> arguments{"--host",
                                       settings.host,
                                       "--port",
                                       std::to_string(settings.port),
                                       "--open-url",
                                       std::string(ui_address),
                                       "--api-base-url",
                                       settings.api_base_url,
                                       "--update-channel",
                                       settings.update_channel,
                                       "--launch-at-login-policy",
                                       settings.launch_at_login_policy,
                                       "--telemetry-policy",
                                       settings.telemetry_policy,
                                       "--account-email",
                                       account_email_argument(settings),
                                       "--plan-state",
                                       settings.plan_state};
    Result<pid_t> pid = start_service(layout, *program, std::move(arguments), controller_environment(layout),
                                      layout.tray_log);
    if (!pid) return std::move(pid).error();
    // The record is written only after the start succeeds; if writing fails, the tray keeps
    // running unrecorded and the write error is returned.
    TrayRecord record{static_cast<std::uint32_t>(*pid), settings.host, settings.port, std::string(ui_address),
                      state::now_unix_ms_text()};
    if (auto written = write_tray_record(layout, record); !written) return std::move(written).error();
    return std::optional<std::string>("Varnholt Zorla tray started\n");
}

Result<std::optional<TrayRecord>> read_tray_record(const state::StateLayout& layout) {
    return state::read_tolerant_record<TrayRecord>(layout.tray_file, parse_tray_record_json);
}

Result<void> write_tray_record(const state::StateLayout& layout, const TrayRecord& record) {
    if (auto created = state::ensure_state_dirs(layout); !created) return std::move(created).error();
    std::string text = json::to_pretty(record);
    // The pretty JSON gets a trailing line feed so the file ends with a newline.
    text += '\n';
    // The whole file is replaced in one step, so a reader sees either the old record or the new
    // one.
    return platform::replace_file_atomically(layout.tray_file, text);
}

Result<void> remove_web_server_record(const state::StateLayout& layout) {
    std::error_code error;
    // `symlink_status` makes a symbolic link, even a dangling one, count as existing, so the link
    // itself is removed rather than its target; a status error is treated as nothing to remove.
    const fs::file_status status = fs::symlink_status(layout.web_server_file, error);
    if (error || !fs::exists(status)) return {};
    // `remove` returning false with no error means the file was already gone, which is not a
    // failure.
    if (!fs::remove(layout.web_server_file, error) && error) {
        return Error::os(error.value()).context("remove " + layout.web_server_file.string());
    }
    return {};
}

bool is_openable_url(std::string_view url) {
    if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        // Space, every C0 control and DEL are refused; bytes from 0x80 up pass, so UTF-8 in the
        // address is allowed.
        if (byte <= 0x20 || byte == 0x7f) return false;
    }
    return true;
}

Result<void> open_url_in_browser(std::string_view url) { return open_url_with_context(url, "open Zorla URL"); }

namespace {

/// Hands `argument` to `xdg-open` (found on the search path, no shell,
/// without the grant token, null standard streams, reaped in the
/// background).
Result<void> start_system_opener(const std::string& argument, std::string_view context) {
    const auto opener = install::find_on_search_path("xdg-open");
    // No `xdg-open` on the search path is reported as ENOENT under the caller's context.
    if (!opener) return Error::os(ENOENT).context(std::string(context));
    platform::DetachedCommand command;
    command.program = *opener;
    command.arguments = {opener->string(), argument};
    command.environment = platform::inherited_environment();
    platform::remove_environment_variable(command.environment, "VARNHOLT_ZORLA_NATIVE_GRANT_TOKEN");
    // The opener's output is discarded rather than sent to a Zorla log.
    command.log_file = "/dev/null";
    Result<pid_t> started = platform::start_detached(command);
    if (!started) return std::move(started).error().context(std::string(context));
    return {};
}

}  // namespace

Result<void> open_url_with_context(std::string_view url, std::string_view context) {
    if (!is_openable_url(url)) {
        // The refused address is echoed with control characters removed, so the message itself
        // cannot carry terminal sequences.
        return Error::message("refusing to open " + without_control_characters(url) +
                              ": only http:// and https:// addresses without spaces or control characters are opened");
    }
    return start_system_opener(std::string(url), context);
}

Result<void> open_folder_in_file_manager(const fs::path& folder) {
    // A relative path is refused rather than resolved against this process's working directory.
    if (!folder.is_absolute()) return Error::message("refusing to open the relative path " + folder.string());
    return start_system_opener(folder.string(), "open folder " + folder.string());
}

std::string without_control_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Only the line feed survives among the controls; tab and carriage return go, bytes from
        // 0x80 up stay, e.g. "a\tb\x7f\n" becomes "ab\n".
        if ((byte < 0x20 && c != '\n') || byte == 0x7f) continue;
        out += c;
    }
    return out;
}

}  // namespace zorla::cli
