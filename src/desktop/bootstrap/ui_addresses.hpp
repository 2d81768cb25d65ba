#pragma once

// The addresses of the web UI that the service actions open in the browser
// and the tray loads into `main`: the UI address recorded in `tray.json`,
// the mission-control route with one overlay pair on top of the page the
// web UI shows now, the route part of an address, and the joining of a base
// address and a path. Text only: nothing is decoded or encoded, and none of
// them fails.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state/layout.hpp"

namespace zorla::desktop::bootstrap {

/// The route the overlays go on when the web UI's current route is unknown.
inline constexpr std::string_view k_mission_control_route = "/mission-control";

/// The `openUrl` of `tray.json` as it stands (untrimmed) when the record
/// reads and its `openUrl` is not blank (Unicode white space); otherwise
/// `fallback`. A read failure is not reported.
std::string recorded_open_url(const state::StateLayout& layout, std::string_view fallback);

/// The route part of an address: trimmed; "http://" and "https://" (lower
/// case only) lose their host and port, and an address without a path after
/// the host gives none; a text that begins with "/" is kept, anything else
/// gets a "/" in front. Empty or blank text gives none.
std::optional<std::string> route_path_from_url(std::string_view text);

/// Walks the "&"-separated items of a query (empty items included): each
/// call gives the next item whose key (the text before its first "=", or
/// the whole item) is neither "about" nor "feedback", whole; none when the
/// query is used up.
class ExtraQueryItems {
public:
    explicit ExtraQueryItems(std::string_view query) : m_rest(query) {}
    std::optional<std::string_view> next_extra_query_key();

private:
    std::string_view m_rest;
    bool m_done = false;
};

/// The mission-control route with the pair `key`=`value` (as given, not
/// encoded): the web UI's current route when the ownership context is
/// verified and its dataset's `web-status.json` is fresh and names one,
/// else "/mission-control"; existing "about" and "feedback" items are
/// dropped from its query, the others kept in order.
std::string build_mission_control_url(const state::StateLayout& layout, std::string_view key, std::string_view value);

/// The same on a known base route (the pure part).
std::string mission_control_route_with_overlay(std::string_view base_route, std::string_view key,
                                               std::string_view value);

/// `base` without its trailing "/", one "/", and `path` without its
/// leading "/".
std::string join_url_path(std::string_view base, std::string_view path);

}  // namespace zorla::desktop::bootstrap
