#pragma once

// The tray's attention record: what the web server last reported for one
// ownership context. The shell holds it in `tray_status` (null is the empty
// record); the status poll takes it out, refreshes it and puts it back
// whole, and the rendering reads it only for its own context generation.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/tray/menu_model.hpp"

namespace zorla::desktop::core {

struct TrayAttention {
    /// The context generation the record belongs to; absent in an empty
    /// record.
    std::optional<std::string> generation;
    /// Pending questions, then pending permission requests.
    std::vector<tray::NeedsItem> needs;
    /// The member ids whose routing was last fetched, in order (at most 40).
    std::vector<std::string> routing_member_ids;
    /// One line on the paired phone.
    std::optional<std::string> phone_status;
    /// When the member routing was last fetched (monotonic).
    std::optional<std::chrono::steady_clock::time_point> routing_refreshed_at;
    /// The members the web server reports on a break.
    std::set<std::string> members_on_break;
    /// The engine routing of each member fetched in the last refresh.
    std::map<std::string, tray::MemberRouting> member_routing;
    /// The last routing refresh fetched at least one member.
    bool routing_known = false;

    friend bool operator==(const TrayAttention&, const TrayAttention&) = default;
};

}  // namespace zorla::desktop::core
