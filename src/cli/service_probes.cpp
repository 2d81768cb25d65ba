/*
 * Reads the state records and asks the loopback endpoints of the daemon, the analytics service and
 * the web bridge whether each belongs to this state root. Identity rests on comparing the state
 * directory a service reports with the layout root; a reply that cannot be read counts as not
 * ours. Before a start, check_service_port_conflicts settles the web port first, then the daemon
 * port excluding it, then the analytics port excluding both. It places each one through
 * find_free_service_ports, which keeps a wanted port whose service answers, else trial-listens on
 * it, else falls back to ports the system picks.
 */
#include "cli/service_probes.hpp"
#include "json/record.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "api/loopback_client.hpp"
#include "cli/client_json.hpp"
#include "cli/launch.hpp"
#include "install/web_server.hpp"
#include "platform/listener.hpp"
#include "platform/process.hpp"
#include "state/ownership.hpp"
#include "state/records.hpp"
#include "util/decimal.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace zorla::cli {

namespace {

// Used when the environment override is missing or out of range.
constexpr std::chrono::milliseconds k_default_ready_timeout{30000};
// The service name that is_this_daemon and the foreign-record check compare against the /status
// answer.
constexpr std::string_view k_daemon_service = "varnholt-zorla-daemon";
// A try can land on an excluded port, so several system picks are allowed before giving up.
constexpr int k_free_port_attempts = 16;

// Stops at 65535 instead of wrapping to 0, which would mean any free port. For example, 19821
// becomes 19822, and 65535 stays 65535.
std::uint16_t saturating_next(std::uint16_t port) { return port == 65535 ? port : static_cast<std::uint16_t>(port + 1); }

/// The body of a 2xx answer to a bodiless request without context, read as
/// a generic value; none on any failure.
std::optional<json::Value> loopback_value(std::string_view host, std::uint16_t port, std::string_view path) {
    // The error is dropped, so a refused connection and an unreadable body look the same to
    // callers.
    Result<json::Value> value = api::send_loopback_request(host, port, "GET", path);
    if (!value) return std::nullopt;
    return std::move(value).value();
}

// A missing key or a value of another type counts as false, so the text "true" fails.
bool is_true(const json::Value& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

bool text_equals(const json::Value& object, const char* key, std::string_view expected) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

// Signed and unsigned integer storage are both accepted; a floating 1.0 or the text "1" is not.
bool is_integer_one(const json::Value& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && (found->is_number_unsigned() || found->is_number_integer()) &&
           found->get<std::int64_t>() == 1;
}

/// Whether `path` lies inside `folder`: the folder's components lead the path's.
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    // Normalizing removes "." and "x/.." steps first, and empty components from a trailing
    // separator are skipped on both sides. For example, "/s/a/../logs" is inside "/s/". The
    // comparison is lexical only; links are not resolved.
    const std::filesystem::path p = path.lexically_normal();
    const std::filesystem::path f = folder.lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi) {
        if (fi->empty()) continue;
        while (pi != p.end() && pi->empty()) ++pi;
        if (pi == p.end() || *pi != *fi) return false;
        ++pi;
    }
    // Every folder component matched, so the folder itself also counts as inside.
    return true;
}

}  // namespace

std::uint16_t web_port_from_open_url(const state::ZorlaConfig& settings) {
    // When port_from_url yields none, the default web port is used; an explicit port 0 comes back
    // as 0.
    return util::port_from_url(settings.open_url).value_or(state::k_default_web_port);
}

std::uint16_t service_web_port(const state::StateLayout& layout, const state::ZorlaConfig& settings) {
    const std::uint16_t configured = web_port_from_open_url(settings);
    // A configured port wins. Only port 0 looks at the record, and a record for another host or a
    // read error gives 0.
    if (configured != 0) return configured;
    auto record = state::read_web_server_record(layout);
    if (record.ok() && record->has_value() && (*record)->host == settings.host) return (*record)->port;
    return 0;
}

state::ZorlaConfig settings_with_distinct_daemon_port(state::ZorlaConfig settings, std::uint16_t web_port) {
    if (settings.port != 0 && settings.port == web_port) {
        // fixed_port is set too, so later planning treats the moved port as fixed.
        settings.port = saturating_next(web_port);
        settings.fixed_port = settings.port;
    }
    return settings;
}

