/*
 * Runs one tray action from start to finish. run_desktop_service_action loads the effective
 * configuration, find_service_target locates the daemon that answers for the current ownership
 * context, and report_action posts a "tray.<action>" event to it. The switch then opens a web UI
 * address through the hooks, posts to the daemon, signs in or out through the session store, or
 * dispatches a CLI command. Every path returns either the text for the user or the first error it
 * meets; only the telemetry report swallows its failure.
 */
#include "desktop/bootstrap/service_actions.hpp"

#include "api/loopback_client.hpp"
#include "desktop/bootstrap/ownership_and_usage.hpp"
#include "desktop/bootstrap/ui_addresses.hpp"
#include "desktop/bootstrap/update_check.hpp"
#include "cli/dispatch.hpp"
#include "cli/launch.hpp"
#include "cli/service_probes.hpp"
#include "cli/browser_login.hpp"
#include "records/events.hpp"
#include "state/records.hpp"

namespace zorla::desktop::bootstrap {

namespace {

std::optional<state::OwnershipContext> current_context(const state::StateLayout& layout) {
    auto context = state::resolve_ownership_context(layout);
    // A failed resolve and a resolved but empty context both count as no context, so no status
    // lookup follows.
    if (!context.ok() || !context->has_value()) return std::nullopt;
    return std::move(**context);
}

/// The daemon's status at `at` when it answers for `context`.
std::optional<cli::StatusResponse> status_for_context(const state::StateLayout& layout, const state::ZorlaConfig& at,
                                                      const state::OwnershipContext& context) {
    auto status = cli::get_daemon_status(at, context.generation);
    // A status is taken only when it carries an ownership block equal to the context and the
    // context on disk has not changed meanwhile. A daemon of another generation, owner or dataset
    // is treated as absent.
    if (!status || !status->ownership || !same_ownership_key(*status->ownership, context) ||
        !state::ownership_context_unchanged(layout, context)) {
        return std::nullopt;
    }
    return std::move(status).value();
}

/// One request to the daemon; the body of a 2xx answer.
Result<std::string> daemon_request(const state::ZorlaConfig& daemon, std::string_view path,
                                   std::optional<std::string_view> body = std::nullopt,
                                   std::optional<std::string_view> context = std::nullopt) {
    api::LoopbackRequest request;
    request.host = daemon.host;
    request.port = daemon.port;
    // Every daemon request here is a POST, with the optional body and context passed through
    // unchanged.
    request.method = "POST";
    request.path = path;
    request.body = body;
    request.context = context;
    return api::send_loopback_request_for_body(request);
}

/// Tells the daemon which action runs; nothing of it is looked at.
void report_action(const ServiceTarget& target, DesktopServiceAction action) {
    // Without a matching status and context there is no device id or generation to report with, so
    // nothing is sent.
    if (!target.status || !target.context) return;
    const records::TelemetryEvent event =
        records::make_event(records::k_tray_recorder, "tray." + std::string(desktop_service_action_name(action)),
                            std::nullopt, target.status->device_id);
    std::string body;
    records::serialize_telemetry_event(event, body);
    // The context's generation goes along with the request, and a failed send does not stop the
    // action.
    if (auto sent = daemon_request(target.config, "/telemetry", body, target.context->generation); !sent) {
        // The report is a record of use only.
    }
}

/// A daemon's answer body, or the fallback sentence with the error.
std::string answer_or_saved(const Result<std::string>& answer, std::string_view saved) {
    if (answer) return *answer;
    // An answer that failed with error E gives "<saved sentence> (E)", so the user still learns
    // that the session was saved.
    return std::string(saved) + " (" + answer.error().to_string() + ")";
}

Result<std::string> open_address(const ServiceActionHooks& hooks, const std::string& address) {
    if (auto opened = hooks.open_url(address); !opened) return std::move(opened).error();
    return "Opened " + address + "\n";
}

Result<std::string> run_command(const state::StateLayout& layout, const records::PartialZorlaConfig& overrides,
                                cli::CommandKind kind, cli::StartTray start_tray) {
    // The CLI command runs with the action's overrides; its standard output and standard error
    // texts are joined in that order, and only a dispatch error fails the action.
    Result<cli::CommandOutput> output = cli::dispatch_cli_command(layout, build_cli_invocation(kind, overrides), start_tray);
    if (!output) return std::move(output).error();
    return output->stdout_text + output->stderr_text;
}

Result<std::string> sign_in(const state::StateLayout& layout, const records::PartialZorlaConfig& overrides,
                            const ServiceActionHooks& hooks) {
    // The configuration is loaded again from the overrides rather than taken from the target, so
    // the sign-in flow sees the configured address and not the daemon-adjusted one.
    Result<state::ZorlaConfig> settings = state::load_effective_config(layout, overrides);
    if (!settings) return std::move(settings).error();
    Result<cli::BrowserSession> session = hooks.sign_in(*settings);
    if (!session) return std::move(session).error();
    // The session is kept through the daemon address derived from these settings; the returned
    // notice holds the daemon's own answer as a separate result.
    Result<cli::SessionNotice> kept =
        cli::keep_session(layout, *session, cli::daemon_address_settings(layout, *settings));
    if (!kept) return std::move(kept).error();
    const std::string message =
        answer_or_saved(*kept->answer, "saved login; local daemon state will refresh on restart");
    // The web UI is opened only after the session is kept, and a browser failure here still fails
    // the action.
    const std::string address = recorded_open_url(layout, settings->open_url);
    if (auto opened = hooks.open_url(address); !opened) return std::move(opened).error();
    return message + ". Opened " + address + "\n";
}

Result<std::string> sign_out(const state::StateLayout& layout, const ServiceTarget& target) {
    // Passing no session records the sign-out, told to the target's daemon address.
    Result<cli::SessionNotice> kept = cli::keep_session(layout, std::nullopt, target.config);
    if (!kept) return std::move(kept).error();
    return answer_or_saved(*kept->answer, "saved logout; local daemon state will refresh on restart") + "\n";
}

}  // namespace

ServiceActionHooks system_service_action_hooks() {
    return {
        [](std::string_view url) { return cli::open_url_in_browser(url); },
        [](const state::ZorlaConfig& settings) { return cli::run_browser_device_flow(settings, "zorla"); },
    };
}

ServiceTarget find_service_target(const state::StateLayout& layout, const state::ZorlaConfig& settings) {
    ServiceTarget target;
    // Starts from the configured address, with the daemon port kept distinct from the web port
    // read from open_url.
    target.config = cli::settings_with_distinct_daemon_port(settings, cli::web_port_from_open_url(settings));
    const std::optional<state::OwnershipContext> context = current_context(layout);
    if (context) target.status = status_for_context(layout, target.config, *context);
    // The address in daemon.json is tried only when the configured one gave no matching status and
    // a context exists. It replaces the configured address only when it answers for that context.
    if (!target.status) {
        auto record = state::read_daemon_record(layout);
        if (record.ok() && record->has_value() && context) {
            state::ZorlaConfig recorded = target.config;
            recorded.host = (*record)->host;
            recorded.port = (*record)->port;
            target.status = status_for_context(layout, recorded, *context);
            if (target.status) target.config = std::move(recorded);
        }
    }
    if (target.status) {
        // The context is resolved once more after the lookup and kept only if the status's
        // ownership block still matches it, so context is never set without status.
        std::optional<state::OwnershipContext> again = current_context(layout);
        if (again && target.status->ownership && same_ownership_key(*target.status->ownership, *again)) {
            target.context = std::move(again);
        }
    }
    return target;
}

cli::ZorlaCli build_cli_invocation(cli::CommandKind kind, const records::PartialZorlaConfig& overrides) {
    cli::ZorlaCli invocation;
    invocation.overrides = overrides;
    cli::ZorlaCommand command;
    command.kind = kind;
    invocation.command = command;
    return invocation;
}

Result<std::string> run_desktop_service_action(const state::StateLayout& layout,
                                               const records::PartialZorlaConfig& overrides,
                                               DesktopServiceAction action, const ServiceActionHooks& hooks) {
    Result<state::ZorlaConfig> settings = state::load_effective_config(layout, overrides);
    if (!settings) return std::move(settings).error();
    // The target is found even for actions that never call the daemon, since the report and the UI
    // address both come from it.
    const ServiceTarget target = find_service_target(layout, *settings);
    // The report goes out before the action's own work, so an action that then fails is still
    // reported.
    report_action(target, action);

    // The UI address is worked out anew on each use from the target's open_url.
    const auto ui_address = [&] { return recorded_open_url(layout, target.config.open_url); };
    const auto open_page = [&](std::string_view path) {
        return open_address(hooks, join_url_path(ui_address(), path));
    };
    // An overlay is the mission-control URL built with one key and value, joined onto the UI
    // address. For example, report_bug uses key "feedback" and value "bug".
    const auto open_overlay = [&](std::string_view key, std::string_view value) {
        return open_address(hooks, join_url_path(ui_address(), build_mission_control_url(layout, key, value)));
    };

    switch (action) {
        case DesktopServiceAction::open: return open_address(hooks, ui_address());
        case DesktopServiceAction::update: {
            // The update check goes to the daemon's address, and a successful snapshot is turned
            // into one summary line.
            Result<install::UpdateSnapshot> snapshot = request_update_check(target.config);
            if (!snapshot) return std::move(snapshot).error();
            return update_summary_line(*snapshot);
        }
        case DesktopServiceAction::login: return sign_in(layout, overrides, hooks);
        case DesktopServiceAction::logout: return sign_out(layout, target);
        case DesktopServiceAction::start: return run_command(layout, overrides, cli::CommandKind::start, cli::StartTray::no);
        // Stop passes StartTray::yes while start and restart pass no; quit reuses this same stop
        // command.
        case DesktopServiceAction::stop: return run_command(layout, overrides, cli::CommandKind::stop, cli::StartTray::yes);
        case DesktopServiceAction::restart:
            return run_command(layout, overrides, cli::CommandKind::restart, cli::StartTray::no);
        case DesktopServiceAction::queue: return open_page("mission-control");
        case DesktopServiceAction::launch_at_login: {
            // The toggle is a POST without a body, and the daemon's reply is shown as it comes,
            // followed by a line feed.
            Result<std::string> answer = daemon_request(target.config, "/launch-at-login/toggle");
            if (!answer) return std::move(answer).error();
            return *answer + "\n";
        }
        case DesktopServiceAction::report_bug: return open_overlay("feedback", "bug");
        case DesktopServiceAction::give_feedback: return open_overlay("feedback", "feedback");
        case DesktopServiceAction::settings: return open_page("settings");
        case DesktopServiceAction::about: return open_overlay("about", "zorla");
        case DesktopServiceAction::quit: {
            Result<std::string> stopped =
                run_command(layout, overrides, cli::CommandKind::stop, cli::StartTray::yes);
            if (!stopped) return std::move(stopped).error();
            // The quit sentence follows the stop command's output only when the stop succeeded.
            return *stopped + std::string(k_quit_sentence) + "\n";
        }
    }
    // Every enumerator returns inside the switch, so this line is reached only for a value outside
    // the enumeration.
    return Error::message("unknown service action");
}

}  // namespace zorla::desktop::bootstrap
