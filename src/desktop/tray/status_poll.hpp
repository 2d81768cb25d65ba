#pragma once

// The tray status poll: on its own thread (started only by
// `spawn_tray_refresh`, one at a time), it gathers what the tray shows:
// the daemon's status, or the data set's live status file when the daemon
// does not answer for the current context; the signed-in user; the kept
// account usage; and from the web server the waiting questions and
// permission requests, the members on a break, the paired phone and each
// member's engine routing. It hands the summary to the main thread, where
// the tray update re-renders the menu. No failure is shown or logged: each
// only narrows what the tray shows.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/shell.hpp"
#include "state/config.hpp"
#include "state/ownership.hpp"
#include "desktop/tray/attention.hpp"
#include "desktop/tray/tray_ports.hpp"
#include "desktop/tray/usage_summary.hpp"

namespace zorla::desktop::tray {

/// Member routing is fetched for at most this many members...
inline constexpr std::size_t k_routing_member_cap = 40;
/// ...and at most once in this time while the member list stays the same.
inline constexpr std::chrono::seconds k_routing_refresh_interval{60};
/// The primary of a member whose control-plane answer names no harness.
inline constexpr std::string_view k_default_harness = "varnholt";

/// What a poll hands to the main thread.
struct TrayUpdate {
    TraySummary summary;
    /// The context the poll started with, and its generation.
    std::optional<state::OwnershipContext> context;
    std::optional<std::string> generation;
};

/// The configuration with the daemon's address: the effective
/// configuration of `layout` (the built-in defaults when it cannot be
/// loaded), its port moved off the web UI's port.
state::ZorlaConfig tray_daemon_settings(const state::StateLayout& layout);

/// Refreshes the member routing of `record` for `member_ids` (those that
/// pass the member id check, at most 40) from the web server at `base`:
/// kept as it is when it was fetched less than 60 s before `monotonic_now`
/// for the same ids; else two requests per member, judged at
/// `unix_now_seconds`.
void refresh_member_routing(core::TrayAttention& record, const std::vector<std::string>& member_ids,
                            std::string_view base, std::string_view generation,
                            std::chrono::steady_clock::time_point monotonic_now, std::uint64_t unix_now_seconds);

/// The attention refresh of `record` for the members `member_ids`: the
/// needs (the previous ones of a kind kept when its route gives no data),
/// the breaks, the phone line and the member routing.
void refresh_attention(core::TrayAttention& record, const std::vector<std::string>& member_ids,
                       std::string_view base, std::string_view generation,
                       std::chrono::steady_clock::time_point monotonic_now, std::uint64_t unix_now_seconds);

/// The poll's work up to the tray update: follows a change of context
/// (where no ownership watcher runs, a change also requests a usage
/// refresh), starts a requested usage refresh, reads the daemon's status
/// (or the live status file), the signed-in user and the kept usage into
/// the summary, and refreshes the attention record when the daemon's
/// status was used and the web UI address is known.
TrayUpdate gather_tray_status(const core::ShellRef& shell, const TrayNeighbours& neighbours);

/// One poll, on the refresh thread: gathers the summary and the attention
/// record and posts the tray update (`apply_tray_update`) to the main
/// thread. The caller clears `tray_refresh_running` when it returns.
void poll_tray_status(const core::ShellRef& shell, const std::shared_ptr<const TrayNeighbours>& neighbours);

}  // namespace zorla::desktop::tray
