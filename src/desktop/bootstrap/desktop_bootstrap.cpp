/*
 * Starts the local services for the desktop shell in a retry loop. `bootstrap_desktop_services`
 * loads the configuration once and runs `run_attempt` each round. An attempt gives back either the
 * UI address or a `StartupBlock` holding a title and a message. On an address, `finish_start`
 * records the controller and the ready event. On a block, the event and a log export are written
 * first, then the user answers through `BootstrapHost`, which can open the state folder before
 * being asked again. `ProcessBootstrapHost` passes the dialog to its command and the stages to its
 * optional observer.
 */
#include "desktop/bootstrap/desktop_bootstrap.hpp"

#include <unistd.h>

#include <variant>

#include "desktop/bootstrap/launcher_records.hpp"
#include "cli/launch.hpp"
#include "cli/service_probes.hpp"
#include "cli/start_lock.hpp"
#include "cli/start_sequence.hpp"
#include "platform/standard_error.hpp"
#include "state/records.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace zorla::desktop::bootstrap {

namespace {

/// What one attempt came to: the UI address, or what to show.
using AttemptOutcome = std::variant<std::string, StartupBlock>;

// The message is the error's text, a blank line, then the "Logs: <state directory>" line.
StartupBlock error_block(std::string_view title, const Error& error, const state::StateLayout& layout) {
    return {std::string(title), error.to_string() + "\n\n" + logs_location(layout)};
}

// Each step that fails returns at once with its own title, so later steps never run. A failure to
// take the lock shares the ports title with a failure in port planning.
AttemptOutcome run_attempt(const state::StateLayout& layout, const state::ZorlaConfig& loaded) {
    // Held until the attempt's outcome is known, never while a dialog waits
    // for the user: a `zorla start` meanwhile waits and then finds these
    // services running.
    Result<cli::StartLock> lock = cli::take_start_lock(layout);
    if (!lock) return error_block(k_title_ports, lock.error(), layout);
    Result<cli::PortPlan> plan = cli::check_service_port_conflicts(layout, loaded);
    if (!plan) return error_block(k_title_ports, plan.error(), layout);
    // Every step after this uses the planned settings, not `loaded`, so a port moved by the plan
    // is the one that gets started and probed.
    const state::ZorlaConfig& planned = plan->settings;

    const cli::DoctorReport report = cli::build_doctor_report(layout, planned);
    if (!report.ok) return StartupBlock{std::string(k_title_checks), failed_checks_message(report, layout)};

    Result<cli::CommandOutput> started =
        cli::run_service_start(layout, planned, plan->analytics_port, cli::OpenUi::no, cli::StartTray::no);
    if (!started) return error_block(k_title_start, started.error(), layout);
    const std::string start_output = started->stdout_text + started->stderr_text;

    // The UI port is taken from `open_url`. A UI address that is not loopback is handed back
    // without waiting for it to answer.
    if (util::is_loopback_url(planned.open_url)) {
        const std::uint16_t ui_port = cli::web_port_from_open_url(planned);
        if (!cli::wait_for_web_server(cli::ready_timeout(), planned.host, ui_port)) {
            return StartupBlock{std::string(k_title_not_ready),
                                web_ui_silent_message(start_output, planned.host, ui_port, cli::ready_timeout(), layout)};
        }
    }
    // The attempt still succeeds after a nonzero exit, because the UI answered or was not awaited.
    // The start's output is exported under the late-services title.
    if (started->exit_code != 0) init_launcher_log_export(layout, k_title_late_services, start_output);
    return planned.open_url;
}

// For example, attempt 2 with name "url" gives {"attempt": 2, "url": <address>}.
json::Value attempt_metadata(std::uint32_t attempt, std::string_view name, std::string_view text) {
    json::Value metadata = json::Value::object();
    metadata["attempt"] = attempt;
    metadata[std::string(name)] = std::string(text);
    return metadata;
}

/// Records the shell as controller (only when it names itself) and the
/// ready event.
void finish_start(const state::StateLayout& layout, const state::ZorlaConfig& loaded, std::uint32_t attempt,
                  const std::string& address) {
    // A failed controller write only goes to standard error; the start still counts as done.
    if (cli::desktop_shell_is_controller()) {
        if (auto written = cli::write_tray_record(layout, controller_record(layout, loaded, address)); !written) {
            platform::write_error_line("could not record the desktop shell as controller: " +
                                       written.error().to_string());
        }
    }
    record_desktop_event(layout, loaded, k_desktop_ready_event, attempt_metadata(attempt, "url", address));
}

}  // namespace

