/*
 * Stops the web bridge, the analytics service and the daemon of one state directory, in that
 * order, each only after it proves to belong here. The bridge takes one of two paths. A verified
 * broker is asked to drain, using the token from the ownership control file, and is then watched
 * until its port refuses connections; any other bridge of ours gets a plain shutdown request. Each
 * stop waits a bounded time, polling every `k_stop_poll`, before removing the service's record. A
 * record is kept while its service may still run, and a failure to remove a stale record is only
 * reported.
 */
#include "cli/stop_sequence.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <asio.hpp>

#include "analytics/service_record.hpp"
#include "api/loopback_client.hpp"
#include "cli/bridge_control.hpp"
#include "cli/launch.hpp"
#include "cli/service_probes.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "platform/standard_error.hpp"
#include "state/ownership.hpp"
#include "state/records.hpp"
#include "util/url.hpp"
#include "util/wait_until.hpp"

namespace zorla::cli {

namespace {

/// A record whose service is gone is only a leftover that the next look
/// finds stale, so failing to remove it stops nothing; the failure is said
/// on standard error all the same.
void report_leftover_record(const Result<void>& removed) {
    if (!removed) {
        platform::write_error_line("Varnholt Zorla could not remove a stale record: " + removed.error().to_string());
    }
}

using namespace std::chrono_literals;

constexpr std::size_t k_control_limit = 4096;
/// How long each stop waits for its service to be gone, asking every
/// `k_stop_poll`.
constexpr std::chrono::milliseconds k_analytics_stop_wait = 3s;
constexpr std::chrono::milliseconds k_listener_stop_wait = 6s;
constexpr std::chrono::milliseconds k_runtime_stop_wait = 2500ms;
constexpr std::chrono::milliseconds k_stop_poll = 100ms;

std::string bracketed(std::string_view host) {
    return host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
}

bool is_lower_hex_token(std::string_view token) {
    // The control token must be exactly 64 lowercase hexadecimal characters; uppercase letters or
    // any other length are refused.
    if (token.size() != 64) return false;
    for (const char c : token) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_loopback_literal(std::string_view host) {
    // Only "localhost" and address literals are accepted; any other name is not resolved and
    // counts as not loopback.
    if (host == "localhost") return true;
    std::error_code error;
    const asio::ip::address address = asio::ip::make_address(std::string(host), error);
    return !error && address.is_loopback();
}

/// One TCP connection attempt limited to 300 ms: true only when the peer
/// refused it.
bool connection_refused(std::string_view host, std::uint16_t port) {
    asio::io_context context;
    std::error_code error;
    const asio::ip::address address = asio::ip::make_address(std::string(host), error);
    // A host that is not an address literal is resolved; a resolution failure or an empty result
    // counts as not refused.
    std::vector<asio::ip::tcp::endpoint> endpoints;
    if (!error) {
        endpoints.emplace_back(address, port);
    } else {
        asio::ip::tcp::resolver resolver(context);
        const auto resolved = resolver.resolve(std::string(host), std::to_string(port), error);
        if (error) return false;
        for (const auto& entry : resolved) endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) return false;
    asio::ip::tcp::socket socket(context);
    std::optional<std::error_code> outcome;
    // Only the first endpoint is tried; when nothing completes within 300 ms, or the attempt ends
    // any other way, the answer is false and the caller's wait goes on polling.
    socket.async_connect(endpoints.front(), [&](const std::error_code& code) { outcome = code; });
    context.run_for(300ms);
    if (!outcome) return false;
    return *outcome == asio::error::connection_refused;
}

std::optional<json::Value> bridge_health(std::string_view host, std::uint16_t port) {
    Result<json::Value> value = api::send_loopback_request(host, port, "GET", "/api/health");
    // A failed request or a non-object answer means no verified bridge, which leads to the unowned
    // path.
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(value).value();
}

bool verified_bridge(const json::Value& health, const state::StateLayout& layout) {
    // Verified means all three hold: ownership 1, the bridge's service name and this state
    // directory; a floating-point ownership value fails the check.
    const auto ownership = health.find("ownership");
    const auto service = health.find("service");
    return ownership != health.end() && (ownership->is_number_unsigned() || ownership->is_number_integer()) &&
           ownership->get<std::int64_t>() == 1 && service != health.end() && service->is_string() &&
           service->get_ref<const std::string&>() == "varnholt-zorla-bridge" && health_state_dir_matches(health, layout);
}

Result<BrokerControl> read_broker_control(const state::StateLayout& layout) {
    return state::read_bounded_record<BrokerControl>(state::ownership_control_file(layout), k_control_limit);
}

bool same_web_record(const records::WebServerRecord& a, const records::WebServerRecord& b) {
    // Every field is compared, so a restart with the same pid but a new start time counts as a
    // different record.
    return a.pid == b.pid && a.host == b.host && a.port == b.port && a.server_path == b.server_path &&
           a.started_at == b.started_at;
}

Result<CommandOutput> owned_shutdown(const state::StateLayout& layout, std::string_view host, std::uint16_t port,
                                     const json::Value& health) {
    if (!is_loopback_literal(host)) return Error::message("Owned Zorla shutdown requires a loopback address");
    Result<BrokerControl> control = read_broker_control(layout);
    if (!control) return std::move(control).error();
    const auto broker_id = health.find("brokerId");
    // The running broker must be the one the control file names, and the token must have the
    // expected form, before any request is sent.
    if (control->version != 1 || broker_id == health.end() || !broker_id->is_string() ||
        broker_id->get_ref<const std::string&>() != control->broker_id || !is_lower_hex_token(control->token)) {
        return Error::message("Zorla's local service changed; no process was stopped");
    }
    const auto pid = health.find("pid");
    // The pid must fit an unsigned 32-bit value, from 1 to 4294967295, before the cast below.
    if (pid == health.end() || !(pid->is_number_unsigned() || pid->is_number_integer()) ||
        pid->get<std::int64_t>() < 1 || pid->get<std::int64_t>() > 4294967295LL) {
        return Error::message("Invalid Zorla broker identity");
    }
    const auto started_at = health.find("startedAt");
    if (started_at == health.end() || !started_at->is_string() || started_at->get_ref<const std::string&>().empty()) {
        return Error::message("Invalid Zorla broker start identity");
    }
    const auto broker_pid = static_cast<std::uint32_t>(pid->get<std::int64_t>());
    const std::string& broker_started = started_at->get_ref<const std::string&>();

    // The web record is read before the drain so it can be compared afterwards; only an unchanged
    // record is removed.
    auto before = state::read_web_server_record(layout);
    if (!before) return std::move(before).error();

    const OwnedShutdownRequest asked{control->broker_id, broker_pid, broker_started};
    const std::string url = "http://" + bracketed(host) + ":" + std::to_string(port) + "/api/shutdown";

    Result<platform::HttpClient> client = platform::HttpClient::create();
    if (!client) return std::move(client).error();
    const std::string body = json::to_compact(asked);
    platform::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.body = body;
    // The ownership token authorizes the drain; proxies from the environment are turned off so the
    // request goes straight to the loopback address.
    request.headers = {{"x-zorla-ownership-control", control->token},
                       {"connection", "close"},
                       {"content-type", "application/json"}};
    platform::HttpOptions options;
    options.connect_timeout = 3s;
    options.total_timeout = 60s;
    options.environment_proxies = false;
    Result<platform::HttpResponse> response = client->send(request, options);
    if (!response) return std::move(response).error();
    // An answer over the client's limits is judged by what arrived of it.
    if (response->failure && response->failure->kind() != ErrorKind::too_large) return std::move(*response->failure);
    if (response->status < 200 || response->status > 299) {
        return Error::message("Zorla did not authorize or finish its service drain; no process was force-stopped");
    }
    // A body that is not JSON fails with the reader's error; one that is
    // JSON proves the drain only with every member of the proof in place.
    Result<json::Value> answer = json::read_document<json::Value>(response->body);
    if (!answer) return std::move(answer).error();
    // The proof is read from the re-serialized value, and `proves` must accept it against the
    // broker id, pid and start time that were sent.
    Result<OwnedShutdownProof> proof = json::read_document<OwnedShutdownProof>(json::to_text(*answer));
    if (!proof || !proof->proves(asked)) {
        return Error::message("Zorla did not prove that this service finished draining");
    }

    // The drain counts as finished only when the port refuses connections within 6 s.
    const bool stopped =
        util::wait_until(k_listener_stop_wait, k_stop_poll, [&] { return connection_refused(host, port); });
    Result<BrokerControl> after_control = read_broker_control(layout);
    if (!after_control) return std::move(after_control).error();
    // An unchanged control version, broker id and token show that no other broker took over during
    // the wait; otherwise nothing is removed.
    if (!stopped || after_control->version != control->version || after_control->broker_id != control->broker_id ||
        after_control->token != control->token) {
        return Error::message("Zorla's listener did not stop, or another service replaced it; records were preserved");
    }
    auto after = state::read_web_server_record(layout);
    if (!after) return std::move(after).error();
    // The record is removed only when it names the stopped broker at this host and port and
    // matches the earlier read, so a record written by a newer server survives.
    if (before->has_value() && after->has_value() && (*after)->pid == broker_pid && (*after)->host == host &&
        (*after)->port == port && same_web_record(**before, **after)) {
        if (auto removed = remove_web_server_record(layout); !removed) return std::move(removed).error();
    }
    return command_output_from_text("Varnholt Zorla service drained and stopped at http://" + bracketed(host) + ":" +
                                    std::to_string(port) + "\n");
}

CommandOutput unowned_shutdown(const state::StateLayout& layout, std::string_view host, std::uint16_t port) {
    const std::string at = "http://" + std::string(host) + ":" + std::to_string(port);
    // Without the ownership check nothing is sent, and the result is still a success rather than a
    // failure.
    if (!web_server_is_ours(layout, host, port)) {
        return command_output_from_text("No verified Zorla bridge is running at this address; no process was stopped.\n");
    }
    Result<std::string> body = loopback_body(host, port, "POST", "/api/shutdown");
    if (body) {
        Result<WebShutdownResponse> answer = parse_web_shutdown_response_json(*body);
        if (answer) {
            // Gone means the runtime request fails within 2.5 s; an answer without `data` reports
            // zero stopped runs.
            const bool gone = util::wait_until(k_runtime_stop_wait, k_stop_poll,
                                               [&] { return !request_web_runtime(host, port).ok(); });
            if (gone) {
                report_leftover_record(remove_web_server_record(layout));
                const std::uint64_t runs = answer->data ? answer->data->stopped_runs : 0;
                return command_output_from_text("Varnholt Zorla web server stopped at " + at +
                                                "\nVarnholt Zorla managed web runs stopped: " + std::to_string(runs) + "\n");
            }
        }
    }
    // Reached when the request, its answer or the wait failed: a failed runtime request on either
    // of two tries counts as stopped and clears the record.
    if (!request_web_runtime(host, port).ok() || !request_web_runtime(host, port).ok()) {
        report_leftover_record(remove_web_server_record(layout));
        return command_output_from_text("Varnholt Zorla web server is already stopped\n");
    }
    // A bridge still answering after the attempt gives status 1, and its record is kept.
    return CommandOutput{{}, "Varnholt Zorla web server is still responding at " + at + " but no managed pid was found\n", 1};
}

}  // namespace

Result<CommandOutput> stop_web_server_verified(const state::StateLayout& layout, std::string_view host,
                                               std::uint16_t port) {
    const auto health = bridge_health(host, port);
    // Only a bridge whose health answer passes every ownership check is drained through the
    // broker; any other goes through the plain shutdown.
    if (health && verified_bridge(*health, layout)) return owned_shutdown(layout, host, port, *health);
    return unowned_shutdown(layout, host, port);
}

CommandOutput stop_analytics(const state::StateLayout& layout, std::string_view host, std::uint16_t port) {
    if (!verify_analytics_service(layout, host, port)) {
        return command_output_from_text(
            "No verified Zorla analytics service is running at this address; no process was stopped.\n");
    }
    // Success needs both an answer to the stop request and a failing health probe within 3 s; the
    // record is then removed by the pid it holds.
    if (loopback_body(host, port, "POST", "/stop").ok() &&
        util::wait_until(k_analytics_stop_wait, k_stop_poll, [&] { return !probe_analytics_health(host, port); })) {
        auto record = state::read_analytics_record(layout);
        if (record.ok() && record->has_value()) {
            report_leftover_record(analytics::remove_analytics_record(layout, (*record)->pid));
        }
        return command_output_from_text("Varnholt Zorla analytics stopped\n");
    }
    // Asked but not proven gone: say so, and keep the record of a service
    // that still runs.
    auto record = state::read_analytics_record(layout);
    // A record is removed only when it names this host and port and its pid is no longer running;
    // a live pid keeps it.
    if (record.ok() && record->has_value() && (*record)->host == host && (*record)->port == port &&
        !platform::process_is_running((*record)->pid)) {
        report_leftover_record(analytics::remove_analytics_record(layout, (*record)->pid));
        return command_output_from_text("Varnholt Zorla analytics is already stopped\n");
    }
    if (probe_analytics_health(host, port)) {
        return CommandOutput{{}, "Varnholt Zorla analytics is still running at http://" + std::string(host) + ":" +
                                     std::to_string(port) + "\n", 1};
    }
    // With no record to clear and no health answer, the service is treated as already stopped, and
    // any record stays in place.
    return command_output_from_text("Varnholt Zorla analytics is already stopped\n");
}

Result<CommandOutput> stop_daemon(const state::StateLayout& layout, const state::ZorlaConfig& settings) {
    std::uint16_t web_port = web_port_from_open_url(settings);
    // A web record on the configured host overrides the port taken from `openUrl`, so a bridge
    // started on another port is still found.
    if (auto record = state::read_web_server_record(layout);
        record.ok() && record->has_value() && (*record)->host == settings.host) {
        web_port = (*record)->port;
    }
    // The daemon's address is derived the same way as at start, then
    // `settings_with_recorded_daemon` applies what this state directory recorded.
    state::ZorlaConfig daemon = settings_with_recorded_daemon(layout, settings_with_distinct_daemon_port(settings, web_port));

    CommandOutput gathered;
    if (util::is_loopback_url(settings.open_url)) {
        Result<CommandOutput> web = stop_web_server_verified(layout, settings.host, web_port);
        if (!web) return std::move(web).error();
        append_step_output(gathered, *web);
    }
    // Analytics is stopped at the recorded analytics port for the configured host, and its output
    // is gathered whatever it says.
    append_step_output(gathered, stop_analytics(layout, daemon.host, recorded_analytics_port(layout, settings.host)));

    // Web and analytics are stopped even when no daemon of ours answers; only the daemon step is
    // skipped.
    if (!probe_daemon_status(layout, daemon, daemon.port)) {
        gathered.stdout_text += "No verified Zorla daemon is running at this address; no process was stopped.\n";
        return gathered;
    }
    Result<std::string> body = loopback_body(daemon.host, daemon.port, "POST", "/stop");
    if (body) {
        // A parsed lifecycle answer's message is printed and ends the call, without waiting for
        // the process to exit.
        if (Result<records::LifecycleResponse> answer = parse_lifecycle_response_json(*body)) {
            gathered.stdout_text += answer->message + "\n";
            return gathered;
        }
    }
    auto record = state::read_daemon_record(layout);
    const bool recorded_here = record.ok() && record->has_value() && (*record)->host == daemon.host &&
                               (*record)->port == daemon.port;
    // A recorded pid at this address that is still running means the stop did not take: status 1,
    // and the record is kept.
    if (recorded_here && platform::process_is_running((*record)->pid)) {
        gathered.stdout_text += "Varnholt Zorla daemon is still running at " + config_local_url(daemon) + "\n";
        gathered.exit_code = 1;
        return gathered;
    }
    if (recorded_here) {
        report_leftover_record(state::remove_daemon_record(layout));
    }
    gathered.stdout_text += "Varnholt Zorla daemon is already stopped\n";
    return gathered;
}

}  // namespace zorla::cli
