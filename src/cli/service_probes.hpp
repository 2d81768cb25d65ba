#pragma once

// How `zorla` recognises the local services on their loopback ports (its
// own daemon, analytics service and web bridge for this state directory,
// another copy of the product, or a foreign program) and plans the three
// service ports before a start. Every request is one blocking loopback
// request; nothing here writes a file or ends a process.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "cli/status_replies.hpp"
#include "json/writer.hpp"
#include "state/config.hpp"
#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::cli {

/// The port of `openUrl`, else 19821. The web server never moves off it.
std::uint16_t web_port_from_open_url(const state::ZorlaConfig& settings);

/// The web server's port as the commands find it: `web_port_from_open_url`,
/// except that an `openUrl` naming port 0 (any free port, which the start
/// turns into a real one) gives the port of `web-server.json` for the
/// settings' host, and 0 while there is no such record.
std::uint16_t service_web_port(const state::StateLayout& layout, const state::ZorlaConfig& settings);

/// A copy in which a `port` equal to the web port becomes the web port plus
/// one (65535 stays) with `fixedPort` set to that value. Port 0 (any free
/// port) never equals another port and stays.
state::ZorlaConfig settings_with_distinct_daemon_port(state::ZorlaConfig settings, std::uint16_t web_port);

/// A copy whose `host` and `port` are those of `daemon.json` when that
/// record exists (whatever its host); otherwise unchanged.
state::ZorlaConfig settings_with_recorded_daemon(const state::StateLayout& layout, state::ZorlaConfig settings);

/// The daemon's address as `status` and `stop` find it: the distinct port,
/// then the recorded daemon.
state::ZorlaConfig daemon_address_settings(const state::StateLayout& layout, const state::ZorlaConfig& settings);

/// The port of `analytics.json` when its host equals `host`, else 19823.
std::uint16_t recorded_analytics_port(const state::StateLayout& layout, std::string_view host);

/// VARNHOLT_ZORLA_READY_TIMEOUT_MS (trimmed, an unsigned decimal with at
/// most one '+') when at least 1000, else 30 s.
std::chrono::milliseconds ready_timeout();

/// "http://<host>:<port>", the host as given.
std::string service_address(std::string_view host, std::uint16_t port);

/// One bodiless loopback request; the body text of a 2xx answer.
Result<std::string> loopback_body(std::string_view host, std::uint16_t port, std::string_view method,
                                  std::string_view path, std::optional<std::string_view> context = std::nullopt);

/// GET /status at the settings' host and port, read as `records::StatusResponse`;
/// with `context`, the context generation goes along.
Result<records::StatusResponse> get_daemon_status(const state::ZorlaConfig& settings,
                                         std::optional<std::string_view> context = std::nullopt);

/// GET /api/runtime at host:port as a generic value.
Result<json::Value> request_web_runtime(std::string_view host, std::uint16_t port);

/// Whether a status answer is this state directory's daemon's: `success`,
/// `service` "varnholt-zorla-daemon" and a `stateDir` naming the state root.
bool is_this_daemon(const records::StatusResponse& status, const state::StateLayout& layout);

bool probe_daemon_status(const state::StateLayout& layout, const state::ZorlaConfig& settings, std::uint16_t port);
bool probe_analytics_health(std::string_view host, std::uint16_t port);
bool verify_analytics_service(const state::StateLayout& layout, std::string_view host, std::uint16_t port);
/// The error that a bridge of this state directory speaking another
/// ownership protocol answers at host:port; success otherwise.
Result<void> probe_bridge_health(const state::StateLayout& layout, std::string_view host, std::uint16_t port);
bool health_state_dir_matches(const json::Value& reply, const state::StateLayout& layout);
bool web_server_is_ours(const state::StateLayout& layout, std::string_view host, std::uint16_t port);
/// Whether a bridge's `GET /api/runtime` answer has its log folder
/// ("/data/observability/logsDir") inside the state root.
bool runtime_logs_inside_state(const json::Value& runtime, const state::StateLayout& layout);

/// What the planner knows about the wanted port's service.
struct PortFlags {
    bool answering = false;
    bool recorded_silent = false;
    bool required = false;
};

Result<std::uint16_t> find_free_service_ports(std::string_view host, std::uint16_t wanted,
                                              std::initializer_list<std::uint16_t> excluded, PortFlags flags);

struct PortPlan {
    /// `port` and `fixedPort` both the planned daemon port.
    state::ZorlaConfig settings;
    std::uint16_t analytics_port = state::k_default_analytics_port;
};

/// Plans the web, daemon and analytics ports before a start, refusing an
/// incompatible bridge, a foreign owner of the web port or of a fixed port,
/// a recorded daemon that lives but does not answer, and a `daemon.json`
/// whose address answers as the daemon of another state directory ("The
/// daemon record <path> names the Varnholt Zorla daemon of another state
/// directory, <dir>, at http://<host>:<port>; that daemon was left running.
/// If the record was copied here, remove it (rm <path>) and start again.").
Result<PortPlan> check_service_port_conflicts(const state::StateLayout& layout, const state::ZorlaConfig& settings);

}  // namespace zorla::cli
