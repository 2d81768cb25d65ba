/*
 * Brings up the daemon, the analytics service and the web bridge in that order. Each is first
 * checked for an instance belonging to this state directory, then located, spawned and polled
 * every `k_ready_poll` until it is ready or the readiness window ends. A service that answers but
 * belongs to another state directory is an error. A service that does not become ready is a soft
 * failure, an output with status 1 that lets the sequence go on. `run_service_start` gathers each
 * step's output into one result, then handles the tray and the browser, whose failures only set
 * status 1.
 */
#include "cli/start_sequence.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include "cli/launch.hpp"
#include "cli/service_probes.hpp"
#include "install/siblings.hpp"
#include "platform/process.hpp"
#include "platform/text_file.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/wait_until.hpp"

namespace zorla::cli {

namespace fs = std::filesystem;

namespace {

// A soft failure is a value, not an Error: callers such as `run_service_start` stop only on an
// Error, so this text is gathered and the remaining steps still run.
CommandOutput soft_failure(std::string text) { return CommandOutput{{}, std::move(text), 1}; }

std::string already_running_text(const records::StatusResponse& status) {
    return "Varnholt Zorla is already running at " + status.url + "\nqueue: " + std::to_string(status.queue_depth) + "\n";
}

/// The daemon's answer at the settings' address when it is this state
/// directory's daemon: another one's answer there is no daemon of ours.
std::optional<records::StatusResponse> own_daemon_status(const state::StateLayout& layout,
                                                        const state::ZorlaConfig& settings) {
    Result<records::StatusResponse> status = get_daemon_status(settings);
    // A failed request and a daemon of another state directory both count as no daemon, so a
    // foreign daemon on the port is never taken as ours.
    if (!status || !is_this_daemon(*status, layout)) return std::nullopt;
    return std::move(status).value();
}

std::uintmax_t file_size_or_zero(const fs::path& file) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    return error ? 0 : size;
}

/// The last lines (at most ten, of at most 4 KiB) that `log` gained beyond
/// its first `from` bytes, each indented by two spaces and ending with a
/// line feed, without control characters; nothing when they are not text.
std::string lines_written_since(const fs::path& log, std::uintmax_t from) {
    constexpr std::size_t k_tail_limit = 4096;
    constexpr std::size_t k_tail_lines = 10;
    const std::uintmax_t size = file_size_or_zero(log);
    // A log that did not grow, or that shrank, contributes nothing.
    if (size <= from) return {};
    const Result<std::string> tail =
        platform::read_text_tail(log, static_cast<std::size_t>(std::min<std::uintmax_t>(size - from, k_tail_limit)));
    if (!tail) return {};
    std::vector<std::string> lines;
    for (const std::string_view line : util::split(*tail, '\n')) {
        // Empty pieces, such as the one after a final line feed, are dropped before the last ten
        // are counted.
        if (!line.empty()) lines.push_back(without_control_characters(line));
    }
    std::string text;
    const std::size_t first = lines.size() > k_tail_lines ? lines.size() - k_tail_lines : 0;
    for (std::size_t i = first; i < lines.size(); ++i) text += "  " + lines[i] + "\n";
    return text;
}

Result<CommandOutput> ensure_daemon_running(const state::StateLayout& layout, const state::ZorlaConfig& settings) {
    if (std::optional<records::StatusResponse> status = own_daemon_status(layout, settings)) {
        return command_output_from_text(already_running_text(*status));
    }
    Result<fs::path> program = install::locate_daemon_exe(layout);
    if (!program) return std::move(program).error();
    // The size is taken before spawning so the report shows only what this daemon wrote, not lines
    // from earlier runs.
    const std::uintmax_t log_before = file_size_or_zero(layout.server_log);
    Result<std::uint32_t> pid = spawn_daemon(layout, settings, *program);
    if (!pid) return std::move(pid).error();
    std::optional<records::StatusResponse> ready;
    bool exited = false;
    // The wait ends early on either outcome; a daemon that is still running but not answering is
    // polled until the readiness window closes.
    util::wait_until(ready_timeout(), k_ready_poll, [&] {
        ready = own_daemon_status(layout, settings);
        // A daemon that refused its options or its state directory ends at
        // once: waiting out the window for it would only hide why.
        if (!ready && !platform::process_is_running(*pid)) exited = true;
        return ready.has_value() || exited;
    });
    if (exited) {
        return soft_failure("Varnholt Zorla daemon did not become ready: it exited. Logs: " +
                            layout.server_log.string() + "\n" + lines_written_since(layout.server_log, log_before));
    }
    // Not ready and not seen to exit: the process is left running and only the log path is
    // reported, without its lines.
    if (!ready) return soft_failure("Varnholt Zorla daemon did not become ready. Logs: " + layout.server_log.string() + "\n");
    return command_output_from_text("Varnholt Zorla started at " + ready->url + "\nstate: " + layout.root.string() + "\n");
}

std::string error_chain(const Error& error) { return error.to_string(); }

}  // namespace

