#include "cli/dispatch.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/browser_login.hpp"
#include "cli/doctor.hpp"
#include "cli/mcp.hpp"
#include "cli/reports.hpp"
#include "cli/service_probes.hpp"
#include "cli/start_lock.hpp"
#include "cli/stop_sequence.hpp"
#include "json/record.hpp"
#include "platform/process.hpp"
#include "platform/standard_error.hpp"
#include "records/events.hpp"
#include "state/records.hpp"
#include "util/wait_until.hpp"

namespace zorla::cli {

namespace {

/// How often a restart asks whether the old daemon is gone.
constexpr std::chrono::milliseconds k_restart_poll{100};

/// Writes all of `text` to `fd`.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

Result<CommandOutput> restart(const state::StateLayout& layout, const state::ZorlaConfig& settings,
                              StartTray allow_tray) {
    // The old daemon must be gone before the new one is started: it may
    // still be draining, its listener held, after it answered the stop and
    // removed its record. Its address and process are taken before the stop.
    const state::ZorlaConfig daemon = daemon_address_settings(layout, settings);
    const auto previous = state::read_daemon_record(layout);
    Result<CommandOutput> stopped = stop_daemon(layout, settings);
    if (!stopped) return std::move(stopped).error();
    // At most the ready window; the start follows whether or not the old
    // daemon was seen gone by then.
    util::wait_until(ready_timeout(), k_restart_poll, [&] {
        const bool answering = get_daemon_status(daemon).ok();
        const bool alive = previous.ok() && previous->has_value() && platform::process_is_running((*previous)->pid);
        return !answering && !alive;
    });
    Result<CommandOutput> started = start_daemon(layout, settings, OpenUi::no, allow_tray);
    if (!started) return std::move(started).error();
    CommandOutput joined;
    joined.stdout_text = stopped->stdout_text + started->stdout_text;
    joined.stderr_text = stopped->stderr_text + started->stderr_text;
    joined.exit_code = std::max(stopped->exit_code, started->exit_code);
    return joined;
}

/// The commands that start or stop services: one at a time per state
/// directory, under its start lock.
bool starts_or_stops_services(CommandKind kind) {
    switch (kind) {
        case CommandKind::start:
        case CommandKind::open:
        case CommandKind::restart:
        case CommandKind::stop:
        case CommandKind::analytics_start:
        case CommandKind::analytics_stop:
        case CommandKind::serve:
        case CommandKind::serve_stop: return true;
        default: return false;
    }
}

/// The commands that must reach running services even when `config.json`
/// cannot be used: they go on with the other layers and the services'
/// records. A start goes on only with the configuration the user wrote.
bool goes_on_without_user_config(CommandKind kind) {
    return kind == CommandKind::stop || kind == CommandKind::status || kind == CommandKind::doctor;
}

/// Settings that no file chose follow the records: an `openUrl` that only
/// followed the host and port becomes the address of the recorded bridge.
state::ZorlaConfig following_the_records(const state::StateLayout& layout, state::ZorlaConfig settings) {
    if (settings.open_url != state::config_local_url(settings)) return settings;
    auto record = state::read_web_server_record(layout);
    if (record.ok() && record->has_value() && (*record)->host == settings.host) {
        settings.open_url = service_address(settings.host, (*record)->port);
    }
    return settings;
}

/// The effective configuration; for a command that goes on without it, the
/// one without an unusable `config.json` (following the records, and with
/// telemetry only where a layer that was read allows it), after a line on
/// standard error that says so and why.
Result<state::ZorlaConfig> effective_config_for(const state::StateLayout& layout, const ZorlaCli& cli,
                                                CommandKind kind) {
    Result<state::ZorlaConfig> settings = state::load_effective_config(layout, cli.overrides);
    if (settings || !goes_on_without_user_config(kind)) return settings;
    Result<state::ZorlaConfig> without =
        state::load_effective_config(layout, cli.overrides, state::UserConfigLayer::skip);
    if (!without) return settings;
    platform::write_error_line("Varnholt Zorla configuration ignored: " + settings.error().to_string() + ". `zorla " +
                               std::string(subcommand_label(kind)) +
                               "` goes on with the default settings and the services' records.");
    return following_the_records(layout, std::move(without).value());
}

Result<CommandOutput> run_command(const state::StateLayout& layout, const ZorlaCli& cli,
                                  const state::ZorlaConfig& settings, const ZorlaCommand& command,
                                  StartTray allow_tray) {
    switch (command.kind) {
        case CommandKind::start: return start_daemon(layout, settings, OpenUi::no, allow_tray);
        case CommandKind::login: {
            Result<std::string> text = browser_device_login(layout, cli.overrides);
            if (!text) return std::move(text).error();
            return command_output_from_text(std::move(text).value());
        }
        case CommandKind::logout: {
            Result<std::string> text = browser_logout(layout, cli.overrides);
            if (!text) return std::move(text).error();
            return command_output_from_text(std::move(text).value());
        }
        case CommandKind::doctor: return print_doctor_report(layout, settings);
        case CommandKind::status: return status_report(layout, settings);
        case CommandKind::restart: return restart(layout, settings, allow_tray);
        case CommandKind::stop: return stop_daemon(layout, settings);
        case CommandKind::queue: return queue_listing(layout);
        case CommandKind::open: return start_daemon(layout, settings, OpenUi::yes, allow_tray);
        case CommandKind::config: return config_view(layout, settings);
        case CommandKind::analytics_start: return start_analytics(layout, settings.host, command.analytics_port);
        case CommandKind::analytics_status: return analytics_status(layout, settings, command.analytics_port);
        case CommandKind::analytics_stop: return stop_analytics(layout, settings.host, command.analytics_port);
        case CommandKind::serve:
            return start_web_server(layout, settings.host, command.web_port, command.server_path,
                                    command.dev ? install::DevMode::yes : install::DevMode::no);
        case CommandKind::serve_status: return serve_status(layout, settings, command.web_port);
        case CommandKind::serve_stop: return stop_web_server_verified(layout, settings.host, command.web_port);
        case CommandKind::mcp:
            return run_mcp_control_plane(layout, settings, command.bridge, command.web_port, command.server_path);
    }
    return Error::message("unknown subcommand");
}

}  // namespace

Result<void> record_launcher_event(const state::StateLayout& layout, const state::ZorlaConfig& settings,
                                   std::string_view label) {
    if (!state::telemetry_enabled(settings)) return {};
    json::Value metadata = json::Value::object();
    metadata["command"] = std::string(label);
    metadata["host"] = settings.host;
    metadata["openUrl"] = settings.open_url;
    metadata["port"] = settings.port;
    records::TelemetryEvent event =
        records::make_event(records::k_launcher_recorder, "launcher." + std::string(label), std::move(metadata), {});
    return state::append_telemetry_event(layout, std::move(event));
}

Result<CommandOutput> dispatch_cli_command(const state::StateLayout& layout, const ZorlaCli& cli, StartTray allow_tray) {
    if (auto created = state::ensure_state_dirs(layout); !created) {
        return state_directory_error(layout, std::move(created).error());
    }
    ZorlaCommand command;
    command.kind = CommandKind::open;
    if (cli.command) command = *cli.command;
    Result<state::ZorlaConfig> settings = effective_config_for(layout, cli, command.kind);
    if (!settings) return std::move(settings).error();
    if (auto recorded = record_launcher_event(layout, *settings, subcommand_label(command.kind)); !recorded) {
        // The event is a record of use only: its failure changes nothing.
    }
    std::optional<StartLock> lock;
    if (starts_or_stops_services(command.kind)) {
        Result<StartLock> taken = take_start_lock(layout);
        if (!taken) return std::move(taken).error();
        lock.emplace(std::move(taken).value());
    }
    return run_command(layout, cli, *settings, command, allow_tray);
}

int run_cli_main(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : std::string("zorla");
    auto parsed = parse_zorla_arguments(program, arguments);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        write_all(exit->to_standard_error ? STDERR_FILENO : STDOUT_FILENO, exit->text);
        return exit->exit_code;
    }
    const state::StateLayout layout = state::resolve_state_layout();
    Result<CommandOutput> output = dispatch_cli_command(layout, std::get<ZorlaCli>(parsed), StartTray::yes);
    if (!output) {
        write_all(STDERR_FILENO, output.error().to_string() + "\n");
        return 1;
    }
    if (!output->stdout_text.empty()) write_all(STDOUT_FILENO, output->stdout_text);
    if (!output->stderr_text.empty()) write_all(STDERR_FILENO, output->stderr_text);
    return output->exit_code;
}

}  // namespace zorla::cli
