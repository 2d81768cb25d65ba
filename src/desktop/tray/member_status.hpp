#pragma once

// The status line of each member in the tray: which members are shown,
// what each is doing, whether it waits on the user or its engine is out,
// and in which order they are listed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/tray/menu_model.hpp"

namespace zorla::desktop::tray {

struct MemberStatusEntry {
    std::string id;
    std::string name;
    std::string status;
    /// A longer status line, only for a member working on a known title.
    std::optional<std::string> detail;
    /// 0 waiting for you, 1 working, 2 ready, 3 paused or stopped, 4
    /// offline; also the member's dot code.
    std::uint8_t rank = 0;
    /// 0 waiting for you, 1 working, 2 on a fallback engine, 3 ready, 4
    /// paused or stopped, 5 offline.
    std::uint8_t badge = 0;

    friend bool operator==(const MemberStatusEntry&, const MemberStatusEntry&) = default;
};

/// One entry per shown member (archived, disabled and removed ones are
/// left out), sorted stably by rank, then later activity first (none
/// last), then input order.
std::vector<MemberStatusEntry> member_status_entries(const TrayMenuInput& input);

/// "needs sign-in", "could not start", "did not respond", "is out", "is
/// overloaded", else "keeps failing".
std::string_view member_problem_label(std::string_view reason);

}  // namespace zorla::desktop::tray
