#pragma once

// The ownership watcher: a background thread that notices a change of the
// ownership record within one check (250 ms), drops what the shell cached
// for the old context and has the main thread reset everything that shows
// the old data set. Between changes it drives the periodic tray refresh
// (every 5 s) and the periodic usage refresh (every 5 min).

#include <chrono>
#include <cstdint>
#include <optional>

#include "desktop/core/shell.hpp"
#include "state/ownership.hpp"

namespace zorla::desktop::core {

inline constexpr std::chrono::milliseconds k_ownership_check_interval{250};
/// A tray refresh on every this many checks while nothing changes (5 s).
inline constexpr std::uint32_t k_tray_refresh_checks = 20;
/// A usage refresh with it on every this many checks (300 s).
inline constexpr std::uint32_t k_usage_refresh_checks = 1200;

/// The watcher thread's body: `watch_ownership_record` on the shell.
void run_ownership_watcher_thread(const ShellRef& shell);

/// The watcher loop: remembers the generation of the current context, then
/// checks the record every 250 ms (a read error counts as no context). On
/// a change it empties `usage_answer` and `harness_usage`, posts the
/// watcher's reset task with the new context, asks for a tray refresh with
/// a usage refresh and remembers the new generation; without one it asks
/// for a tray refresh on every 20th check, with a usage refresh on every
/// 1200th. Runs until the shell is asked to stop.
void watch_ownership_record(const ShellRef& shell);

/// The context reset, on the main thread: a system reset recorded for
/// another generation is dropped; the per-member tray icons are removed;
/// the member caches and the tray's attention record are emptied; the
/// quick-chat window is destroyed; the tray shows the empty status.
void reset_context_state(Shell& shell);

/// Posts the watcher's reset task: on the main thread, when `captured` is
/// still current, `reset_context_state`. A task whose context moved on does
/// nothing (a newer change posted its own). A refused post is dropped.
void post_watcher_reset_task(const ShellRef& shell, std::optional<state::OwnershipContext> captured);

/// Posts the tray status poll's reset task: the same, and afterwards the
/// quick-chat window is destroyed if it (still) exists.
void post_poller_reset_task(const ShellRef& shell, std::optional<state::OwnershipContext> captured);

}  // namespace zorla::desktop::core
