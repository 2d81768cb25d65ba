#pragma once

// Who may use a local service: a program of this machine run by the
// service's own user (or root), never a web page elsewhere. The same checks
// guard the daemon and the analytics service.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/listener.hpp"

namespace zorla::http {

/// The message of the 403 answer to a caller the service does not serve.
inline constexpr std::string_view k_cross_origin_refused = "cross-origin requests to the local daemon are not allowed";

/// Whether an `Origin` value names a loopback host (127.0.0.1, localhost,
/// ::1) over http or https. Port and path are not examined.
bool is_loopback_origin(std::string_view origin);

/// Whether a `Host` value names this machine's service: `localhost`, a
/// loopback address (127.0.0.0/8, or ::1 in brackets), or
/// `configured_host` (the service's host setting), each with or without a
/// port, letter case ignored. A web page whose name was made to resolve to
/// 127.0.0.1 (DNS rebinding) sends its own name here, which this refuses.
/// An empty value counts as none and is allowed.
bool is_allowed_host(std::string_view host, std::string_view configured_host);

/// Whether a request must be refused (403 with `k_cross_origin_refused`,
/// before any route runs): its `Origin` is present and not a loopback
/// origin, or its `Host` is present and not allowed for `configured_host`.
bool is_foreign_caller(const std::optional<std::string>& origin, const std::optional<std::string>& host,
                       std::string_view configured_host);

/// Whether the peer of a connection may use the service.
enum class PeerUser { own, other };

/// For each accepted loopback connection, whether its peer may use the
/// service: `own` when the kernel says the peer's socket belongs to this
/// process's user or to root, else `other`, also when that cannot be told
/// (`platform::tcp_peer_uids` failed for it: the peer is remote, or has
/// closed its socket already). One look-up for the whole batch; call it
/// before reading the requests.
std::vector<PeerUser> peer_users(std::span<const platform::AcceptedConnection> connections);

}  // namespace zorla::http