state::ZorlaConfig settings_with_recorded_daemon(const state::StateLayout& layout, state::ZorlaConfig settings) {
    auto record = state::read_daemon_record(layout);
    // The record's host replaces the configured host even when the two differ.
    if (record.ok() && record->has_value()) {
        settings.host = (*record)->host;
        settings.port = (*record)->port;
    }
    return settings;
}

state::ZorlaConfig daemon_address_settings(const state::StateLayout& layout, const state::ZorlaConfig& settings) {
    // The collision is moved first and the record applied after it, so a recorded daemon's port
    // wins over the moved one.
    return settings_with_recorded_daemon(layout,
                                         settings_with_distinct_daemon_port(settings, service_web_port(layout, settings)));
}

std::uint16_t recorded_analytics_port(const state::StateLayout& layout, std::string_view host) {
    auto record = state::read_analytics_record(layout);
    if (record.ok() && record->has_value() && (*record)->host == host) return (*record)->port;
    return state::k_default_analytics_port;
}

std::chrono::milliseconds ready_timeout() {
    const char* raw = std::getenv("VARNHOLT_ZORLA_READY_TIMEOUT_MS");
    if (raw == nullptr) return k_default_ready_timeout;
    // An unparsable value falls back to the default, and so does one below the minimum: "500"
    // gives 30000 ms.
    const std::optional<std::uint64_t> value = util::parse_unsigned_decimal(util::trim(raw));
    // The upper bound keeps the signed cast below from overflowing.
    if (!value || *value < 1000 || *value > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) {
        return k_default_ready_timeout;
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(*value));
}

std::string service_address(std::string_view host, std::uint16_t port) {
    return "http://" + std::string(host) + ":" + std::to_string(port);
}

Result<std::string> loopback_body(std::string_view host, std::uint16_t port, std::string_view method,
                                  std::string_view path, std::optional<std::string_view> context) {
    api::LoopbackRequest request;
    request.host = host;
    request.port = port;
    request.method = method;
    request.path = path;
    request.context = context;
    return api::send_loopback_request_for_body(request);
}

Result<records::StatusResponse> get_daemon_status(const state::ZorlaConfig& settings,
                                                  std::optional<std::string_view> context) {
    Result<std::string> body = loopback_body(settings.host, settings.port, "GET", "/status", context);
    if (!body) return std::move(body).error();
    // Transport errors pass through unchanged; only a parse failure gains the extra context.
    return parse_status_response_json(*body).context("parse /status response");
}

Result<json::Value> request_web_runtime(std::string_view host, std::uint16_t port) {
    return api::send_loopback_request(host, port, "GET", "/api/runtime");
}

bool is_this_daemon(const records::StatusResponse& status, const state::StateLayout& layout) {
    // All three must hold, so a daemon of the same service kind serving another root fails the
    // last test.
    return status.success && status.service == k_daemon_service && state::paths_equal(status.state_dir, layout.root);
}

bool probe_daemon_status(const state::StateLayout& layout, const state::ZorlaConfig& settings, std::uint16_t port) {
    // Works on a copy so the probe can target a port other than the configured one.
    state::ZorlaConfig at = settings;
    at.port = port;
    Result<records::StatusResponse> status = get_daemon_status(at);
    return status.ok() && is_this_daemon(*status, layout);
}

bool probe_analytics_health(std::string_view host, std::uint16_t port) {
    const auto reply = loopback_value(host, port, "/health");
    // Two identifications are accepted: the service field, or a message made of the service name
    // followed by this exact host and port.
    if (!reply || !reply->is_object() || !is_true(*reply, "success")) return false;
    return text_equals(*reply, "service", "varnholt-zorla-analytics") ||
           text_equals(*reply, "message",
                       "varnholt-zorla-analytics http://" + std::string(host) + ":" + std::to_string(port));
}

bool verify_analytics_service(const state::StateLayout& layout, std::string_view host, std::uint16_t port) {
    if (!probe_analytics_health(host, port)) return false;
    // A second /health request reads stateDir; a service that stops between the two requests
    // counts as not ours.
    const auto reply = loopback_value(host, port, "/health");
    return reply && health_state_dir_matches(*reply, layout);
}