StartupDialogChoice ProcessBootstrapHost::show_startup_error_dialog(const StartupBlock& block) {
    return bootstrap::show_startup_error_dialog(block, m_dialog);
}

void ProcessBootstrapHost::startup_stage(StartupStage stage) {
    if (m_on_stage) m_on_stage(stage);
}

void ProcessBootstrapHost::open_state_folder(const std::filesystem::path& folder) {
    // The dialog comes back either way; the user can still retry or quit.
    if (auto opened = cli::open_folder_in_file_manager(folder); !opened) {
        platform::write_error_line("could not open " + folder.string() + ": " + opened.error().to_string());
    }
}

std::string logs_location(const state::StateLayout& layout) { return "Logs: " + layout.root.string(); }

std::string failed_checks_message(const cli::DoctorReport& report, const state::StateLayout& layout) {
    std::string lines;
    for (const cli::DoctorCheck& check : report.checks) {
        // Only checks whose status is exactly "fail" are listed. With none, the message starts
        // with the blank line before the doctor hint.
        if (check.status != "fail") continue;
        if (!lines.empty()) lines += '\n';
        lines += "\u2022 " + check.label + ": " + check.detail;
        if (!check.hint.empty()) lines += "\n   " + check.hint;
    }
    return lines + "\n\nRun `zorla doctor` for the full report.\n" + logs_location(layout);
}

std::string web_ui_silent_message(std::string_view start_output, std::string_view host, std::uint16_t ui_port,
                                  std::chrono::milliseconds window, const state::StateLayout& layout) {
    std::string message(util::trim(start_output));
    if (!message.empty()) message += "\n\n";
    message += "The web app at http://" + std::string(host) + ":" + std::to_string(ui_port) + " did not answer within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(window).count()) + " seconds.\n\n" +
               logs_location(layout) + "\nweb-server.log, server.log, and analytics.log contain the details.";
    return message;
}

cli::TrayRecord controller_record(const state::StateLayout& layout, const state::ZorlaConfig& loaded,
                                  std::string open_url) {
    cli::TrayRecord record;
    record.pid = static_cast<std::uint32_t>(::getpid());
    auto daemon = state::read_daemon_record(layout);
    if (daemon.ok() && daemon->has_value()) {
        record.host = (*daemon)->host;
        record.daemon_port = (*daemon)->port;
    } else {
        const state::ZorlaConfig distinct =
            cli::settings_with_distinct_daemon_port(loaded, cli::web_port_from_open_url(loaded));
        record.host = loaded.host;
        record.daemon_port = distinct.port;
    }
    record.open_url = std::move(open_url);
    record.started_at = state::now_unix_ms_text();
    return record;
}

Result<std::optional<std::string>> bootstrap_desktop_services(const state::StateLayout& layout,
                                                              const records::PartialZorlaConfig& overrides,
                                                              BootstrapHost& host) {
    Result<state::ZorlaConfig> loaded = state::load_effective_config(layout, overrides);
    if (!loaded) return std::move(loaded).error();

    // `counter` starts at 0 and `attempt` at 1, so the `starting` stage is reported only for
    // attempts after a Retry.
    for (std::uint32_t counter = 0;; ++counter) {
        const std::uint32_t attempt = counter + 1;
        if (counter > 0) host.startup_stage(StartupStage::starting);
        AttemptOutcome outcome = run_attempt(layout, *loaded);
        if (auto* address = std::get_if<std::string>(&outcome)) {
            finish_start(layout, *loaded, attempt, *address);
            return std::optional<std::string>(std::move(*address));
        }
        const StartupBlock& block = std::get<StartupBlock>(outcome);
        // The blocked event and the log export are written before the dialog, so they exist even
        // if the user quits.
        record_desktop_event(layout, *loaded, k_desktop_blocked_event, attempt_metadata(attempt, "title", block.title));
        init_launcher_log_export(layout, block.title, block.message);

        host.startup_stage(StartupStage::blocked);
        StartupDialogChoice choice = host.show_startup_error_dialog(block);
        if (choice == StartupDialogChoice::open_log_folder) {
            // The folder opens once per failed attempt; the second answer
            // is Retry or the end.
            host.open_state_folder(layout.root);
            // A second "open log folder" answer here is not Retry, so it ends the start.
            choice = host.show_startup_error_dialog(block);
        }
        // A Retry on attempt 5 also ends with none because 5 >= `k_start_attempts`; any answer
        // other than Retry ends at once.
        if (choice != StartupDialogChoice::retry || attempt >= k_start_attempts) return std::optional<std::string>();
    }
}

}  // namespace zorla::desktop::bootstrap
