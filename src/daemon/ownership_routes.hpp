#pragma once

// GET /ownership/status, POST /ownership/drain and POST /ownership/resume:
// the local API of the machine ownership capability. What a drain and a
// resume do is the state's (state/drain.hpp, state/ownership.hpp); these
// routes read the request and write the answer.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "state/admission.hpp"
#include "state/drain.hpp"
#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::daemon {

/// What the ownership routes read of a local API request.
struct OwnershipRequest {
    /// Exactly as sent (case kept).
    std::string method{};
    /// Without the query part.
    std::string path{};
    std::string body{};
    /// Whether the request carried an `Origin` header at all, whatever its
    /// value.
    bool has_origin = false;
    /// The first `x-zorla-ownership-control` header's value; compared after
    /// removing surrounding white space.
    std::optional<std::string> ownership_control{};
};

/// One answer of the ownership routes.
struct OwnershipReply {
    std::uint16_t status = 200;
    /// Compact JSON object, keys in ascending byte order.
    std::string body{};
};

/// What the ownership routes use of the running service. Every reference
/// must outlive the call.
struct OwnershipRouteEnvironment {
    /// The service's base layout (the shared state root).
    const state::StateLayout& layout;
    /// The service's own instance id: "<pid>:<startedAt of daemon.json>".
    const std::string& instance_id;
    state::NativeDrainState& native_drain;
    /// The service's work admission flag; changed here only while
    /// `admission_owner` is locked.
    std::atomic<bool>& accepting_work;
    state::AdmissionOwner& admission_owner;
    /// How the drain route waits for work in flight.
    state::DrainTiming timing = state::system_drain_timing();
};

/// Serves the three routes for the holder of the machine ownership
/// capability (the token of `ownership-control.json`, presented in
/// `x-zorla-ownership-control` by a request without `Origin`).
///
/// Gives exactly one reply (200 on success; 403, 404, 409 or 503 with
/// {"error","success":false} on refusal), or an error when no reply may be
/// written: `daemon.json` cannot be read ("Daemon record unavailable" when
/// it is absent or was skipped as unreadable) or the body of a request that
/// needs one does not parse ("parse JSON request body" over the reader's
/// message). The control token never appears in a reply or an error.
///
/// A drain blocks the calling thread while it waits for the work in flight
/// (at most 30 seconds, paused through `environment.timing`), holding no
/// lock while it waits. Takes the update admission lock, then the drain
/// lock, for the short changes of the drain and of `accepting_work`.
Result<OwnershipReply> handle_ownership_route(const OwnershipRequest& request,
                                              const OwnershipRouteEnvironment& environment);

}  // namespace zorla::daemon