bool health_state_dir_matches(const json::Value& reply, const state::StateLayout& layout) {
    if (!reply.is_object()) return false;
    const auto found = reply.find("stateDir");
    return found != reply.end() && found->is_string() &&
           state::paths_equal(found->get_ref<const std::string&>(), layout.root);
}

Result<void> probe_bridge_health(const state::StateLayout& layout, std::string_view host, std::uint16_t port) {
    const auto reply = loopback_value(host, port, "/api/health");
    // An unreachable or non-object reply is no conflict.
    if (!reply || !reply->is_object()) return {};
    // Only a bridge of this root whose ownership field is not the integer 1 is refused. A bridge
    // of another root passes here and is judged by web_server_is_ours.
    if (is_true(*reply, "success") && text_equals(*reply, "service", "varnholt-zorla-bridge") &&
        health_state_dir_matches(*reply, layout) && !is_integer_one(*reply, "ownership")) {
        return Error::message(
            "An incompatible Zorla bridge is still running for this data folder. Close its older app or server, then "
            "relaunch this version. Running work and saved data were left unchanged.");
    }
    return {};
}

bool web_server_is_ours(const state::StateLayout& layout, std::string_view host, std::uint16_t port) {
    // /api/health decides when it answers; the runtime's log folder is consulted only when it
    // gives nothing.
    if (!install::probe_web_server_health(host, port)) return false;
    if (const auto health = loopback_value(host, port, "/api/health")) return health_state_dir_matches(*health, layout);
    const auto runtime = loopback_value(host, port, "/api/runtime");
    return runtime && runtime_logs_inside_state(*runtime, layout);
}

bool runtime_logs_inside_state(const json::Value& runtime, const state::StateLayout& layout) {
    // contains is checked before at so that a missing path gives false instead of an exception.
    const json::Value::json_pointer pointer("/data/observability/logsDir");
    if (!runtime.is_object() || !runtime.contains(pointer)) return false;
    const json::Value& logs = runtime.at(pointer);
    return logs.is_string() && path_inside(logs.get_ref<const std::string&>(), layout.root);
}

Result<std::uint16_t> find_free_service_ports(std::string_view host, std::uint16_t wanted,
                                              std::initializer_list<std::uint16_t> excluded, PortFlags flags) {
    const auto is_excluded = [&](std::uint16_t port) {
        for (const std::uint16_t e : excluded) {
            if (e == port) return true;
        }
        return false;
    };
    if (!is_excluded(wanted)) {
        // A port whose service already answers as ours is kept without a trial listen, which would
        // fail on the occupied port.
        if (flags.answering) return wanted;
        // A recorded process that lives but gives no answer blocks the port instead of being moved
        // away from.
        if (flags.recorded_silent) {
            return Error::message("A Zorla service at " + std::string(host) + ":" + std::to_string(wanted) +
                                  " is still responding to its process record but not its health check. Its work has "
                                  "been preserved; retry shortly.");
        }
        // Port 0 takes the system's choice, which must not be an excluded one.
        if (auto port = platform::trial_listen(host, wanted); port.ok() && !is_excluded(*port)) return *port;
    }
    // Reached when the wanted port is excluded or the trial listen failed. A required port may not
    // move, so this is an error.
    if (flags.required) {
        return Error::message("Zorla's required port " + std::string(host) + ":" + std::to_string(wanted) +
                              " is occupied by another service. Its owner could not be verified as Zorla, so it was "
                              "left running.");
    }
    // For example, with web 19821 excluded and the daemon wanting 19821, the system is asked for
    // port 0 up to 16 times and the first pick that is not excluded is kept.
    for (int attempt = 0; attempt < k_free_port_attempts; ++attempt) {
        Result<std::uint16_t> port = platform::trial_listen(host, 0);
        // A failed trial listen on port 0 ends the search at once.
        if (!port) return std::move(port).error().context("find a free local port");
        if (!is_excluded(*port)) return *port;
    }
    return Error::message("Could not find separate free ports for Zorla's local services");
}