Result<CommandOutput> start_analytics(const state::StateLayout& layout, std::string_view host, std::uint16_t port) {
    // If our own service already answers, the call succeeds without starting anything; a health
    // answer that fails the ownership check means another state directory's service holds the
    // port.
    if (verify_analytics_service(layout, host, port)) {
        return command_output_from_text("Varnholt Zorla analytics is already running at " + service_address(host, port) + "\n");
    }
    if (probe_analytics_health(host, port)) {
        return Error::message(
            "Another Zorla data folder owns this analytics address. Choose another port or close that instance; it was "
            "left running.");
    }
    Result<fs::path> program = install::locate_analytics_exe(layout);
    if (!program) return std::move(program).error();
    if (auto started = spawn_analytics(layout, host, port, *program); !started) return std::move(started).error();
    // Readiness uses the same ownership check, so a foreign service that appears on the port
    // meanwhile does not count.
    if (!util::wait_until(ready_timeout(), k_ready_poll, [&] { return verify_analytics_service(layout, host, port); })) {
        return soft_failure("Varnholt Zorla analytics did not become ready. Logs: " + layout.analytics_log.string() + "\n");
    }
    return command_output_from_text("Varnholt Zorla analytics started at " + service_address(host, port) + "\n");
}

Result<CommandOutput> start_web_server(const state::StateLayout& layout, std::string_view host, std::uint16_t port,
                                       const std::optional<fs::path>& server_script, install::DevMode dev) {
    // An error from the bridge probe ends the call before anything is checked or started.
    if (auto bridge = probe_bridge_health(layout, host, port); !bridge) return std::move(bridge).error();
    if (install::probe_web_server_health(host, port)) {
        if (web_server_is_ours(layout, host, port)) {
            return command_output_from_text("Varnholt Zorla web server is already running at " + service_address(host, port) +
                                            "\n");
        }
        return Error::message(
            "Another Zorla data folder owns this web address. Choose another port or close that instance; it was left "
            "running.");
    }
    // The current folder and its ancestors are searched only for a
    // development server: elsewhere a cloned repository could supply code.
    std::optional<fs::path> current_folder;
    if (dev == install::DevMode::yes) {
        std::error_code error;
        fs::path current = fs::current_path(error);
        if (!error) current_folder = std::move(current);
    }
    Result<fs::path> script =
        install::locate_server_script(layout, server_script, install::running_program_folder(), current_folder);
    if (!script) return std::move(script).error();
    // A non-development server serves the built app, so a missing build index is a soft failure
    // reported before any process is spawned.
    if (dev == install::DevMode::no) {
        const fs::path build = install::web_build_index(*script);
        std::error_code error;
        if (!fs::exists(build, error)) {
            return soft_failure("Varnholt Zorla web build was not found at " + build.string() +
                                ". Build the app once, or run `zorla serve --dev`.\n");
        }
    }
    if (auto started = install::spawn_web_server(layout, host, *script, port, dev); !started) {
        return std::move(started).error();
    }
    if (!wait_for_web_server(ready_timeout(), host, port)) {
        return soft_failure("Varnholt Zorla web server did not become ready. Logs: " + layout.web_server_log.string() +
                            "\n");
    }
    return command_output_from_text("Varnholt Zorla web server started at " + service_address(host, port) + "\n");
}

