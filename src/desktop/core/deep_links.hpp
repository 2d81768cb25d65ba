#pragma once

// Links of the `zorla` scheme: marketplace template links reach the shell
// as launch links, as deep-link events while it runs, and as the command
// line of a second launch. All go through `deep_link_route`, which accepts
// two link forms only and turns them into a route of the web UI.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/shell.hpp"

namespace zorla::desktop::core {

/// The link scheme the shell is registered for.
inline constexpr std::string_view k_deep_link_scheme = "zorla";

/// The web UI route of a template link, or nothing for any other text.
/// Accepted, after trimming Unicode white space at both ends, at most 512
/// bytes and without "#": "zorla://app/v1/agent-template?" (kind agents) or
/// "zorla://app/v1/team-template?" (kind teams), then "&"-separated
/// key=value pairs (no percent-decoding): `id` (12 of [a-z0-9], required),
/// `version` (1 to 7 ASCII digits, not all zeros), `sha256` (64 of
/// [0-9a-f]), `attribution` (20 of [a-z0-9]); each key at most once, no
/// other key, no empty pair. The route is "/marketplace/<kind>/<id>" then,
/// in this order, "version=" (leading zeros removed), "sha256=",
/// "attribution=", the first after "?" and the rest after "&". Pure.
std::optional<std::string> deep_link_route(std::string_view link);

/// Opens the route of the first of `links` that gives one; nothing when
/// none does. Main thread.
void route_first_deep_link(Shell& shell, const std::vector<std::string>& links);

/// The deep-link event: `payload` is a JSON array of URL texts; anything
/// else (or an element that is not a URL) is ignored. Each URL in its
/// serialised form goes through `deep_link_route`; the first route is
/// opened. Main thread.
void on_deep_link_event(Shell& shell, std::string_view payload);

/// A second launch handed over its arguments (the first is its program
/// path). As the deep-link extension does, a single argument that is a URL
/// of the `zorla` scheme is also announced as a deep-link event (posted to
/// the main thread); then the first argument that gives a route is opened,
/// and `main` is brought forward in any case. The working folder is not
/// used. Main thread.
void on_second_instance(const ShellRef& shell, const std::vector<std::string>& arguments,
                        std::string_view working_folder);

}  // namespace zorla::desktop::core
