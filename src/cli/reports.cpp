/*
 * Answers the read-only commands. It asks the local services over loopback and keeps only answers
 * that tie them to this state root, falling back to on-disk records or to a snapshot computed
 * locally. status_report and queue_listing resolve the ownership context first and send its
 * generation with their requests. They check the context again at the end, so a selection that
 * changed midway gives an error instead of mixed data. Each report is built as a JSON value and
 * printed pretty; the configuration view has its secrets cleared before it is written.
 */
#include "cli/reports.hpp"

#include "analytics/aggregate.hpp"
#include "api/loopback_client.hpp"
#include "cli/analytics_snapshot.hpp"
#include "cli/launch.hpp"
#include "cli/service_probes.hpp"
#include "cli/status_replies.hpp"
#include "json/record.hpp"
#include "platform/process.hpp"
#include "state/ownership.hpp"
#include "state/queue_records.hpp"
#include "state/records.hpp"
#include "util/url.hpp"

namespace zorla::cli {

namespace {

// Returned when the ownership context changed between resolving it and finishing, so the caller
// reruns instead of printing data from two selections.
constexpr std::string_view k_selection_changed = "The selected Zorla changed. Run the command again.";

// A transport failure passes through unchanged. A parse failure gains the context "parse /metrics
// response", which analytics_status may show as the reason.
Result<analytics::AnalyticsSnapshot> get_analytics_metrics(std::string_view host, std::uint16_t port,
                                                          std::optional<std::string_view> context) {
    Result<std::string> body = loopback_body(host, port, "GET", "/metrics", context);
    if (!body) return std::move(body).error();
    return parse_analytics_snapshot_json(*body).context("parse /metrics response");
}

// Turns serialized text back into a generic value so typed records can sit in the report tree.
// Unreadable text becomes null, which the report reads as absent; for the daemon that means
// running false.
json::Value compact_to_value(const std::string& compact) {
    Result<json::Value> value = json::read_document<json::Value>(compact);
    return value ? std::move(value).value() : json::Value();
}

}  // namespace

// Gives none when there is no context or the actor's email is empty, so the view prints null
// rather than an empty string.
std::optional<std::string> context_account_email(const std::optional<state::OwnershipContext>& context) {
    if (!context || context->actor.email.empty()) return std::nullopt;
    return context->actor.email;
}

// A failure to resolve ownership is dropped and the snapshot is collected without a context.
analytics::AnalyticsSnapshot collect_fallback_snapshot(const state::StateLayout& layout, std::string_view source) {
    auto context = state::resolve_ownership_context(layout);
    std::optional<state::OwnershipContext> resolved;
    if (context.ok()) resolved = std::move(context).value();
    return analytics::collect_analytics_snapshot(layout, resolved, source);
}

// A service counts as running only when its answer ties it to this state root, and unreachable
// services just show as not running. Only an ownership failure, a tray read failure or a changed
// selection ends the report with an error.
Result<CommandOutput> status_report(const state::StateLayout& layout, const state::ZorlaConfig& settings) {
    auto resolved = state::resolve_ownership_context(layout);
    if (!resolved) return std::move(resolved).error();
    const std::optional<state::OwnershipContext>& context = *resolved;
    // With no context, requests go out without a generation and the daemon is not asked at all.
    const std::optional<std::string_view> generation =
        context ? std::optional<std::string_view>(context->generation) : std::nullopt;

    const std::uint16_t web_port = service_web_port(layout, settings);
    // The daemon address is the recorded daemon's when a record exists; otherwise it is the
    // configured one with the web-port collision moved.
    const state::ZorlaConfig daemon = daemon_address_settings(layout, settings);

    json::Value daemon_status;
    if (context) {
        // A failed request, a bad parse or another root's daemon all leave daemon_status null.
        if (Result<std::string> body = loopback_body(daemon.host, daemon.port, "GET", "/status", generation)) {
            // Only this state directory's daemon counts as running here.
            Result<records::StatusResponse> status = parse_status_response_json(*body);
            if (status && is_this_daemon(*status, layout)) {
                std::string compact;
                records::serialize_status_response(*status, compact);
                daemon_status = compact_to_value(compact);
            }
        }
    }

    // Without a record the analytics service is looked for on its default
    // port, where another state directory's may answer: it is not ours.
    const std::uint16_t analytics_port = recorded_analytics_port(layout, settings.host);
    // The running flag comes from the health probe, while the snapshot is kept only when its own
    // state_dir matches. The two can disagree, for example running true with a null snapshot when
    // /metrics fails.
    const bool analytics_running = verify_analytics_service(layout, daemon.host, analytics_port);
    json::Value snapshot;
    if (auto metrics = get_analytics_metrics(daemon.host, analytics_port, generation);
        metrics && state::paths_equal(metrics->state_dir, layout.root)) {
        snapshot = compact_to_value(json::to_compact(*metrics));
    }

    json::Value web = json::Value::object();
    web["url"] = nullptr;
    web["running"] = false;
    web["runtime"] = nullptr;
    // The bridge is queried only for a loopback openUrl; otherwise url and runtime stay null and
    // running stays false.
    if (util::is_loopback_url(settings.open_url)) {
        web["url"] = service_address(settings.host, web_port);
        Result<std::string> body = loopback_body(settings.host, web_port, "GET", "/api/runtime", generation);
        // The request error is carried into runtime so that a single check covers both kinds of
        // failure.
        Result<json::Value> runtime = body ? json::read_document<json::Value>(*body) : Result<json::Value>(body.error());
        if (runtime && runtime_logs_inside_state(*runtime, layout)) {
            web["running"] = true;
            web["runtime"] = std::move(runtime).value();
        }
    }

    // A read failure aborts the report, but a missing record prints tray as null. Running is
    // judged by the pid on this machine, not by asking the tray.
    auto tray = read_tray_record(layout);
    if (!tray) return std::move(tray).error();
    json::Value tray_value;
    if (tray->has_value()) {
        const TrayRecord& record = **tray;
        tray_value = json::Value::object();
        tray_value["pid"] = record.pid;
        tray_value["host"] = record.host;
        tray_value["daemonPort"] = record.daemon_port;
        tray_value["openUrl"] = record.open_url;
        tray_value["running"] = platform::process_is_running(record.pid);
        tray_value["startedAt"] = record.started_at;
    }

    // Checked after every request so that a selection switched during them is noticed.
    if (context && !state::ownership_context_unchanged(layout, *context)) {
        return Error::message(std::string(k_selection_changed));
    }

    json::Value report = json::Value::object();
    report["success"] = true;
    // Port 0 leaves the web port to the start: the address in use is the
    // running bridge's.
    report["openUrl"] = web_port_from_open_url(settings) == 0 && web_port != 0
                            ? util::url_with_port(settings.open_url, web_port)
                            : settings.open_url;
    report["web"] = std::move(web);
    report["daemon"] = json::Value::object();
    report["daemon"]["url"] = state::config_local_url(daemon);
    // Derived from daemon_status, so a daemon of another state root that answers still shows
    // false.
    report["daemon"]["running"] = !daemon_status.is_null();
    report["daemon"]["status"] = std::move(daemon_status);
    report["analytics"] = json::Value::object();
    report["analytics"]["url"] = service_address(daemon.host, analytics_port);
    report["analytics"]["running"] = analytics_running;
    report["analytics"]["snapshot"] = std::move(snapshot);
    report["tray"] = std::move(tray_value);
    return value_to_pretty_json(report);
}

// Without a context the listing succeeds with no items. With one, records come from the context's
// own layout, and the check that follows rejects a list read during a switch.
Result<CommandOutput> queue_listing(const state::StateLayout& layout) {
    auto resolved = state::resolve_ownership_context(layout);
    if (!resolved) return std::move(resolved).error();
    records::ItemsResponse listing;
    listing.success = true;
    if (resolved->has_value()) {
        const state::OwnershipContext& context = **resolved;
        auto items = state::read_queue_records(context.layout);
        if (!items) return std::move(items).error();
        listing.items = std::move(items).value();
        if (!state::ownership_context_unchanged(layout, context)) return Error::message(std::string(k_selection_changed));
    }
    return command_output_from_text(serialize_items_response(listing));
}

CommandOutput config_view(const state::StateLayout& layout, const state::ZorlaConfig& settings) {
    state::ConfigView view = state::build_config_view(settings);
    // Both secrets are cleared after the view is built and before it is written, so they print as
    // null.
    view.api_auth_token.reset();
    view.company_secret.reset();
    auto resolved = state::resolve_ownership_context(layout);
    // An ownership failure prints accountEmail as null instead of failing the command.
    view.account_email = resolved.ok() ? context_account_email(*resolved) : std::nullopt;
    // Every setting is printed, an absent one as null, in the settings' order.
    std::string pretty;
    json::write_document(pretty, view, json::Style::pretty, json::Fields::every);
    return pretty_record_output(std::move(pretty));
}

CommandOutput analytics_status(const state::StateLayout& layout, const state::ZorlaConfig& settings,
                               std::uint16_t port) {
    Result<analytics::AnalyticsSnapshot> metrics = get_analytics_metrics(settings.host, port, std::nullopt);
    // A service answering for another root becomes an error, so its numbers are never printed and
    // the fallback runs.
    if (metrics && !state::paths_equal(metrics->state_dir, layout.root)) {
        metrics = Error::message("the analytics service there serves another state directory, " +
                                 without_control_characters(metrics->state_dir));
    }
    if (metrics) return pretty_record_output(json::to_pretty(*metrics));
    const analytics::AnalyticsSnapshot fallback = collect_fallback_snapshot(layout, analytics::k_fallback_source);
    CommandOutput output = pretty_record_output(json::to_pretty(fallback));
    const Error& error = metrics.error();
    // The reason is the last of the error's contexts when there are any, for example "parse
    // /metrics response" for a malformed body; otherwise it is the bare cause.
    const std::string outermost = error.contexts().empty() ? error.cause_text() : error.contexts().back();
    output.stderr_text = "Varnholt Zorla analytics is not responding at " + service_address(settings.host, port) + ": " +
                         outermost + "\n";
    // The fallback snapshot still goes to the output, and status 1 marks it as not the service's.
    output.exit_code = 1;
    return output;
}

Result<CommandOutput> serve_status(const state::StateLayout& layout, const state::ZorlaConfig& settings,
                                   std::uint16_t web_port) {
    // A runtime answer is printed without any ownership check; web-server.json is read only when
    // no answer comes.
    if (Result<json::Value> runtime = request_web_runtime(settings.host, web_port)) return value_to_pretty_json(*runtime);
    auto record = state::read_web_server_record(layout);
    if (!record) return std::move(record).error();
    // A missing record, or one for another host or port, reads as not running. A matching record
    // means a server once started there and no longer answers, so its pid is shown. Both cases end
    // with status 1.
    if (!record->has_value() || (*record)->port != web_port || (*record)->host != settings.host) {
        return CommandOutput{{}, "Varnholt Zorla web server is not running at " + service_address(settings.host, web_port) + "\n",
                             1};
    }
    return CommandOutput{{},
                         "Varnholt Zorla web server is not responding at " + service_address(settings.host, web_port) +
                             ". Last server pid: " + std::to_string((*record)->pid) + "\n",
                         1};
}

}  // namespace zorla::cli