bool wait_for_web_server(std::chrono::milliseconds window, std::string_view host, std::uint16_t port) {
    return util::wait_until(window, k_ready_poll, [&] { return install::probe_web_server_health(host, port); });
}

Result<CommandOutput> run_service_start(const state::StateLayout& layout, const state::ZorlaConfig& settings,
                                        std::uint16_t analytics_port, OpenUi open_ui, StartTray start_tray) {
    // The web port comes from `openUrl`, and the daemon's settings are derived from it so the
    // daemon does not take the same port; the web bridge still uses the original `settings.host`.
    const std::uint16_t web_port = web_port_from_open_url(settings);
    const state::ZorlaConfig daemon_settings = settings_with_distinct_daemon_port(settings, web_port);
    CommandOutput gathered;

    Result<CommandOutput> daemon = ensure_daemon_running(layout, daemon_settings);
    if (!daemon) return std::move(daemon).error();
    append_step_output(gathered, *daemon);

    // Analytics runs on the host from the daemon settings, with the planned `analytics_port`.
    Result<CommandOutput> analytics = start_analytics(layout, daemon_settings.host, analytics_port);
    if (!analytics) return std::move(analytics).error();
    append_step_output(gathered, *analytics);

    // Only a loopback `openUrl` gets a local web bridge; any other address starts no bridge.
    if (util::is_loopback_url(settings.open_url)) {
        Result<CommandOutput> web = start_web_server(layout, settings.host, web_port, std::nullopt, install::DevMode::no);
        if (!web) return std::move(web).error();
        append_step_output(gathered, *web);
    }

    if (start_tray == StartTray::yes) {
        Result<std::optional<std::string>> tray = spawn_tray(layout, settings, settings.open_url);
        // A tray failure is reported and sets status 1 but does not end the routine, so the
        // browser step still runs; a tray result without text adds nothing.
        if (!tray) {
            gathered.stdout_text += "Varnholt Zorla tray did not start: " + error_chain(tray.error()) + "\n";
            gathered.exit_code = 1;
        } else if (tray->has_value()) {
            gathered.stdout_text += **tray;
        }
    }

    if (open_ui == OpenUi::yes) {
        if (!has_graphical_display()) {
            // No browser can show a page here; the address is the way in.
            gathered.stdout_text +=
                "Varnholt Zorla web UI: " + settings.open_url + " (no display: open it in a browser)\n";
        } else if (auto opened = open_url_in_browser(settings.open_url); opened) {
            gathered.stdout_text += "Opened " + settings.open_url + "\n";
        } else {
            gathered.stdout_text += "Could not open " + settings.open_url + ": " + error_chain(opened.error()) + "\n";
            gathered.exit_code = 1;
        }
    }
    // Returned even with status 1: only an Error from the daemon, analytics or web step ends the
    // routine early.
    return gathered;
}

Result<CommandOutput> start_daemon(const state::StateLayout& layout, const state::ZorlaConfig& settings, OpenUi open_ui,
                                   StartTray allow_tray) {
    // Port planning can fail on a conflict, which ends the call before any service is started; the
    // planned settings and analytics port replace the given ones.
    Result<PortPlan> plan = check_service_port_conflicts(layout, settings);
    if (!plan) return std::move(plan).error();
    return run_service_start(layout, plan->settings, plan->analytics_port, open_ui, allow_tray);
}

}  // namespace zorla::cli
