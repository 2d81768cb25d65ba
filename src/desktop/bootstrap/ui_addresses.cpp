/*
 * Builds the text addresses the desktop opens: the tray record's open URL with a fallback, the
 * route part of an address, a mission-control route carrying one overlay pair, and a join of a
 * base address and a path. build_mission_control_url reads the web UI's current route through the
 * verified ownership context and its live status snapshot. It reduces that route with
 * route_path_from_url, then hands it to mission_control_route_with_overlay, which uses
 * ExtraQueryItems to drop earlier overlay items before appending the new pair.
 */
#include "desktop/bootstrap/ui_addresses.hpp"

#include "cli/launch.hpp"
#include "state/ownership.hpp"
#include "state/records.hpp"
#include "util/text.hpp"

namespace zorla::desktop::bootstrap {

namespace {

// The two overlay keys; earlier items with either key are dropped, so a route built here ends with
// exactly one overlay pair.
constexpr bool is_overlay_key(std::string_view key) { return key == "about" || key == "feedback"; }

/// The web UI's current route, when the ownership context is verified and
/// its dataset's live status is fresh and names one.
std::optional<std::string> current_web_route(const state::StateLayout& layout) {
    auto context = state::resolve_ownership_context(layout);
    if (!context.ok() || !context->has_value()) return std::nullopt;
    const state::OwnershipContext& verified = **context;
    // The context is checked unchanged against the layout before its dataset's status is read; a
    // context that moved between the two reads gives no route, and the caller falls back to the
    // default route.
    if (!state::ownership_context_unchanged(layout, verified)) return std::nullopt;
    const auto snapshot = state::read_live_status_snapshot(verified.layout);
    if (!snapshot || !snapshot->current_route) return std::nullopt;
    return route_path_from_url(*snapshot->current_route);
}

}  // namespace

std::string recorded_open_url(const state::StateLayout& layout, std::string_view fallback) {
    auto record = cli::read_tray_record(layout);
    if (record.ok() && record->has_value() && !util::is_blank((*record)->open_url)) return (*record)->open_url;
    return std::string(fallback);
}

std::optional<std::string> route_path_from_url(std::string_view text) {
    // Once a scheme and host are removed the text starts with "/", so the next pass finds no
    // scheme and breaks out.
    for (;;) {
        text = util::trim(text);
        if (text.empty()) return std::nullopt;
        std::size_t scheme = 0;
        if (text.starts_with("http://")) {
            scheme = 7;
        } else if (text.starts_with("https://")) {
            scheme = 8;
        }
        if (scheme == 0) break;
        const std::size_t slash = text.find('/', scheme);
        if (slash == std::string_view::npos) return std::nullopt;
        text.remove_prefix(slash);
    }
    if (text.starts_with('/')) return std::string(text);
    // A bare route such as "agents" becomes "/agents".
    return "/" + std::string(text);
}

std::optional<std::string_view> ExtraQueryItems::next_extra_query_key() {
    // m_done is set only when the item without a following "&" has been taken, so a query ending
    // in "&" still yields one final empty item: "a=1&" gives "a=1", then "".
    while (!m_done) {
        const std::size_t amp = m_rest.find('&');
        const std::string_view item = m_rest.substr(0, amp);
        if (amp == std::string_view::npos) {
            m_done = true;
        } else {
            m_rest.remove_prefix(amp + 1);
        }
        // Overlay items are skipped and the loop moves on rather than returning; "about=x" and a
        // bare "about" both count as overlays.
        if (!is_overlay_key(item.substr(0, item.find('=')))) return item;
    }
    return std::nullopt;
}

std::string mission_control_route_with_overlay(std::string_view base_route, std::string_view key,
                                               std::string_view value) {
    std::string route;
    // Only the first "?" separates the route from its query.
    const std::size_t question = base_route.find('?');
    if (question == std::string_view::npos) {
        route = base_route;
    } else {
        route = base_route.substr(0, question);
        ExtraQueryItems items(base_route.substr(question + 1));
        bool first = true;
        // An empty query, as in "/x?", is not walked; otherwise its one empty item would leave
        // "/x?" and the pair would follow as "/x?&key=value".
        if (question + 1 < base_route.size()) {
            while (const auto item = items.next_extra_query_key()) {
                route += first ? '?' : '&';
                route += *item;
                first = false;
            }
        }
    }
    // Example: base "/mission-control?about=1&tab=2" with "feedback" and "open" keeps only
    // "tab=2", giving "/mission-control?tab=2&feedback=open"; if every item was dropped, "?"
    // starts the pair.
    route += route.find('?') == std::string::npos ? '?' : '&';
    route += key;
    route += '=';
    route += value;
    return route;
}

std::string build_mission_control_url(const state::StateLayout& layout, std::string_view key, std::string_view value) {
    const std::optional<std::string> current = current_web_route(layout);
    // Without a current route the pair goes on "/mission-control".
    return mission_control_route_with_overlay(current ? std::string_view(*current) : k_mission_control_route, key,
                                              value);
}

std::string join_url_path(std::string_view base, std::string_view path) {
    while (base.ends_with('/')) base.remove_suffix(1);
    while (path.starts_with('/')) path.remove_prefix(1);
    std::string joined(base);
    joined += '/';
    joined += path;
    return joined;
}

}  // namespace zorla::desktop::bootstrap
