#pragma once

// What the tray needs of the program beyond the shell's toolkit port: a
// native menu made from the toolkit-neutral tree and attached to a tray
// icon, an information window built from its attributes, the web UI route
// of the report and feedback items, and the wall clock.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/ports.hpp"
#include "desktop/core/web_window.hpp"
#include "state/layout.hpp"
#include "desktop/tray/menu_tree.hpp"
#include "util/error.hpp"

namespace zorla::desktop::tray {

/// An information window: a web-view window with its section (built by
/// `information_window_request`).
using InformationWindowRequest = core::WebWindowRequest;

/// The tray's requests of the toolkit. Main thread only.
class TrayUi {
public:
    virtual ~TrayUi() = default;

    /// Builds the native menu of `menu` (top-level nodes in order; their
    /// ids become the menu ids that clicks report) and gives it to the tray
    /// icon `icon`. On failure the icon keeps its previous menu.
    virtual Result<void> set_tray_menu(std::string_view icon, const std::vector<TrayMenuNode>& menu) = 0;

    /// Builds and shows a new information window.
    virtual Result<void> build_information_window(const InformationWindowRequest& request) = 0;
};

/// The web UI route for the report and feedback items: the current route
/// of the data set (or "/mission-control") with the query pair `key` =
/// `value` (the service bootstrap's `build_mission_control_url`).
using MissionControlUrl =
    std::function<std::string(const state::StateLayout& layout, std::string_view key, std::string_view value)>;

/// The tray's neighbours, shared by the status poll, the tray update and
/// the click handler.
struct TrayNeighbours {
    std::shared_ptr<TrayUi> ui;
    MissionControlUrl mission_control_url;
    /// The wall clock: unix time of the routing blocks and of the menu's
    /// time texts, and the age of the live status file.
    std::function<std::chrono::system_clock::time_point()> system_now = [] {
        return std::chrono::system_clock::now();
    };
};

}  // namespace zorla::desktop::tray
