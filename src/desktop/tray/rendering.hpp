#pragma once

// The tray rendering: the harness usage rows made from the shell's cached
// harness usage, the attention data of the current context, the menu
// model's input and its toolkit-neutral tree, and the needs notification
// memory that words only the needs items not seen before for the same
// context.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/core/harness_usage_records.hpp"
#include "desktop/core/shell.hpp"
#include "desktop/tray/menu_model.hpp"
#include "desktop/tray/menu_tree.hpp"

namespace zorla::desktop::tray {

/// The most usage windows shown for one harness.
inline constexpr std::size_t k_harness_windows_shown = 8;

/// Whole seconds since 1970 of `now`; 0 before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point now);

/// A usage window's percent left: known when `used_percent` is finite and
/// from 0 to 100; then 100 minus it rounded (halves away from zero).
UsageRowWindow usage_row_window(const core::UsageWindow& window);

/// The usage row of one cached harness: "Codex" for "codex", "Claude Code"
/// for "claude" (exactly), else its cleaned label; its first 8 windows;
/// without windows, its cleaned message when not blank, else "usage is not
/// reported".
UsageRow harness_usage_row(const core::HarnessUsage& harness);

/// "a" or "q", the member id, `createdAt` and the text, joined with ":".
std::string needs_key(const NeedsItem& item);

/// The item's key is not in `seen`.
bool is_unseen_need(const std::set<std::string>& seen, const NeedsItem& item);

/// The attention data one rendering uses.
struct AttentionView {
    std::vector<NeedsItem> needs;
    std::map<std::string, MemberRouting> member_routing;
    std::set<std::string> members_on_break;
    std::optional<std::string> phone_status;
    bool routing_known = false;
};

/// The notification step of a rendering: renews the memory in `state` for
/// `generation` and words the text for needs items not seen before (`attention`
/// absent: the rendering used no attention data). `attention_dot`: the
/// preference `menuBarAttentionDot`.
std::optional<std::string> remember_needs(core::TrayRenderState& state, const std::optional<std::string>& generation,
                                          const std::optional<AttentionView>& attention, bool attention_dot,
                                          const TraySummary& summary);

/// One rendering.
struct RenderedTray {
    std::vector<TrayMenuNode> menu;
    /// Worded for new needs items; this platform shows no native
    /// notifications, so callers drop it.
    std::optional<std::string> notification;
};

/// Renders the tray for `summary` and the context `generation` (none for
/// the initial tray): reads the preferences, the cached harness usage and
/// the attention record of that generation, builds the menu model and its
/// tree at `now_seconds`, then updates the needs notification memory.
/// Main thread.
RenderedTray refresh_tray(core::Shell& shell, const TraySummary& summary, const std::optional<std::string>& generation,
                          std::uint64_t now_seconds);

}  // namespace zorla::desktop::tray
