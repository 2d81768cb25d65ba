#pragma once

// The daemon's remote work: device registration, feature flags, the ping
// with its sync record, the update check and the telemetry flush. The
// remote loop runs them one after the other as the remote step; the local
// API's on-demand routes run the very same operations, so a record file,
// its event and a route's answer always come from one code path.
//
// Every operation here blocks its thread on the product API client (each
// request bounded by its 10-second time-out and by the wait for the
// process-wide request turn) and on state files: call them only from the
// pool for blocking work. They never fail: a failure is carried in the
// record (`remoteState`, `remoteStatus`, `remoteError`), and a record file
// that cannot be written is logged in the service's daemon log as "remote
// step record write failed: " and the writer's error.
//
// Where the results go: `device-registration.json`, `feature-flags.json`
// and `update.json` in the state root; `ping.json`, `sync.json` and
// `telemetry-flush.json` in the verified owner's dataset folder.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "daemon/context/service_context.hpp"
#include "daemon/http/reply.hpp"
#include "install/update_records.hpp"
#include "json/reader.hpp"
#include "records/remote_records.hpp"
#include "state/drain.hpp"
#include "state/ownership.hpp"
#include "util/error.hpp"

namespace zorla::daemon {

/// The most lines of `telemetry.jsonl` one flush looks at (the last ones).
inline constexpr std::size_t k_telemetry_flush_line_limit = 250;
/// The pause between the end of one remote step and the start of the next.
inline constexpr std::chrono::seconds k_remote_step_pause{60};

/// A verified ownership context together with one unit of the service's
/// in-flight work: while it exists the stop sequence and every drain wait
/// for it. Dropping it gives the unit back.
struct AdmittedOwnership {
    state::OwnershipContext context;
    state::NativeWorkAdmission slot;
};

/// The request's context (copied), or else the current verified context of
/// the state root, admitted as in-flight work when no drain is held, no stop
/// or restart was requested, cleanup is confirmed and the context is still
/// current (the accepting-work flag is not consulted). Nothing when there is
/// no context (a resolver error counts as none) or it is not admitted.
std::optional<AdmittedOwnership> resolve_status_ownership(ServiceContext& context,
                                                          const state::OwnershipContext* request_context);

/// The ping record of a ping not sent: `pingedAt` now, the service's
/// `apiBaseUrl`, the client fields, zero metrics, `planState` "unknown",
/// `success` false, "disabled", null status and error.
records::PingRecord new_remote_record_base(const ServiceContext& context);

// The record writers: create the file's folder ("create <folder>" on
// failure), then replace the file whole with the record's pretty JSON and
// one line feed (a temporary sibling renamed over it, so a reader never
// meets a partial record; errors "write <temporary>", "replace <path>").
// `update.json` has its own writer, `install::write_update_snapshot`.
Result<void> write_device_registration_record(const std::filesystem::path& path,
                                              const records::DeviceRegistrationRecord& record);
Result<void> write_feature_flags_record(const std::filesystem::path& path, const records::FeatureFlagsRecord& record);
Result<void> write_ping_record(const std::filesystem::path& path, const records::PingRecord& record);
Result<void> write_sync_record(const std::filesystem::path& path, const records::SyncRecord& record);
Result<void> write_telemetry_flush_record(const std::filesystem::path& path,
                                          const records::TelemetryFlushRecord& record);

/// The flags of a feature-flag reply: the members "featureFlags" and then
/// "flags" of a top-level object, each an array of flag objects (`key`, else
/// `flag`; `enabled`, else a boolean `value`; `variant`, else a string
/// `value`) or an object of flags by key (a boolean, or an object with
/// `enabled` and `variant`/`value`); anything else gives nothing. The result
/// is sorted by `sort_feature_flags`, and only the first flag of each key
/// is kept. Never fails.
std::vector<records::FeatureFlag> parse_feature_flags(const json::Value& reply);

/// The flags in ascending byte order of `key`; flags with equal keys keep
/// their order.
std::vector<records::FeatureFlag> sort_feature_flags(const std::vector<records::FeatureFlag>& flags);

/// Registers the device with the public configuration (no credentials),
/// writes `device-registration.json` and records "device.registered".
records::DeviceRegistrationRecord register_device(ServiceContext& context);

/// Fetches the feature flags with the public configuration, writes
/// `feature-flags.json` and records "feature_flags.checked".
records::FeatureFlagsRecord check_feature_flags(ServiceContext& context);

/// Pings for `ownership` with the owner's verified configuration and writes
/// `ping.json` of its dataset. Without a verified configuration, or when the
/// context is no longer current, nothing is sent or written and the answer
/// is `new_remote_record_base`.
records::PingRecord send_remote_ping(ServiceContext& context, const state::OwnershipContext& ownership);

/// The sync for `request_context` (or the current context when null): with
/// an admitted ownership, counts its work, pings, writes `sync.json` and
/// records "api.sync"; without one, a record with zero counters and nothing
/// else. `success` is always true.
records::SyncRecord sync_with_remote(ServiceContext& context, const state::OwnershipContext* request_context);

/// Sends the parsable events among the last 250 lines of the dataset's
/// `telemetry.jsonl` (which it leaves as it is) and writes
/// `telemetry-flush.json`. When the service's policy turns telemetry off, or
/// there is no admitted ownership or verified configuration, the answer is a
/// "disabled" record and nothing is read, sent or written.
records::TelemetryFlushRecord flush_telemetry(ServiceContext& context, const state::OwnershipContext* request_context);

/// Checks for updates on the service configuration's channel, stores the
/// snapshot in `update.json` (a write failure is logged) and records
/// "update.checked".
install::UpdateSnapshot build_update_snapshot(ServiceContext& context);

/// POST /heartbeat for the request's context: records "daemon.heartbeat",
/// pings, logs a failed ping, and answers "heartbeat recorded"; without an
/// admitted ownership it answers "No verified owner is ready." and does
/// nothing else.
records::LifecycleResponse send_heartbeat(ServiceContext& context, const state::OwnershipContext& request_context);

/// One remote step: `register_device`, `check_feature_flags`,
/// `sync_with_remote` for the current context, the update check (unless
/// `settings.json` turns it off) and `flush_telemetry` for the current
/// context, each to its end and in this order, each failure logged. Once
/// the service's stop signal has fired the sub-steps not yet begun are
/// skipped: the process is ending, and the stop must not wait for them.
void run_remote_step(ServiceContext& context);

/// The remote loop: a remote step on the pool for blocking work at once,
/// then again `k_remote_step_pause` after each step ends, until the stop
/// signal fires. Holds `context` while it lives. Spawn it detached on the
/// service's scheduler; a runtime that stops drops it at its pause, and a
/// step already running ends on its own (within its requests' time-outs).
/// REQUIRES: `context->executors` is set.
asio::awaitable<void> run_remote_loop(std::shared_ptr<ServiceContext> context);

}  // namespace zorla::daemon