Result<PortPlan> check_service_port_conflicts(const state::StateLayout& layout, const state::ZorlaConfig& settings) {
    const std::string& host = settings.host;
    const std::uint16_t analytics_wanted = recorded_analytics_port(layout, host);
    // An `openUrl` on port 0 lets the start choose the web port (or keep the
    // one its running bridge has); any other web port is never moved.
    const bool any_web_port = web_port_from_open_url(settings) == 0;
    // For a port-0 openUrl this is the recorded bridge port, or 0 with no record, which the trial
    // listen turns into a system pick.
    std::uint16_t web = service_web_port(layout, settings);

    if (util::is_loopback_url(settings.open_url)) {
        // An incompatible bridge is refused before any port is planned.
        if (auto bridge = probe_bridge_health(layout, host, web); !bridge) return std::move(bridge).error();
        const bool ours = web_server_is_ours(layout, host, web);
        // The server being ours marks the port as answering, and a fixed openUrl port makes it
        // required, so a foreign owner there is an error rather than a move.
        Result<std::uint16_t> free = find_free_service_ports(host, web, {}, {ours, false, !any_web_port});
        if (!free) {
            return std::move(free).error().context(
                "Close the app using Zorla's web port and retry. Zorla kept its saved desktop address and data");
        }
        // Only a port-0 openUrl takes the found port.
        if (any_web_port) web = *free;
    }
    const std::uint16_t web_port = web;

    std::uint16_t planned = settings.port;
    // The same collision rule as settings_with_distinct_daemon_port, applied to the planned web
    // port.
    if (planned != 0 && planned == web_port) planned = saturating_next(web_port);

    std::uint16_t daemon_port = planned;
    bool recorded_alive_here = false;
    auto record = state::read_daemon_record(layout);
    if (record.ok() && record->has_value() && (*record)->host == host) {
        const records::DaemonRecord& daemon = **record;
        // A pid of 0 or of this process never counts as alive, so the running command is not taken
        // for the daemon.
        const bool alive = daemon.pid != 0 && daemon.pid != static_cast<std::uint32_t>(::getpid()) &&
                           platform::process_is_running(daemon.pid);
        state::ZorlaConfig at = settings;
        at.port = daemon.port;
        const Result<records::StatusResponse> answer = get_daemon_status(at);
        // A record copied from another state directory would otherwise keep
        // every start waiting for a daemon that never answers as ours.
        if (answer && answer->success && answer->service == k_daemon_service &&
            !state::paths_equal(answer->state_dir, layout.root)) {
            const std::string file = layout.daemon_file.string();
            return Error::message("The daemon record " + file +
                                  " names the Varnholt Zorla daemon of another state directory, " +
                                  without_control_characters(answer->state_dir) +
                                  ", at " + service_address(host, daemon.port) +
                                  "; that daemon was left running. If the record was copied here, remove it (rm " +
                                  file + ") and start again.");
        }
        // The recorded port is kept when its process lives or it answers as ours; otherwise the
        // planned port stands.
        if (alive || (answer && is_this_daemon(*answer, layout))) daemon_port = daemon.port;
        // A fixed port that differs from a daemon kept on its recorded port is refused rather than
        // starting a second daemon.
        if (settings.fixed_port && daemon_port != planned) {
            return Error::message("Zorla is already running on recorded daemon port " + std::to_string(daemon_port) +
                                  ". Stop its work before changing to the explicitly fixed port " +
                                  std::to_string(planned) + ". The existing service was preserved.");
        }
        // Passed as recorded_silent, so a recorded daemon alive on this port that does not answer
        // makes the planner refuse the port.
        recorded_alive_here = alive && daemon.port == daemon_port;
    }

    Result<std::uint16_t> daemon = find_free_service_ports(
        host, daemon_port, {web_port},
        {probe_daemon_status(layout, settings, daemon_port), recorded_alive_here, settings.fixed_port.has_value()});
    if (!daemon) return std::move(daemon).error();

    Result<std::uint16_t> analytics =
        find_free_service_ports(host, analytics_wanted, {web_port, *daemon},
                                {verify_analytics_service(layout, host, analytics_wanted), false, false});
    if (!analytics) return std::move(analytics).error();

    PortPlan plan{settings, *analytics};
    // Only a loopback port-0 openUrl is rewritten to the chosen web port.
    if (any_web_port && util::is_loopback_url(settings.open_url)) {
        plan.settings.open_url = util::url_with_port(settings.open_url, web_port);
    }
    plan.settings.port = *daemon;
    // fixed_port pins the start to exactly the planned daemon port.
    plan.settings.fixed_port = *daemon;
    return plan;
}

}  // namespace zorla::cli
