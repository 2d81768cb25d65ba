#pragma once

// The harness usage poller: a short-lived background thread that refreshes
// the two usage caches of the shell (the account's headroom from the
// maker's account API, and the harnesses' usage windows from the web
// server), then asks for a tray refresh. It keeps no schedule of its own:
// the tray status poll starts it when a usage refresh was requested, one
// at a time.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/core/harness_usage_records.hpp"
#include "desktop/core/shell.hpp"
#include "state/ownership.hpp"

namespace zorla::desktop::core {

/// What the account usage step came to: nothing to show, the usage, or an
/// error whose chain the tray shows.
struct NoAccountUsage {};
using AccountUsageOutcome = std::variant<NoAccountUsage, account_usage::AccountUsage, Error>;

/// The account usage step. Nothing is asked of the account API unless the
/// configuration loads, a context is current, the signed-in token's SHA-256
/// is the context's credential fingerprint, the configured `apiBaseUrl` has
/// the origin of the owner's issuer and no user name or password, and it
/// is an https address or one on a loopback host (a bearer token never
/// goes out in the clear); and the usage is dropped when the context moved
/// on meanwhile.
AccountUsageOutcome compute_account_usage(Shell& shell);

/// The harnesses of a usage answer the tray shows: those whose id is
/// exactly "codex" or "claude", in order, at most two.
std::vector<HarnessUsage> keep_known_harnesses(std::vector<HarnessUsage> harnesses);

/// GET of the harness usage route of the web server at `bridge_url` for
/// `generation` (12 s in all); the known harnesses of a successful answer,
/// an empty list for any failure (the status is not looked at).
std::vector<HarnessUsage> fetch_harness_usage(std::string_view bridge_url, std::string_view generation);

/// The poller's body, on its own thread: refreshes `usage_answer` and
/// `harness_usage` for the context current at its start, then clears
/// `usage_poll_running` (on every path) and asks for a tray refresh
/// without a usage refresh.
void poll_harness_usage(const ShellRef& shell);

/// The tray status poll's start of the poller: when a usage refresh was
/// requested and no poller runs, consumes the request and starts one on a
/// new thread; otherwise the request stays for a later poll. False only
/// when no thread could be started (the request then stays too).
bool start_harness_usage_poll(const ShellRef& shell);

}  // namespace zorla::desktop::core
