#pragma once

// The tray's service actions: open the web UI or one of its pages, check
// for updates, sign in and out, start, stop and restart the local services,
// toggle launch at login, and quit. Each first finds the daemon that
// answers for the current ownership context, reports itself to it as the
// product event "tray.<action>", then does its own work. Everything blocks
// the calling thread (an action thread of the shell).
//
// Every request goes to the daemon's own address (the configured port
// moved past the web port when both are equal, or the address of
// `daemon.json`), never to the web UI's port.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/browser_login.hpp"
#include "cli/command_line.hpp"
#include "cli/status_replies.hpp"
#include "desktop/bootstrap/service_action.hpp"
#include "records/config_layer.hpp"
#include "state/config.hpp"
#include "state/layout.hpp"
#include "state/ownership.hpp"
#include "util/error.hpp"

namespace zorla::desktop::bootstrap {

inline constexpr std::string_view k_quit_sentence =
    "Varnholt Zorla quit; local Zorla services, member CLI processes, and leftover runtime processes stopped.";

/// What the actions need of the desktop: the browser and the sign-in
/// flow. The defaults are `cli::open_url_in_browser` (http and https only,
/// `xdg-open`, no shell) and the browser device flow for the client
/// "zorla"; tests record the one and script the other.
struct ServiceActionHooks {
    std::function<Result<void>(std::string_view url)> open_url;
    std::function<Result<cli::BrowserSession>(const state::ZorlaConfig& settings)> sign_in;
};

/// The shell's own hooks.
ServiceActionHooks system_service_action_hooks();

/// The daemon an action talks to.
struct ServiceTarget {
    /// The effective configuration, its host and port those of the daemon.
    state::ZorlaConfig config;
    /// Present only when the daemon answered for the current context.
    std::optional<cli::StatusResponse> status;
    /// Present only with `status`, when its ownership block still matches
    /// the context resolved after the lookup.
    std::optional<state::OwnershipContext> context;
};

/// Finds the daemon of the current ownership context: the configured
/// address, then the one of `daemon.json`; a daemon that answers for
/// another context (or no context at all) is not taken. Failed lookups are
/// not reported.
ServiceTarget find_service_target(const state::StateLayout& layout, const state::ZorlaConfig& settings);

/// The command-line invocation of `kind` with the action's overrides.
cli::ZorlaCli build_cli_invocation(cli::CommandKind kind, const records::PartialZorlaConfig& overrides);

/// Runs one action to its end: the text for the user, or the error.
Result<std::string> run_desktop_service_action(const state::StateLayout& layout,
                                               const records::PartialZorlaConfig& overrides,
                                               DesktopServiceAction action, const ServiceActionHooks& hooks);

}  // namespace zorla::desktop::bootstrap
