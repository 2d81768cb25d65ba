/*
 * Produces one tray rendering. The shell's cached harness usage becomes usage rows, and the
 * attention record is used only if it belongs to the rendering's generation. These feed a
 * TrayMenuInput, which is built into the model and then the node tree. Last, the notification
 * memory in tray_render_state compares needs keys with those stored by the previous rendering of
 * the same generation.
 */
#include "desktop/tray/rendering.hpp"

#include <cmath>

#include "desktop/core/preferences.hpp"
#include "desktop/tray/attention.hpp"
#include "desktop/tray/labels.hpp"
#include "util/rfc3339.hpp"

namespace zorla::desktop::tray {

namespace {

bool has_visible_character(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos;
}

/// The attention data of the record when it belongs to `generation`.
std::optional<AttentionView> attention_for(core::Shell& shell, const std::optional<std::string>& generation) {
    const std::shared_ptr<const core::TrayAttention> record = shell.tray_status.get();
    // A record left from another context yields nothing, so after a switch the menu shows no old
    // needs until a poll stores a record for the new generation.
    if (!record || !record->generation || !generation || *record->generation != *generation) return std::nullopt;
    return AttentionView{record->needs, record->member_routing, record->members_on_break, record->phone_status,
                         record->routing_known};
}

std::string member_name(const TraySummary& summary, const std::string& member_id) {
    for (const TrayMember& member : summary.members)
        if (member.id == member_id) return member.name;
    return "A member";
}

}  // namespace

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Times before 1970 give a negative count, which is clamped to 0.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

UsageRowWindow usage_row_window(const core::UsageWindow& window) {
    UsageRowWindow row;
    row.label = usage_rows(clean_menu_label(window.label));
    if (window.resets_at) row.reset = util::parse_rfc3339_timestamp(*window.resets_at);
    // The range check keeps 100 minus the rounded value within 0..100, so the uint8 cast fits.
    // Example: 37.4 used gives 63 left, and 99.6 gives 0. NaN or 120 leaves the window unknown.
    if (window.used_percent && std::isfinite(*window.used_percent) && *window.used_percent >= 0.0 &&
        *window.used_percent <= 100.0) {
        row.known = true;
        row.percent_left = static_cast<std::uint8_t>(100 - static_cast<int>(std::round(*window.used_percent)));
    }
    return row;
}

UsageRow harness_usage_row(const core::HarnessUsage& harness) {
    UsageRow row;
    row.key = harness.id;
    if (harness.id == "codex") {
        row.source = "Codex";
    } else if (harness.id == "claude") {
        row.source = "Claude Code";
    } else {
        row.source = clean_menu_label(harness.label);
    }
    row.label = row.source;
    for (std::size_t i = 0; i < harness.windows.size() && i < k_harness_windows_shown; ++i)
        row.windows.push_back(usage_row_window(harness.windows[i]));
    if (row.windows.empty()) {
        std::string message = harness.message ? clean_menu_label(*harness.message) : std::string();
        // An absent, empty or whitespace-only message becomes "usage is not reported", so a row
        // without windows always has an error text.
        row.error = has_visible_character(message) ? std::move(message) : std::string("usage is not reported");
    }
    return row;
}

std::string needs_key(const NeedsItem& item) {
    // The key includes the timestamp and the text, so a question asked again or reworded counts as
    // a new item.
    return std::string(item.is_permission ? "a" : "q") + ":" + item.member_id + ":" + item.created_at + ":" +
           item.text;
}

bool is_unseen_need(const std::set<std::string>& seen, const NeedsItem& item) {
    return !seen.contains(needs_key(item));
}

std::optional<std::string> remember_needs(core::TrayRenderState& state, const std::optional<std::string>& generation,
                                          const std::optional<AttentionView>& attention, bool attention_dot,
                                          const TraySummary& summary) {
    // A new generation drops the memory to absent. The next rendering with attention data then
    // words nothing and only records keys, so needs already pending when a context opens raise no
    // notification.
    if (state.generation != generation) {
        state.generation = generation;
        state.seen_needs.reset();
    }
    // Without attention data the stored keys are left as they were, so items seen earlier still
    // count as seen later.
    if (!attention) return std::nullopt;
    std::optional<std::string> text;
    if (state.seen_needs && attention_dot && !attention->needs.empty() && summary.connected && summary.signed_in &&
        summary.running) {
        std::vector<const NeedsItem*> unseen;
        for (const NeedsItem& item : attention->needs)
            if (is_unseen_need(*state.seen_needs, item)) unseen.push_back(&item);
        // Example: one unseen item gives "Zorla: " plus its wording shortened to 160 characters.
        // Three unseen items give "Zorla: " plus the Inbox count for 3.
        if (unseen.size() == 1) {
            text = "Zorla: " + needs_wording(*unseen.front(), member_name(summary, unseen.front()->member_id), 160);
        } else if (unseen.size() >= 2) {
            text = "Zorla: " + inbox_count_label(unseen.size());
        }
    }
    // The memory is replaced rather than extended, so an item that disappears and later returns
    // counts as unseen again.
    std::set<std::string> seen;
    for (const NeedsItem& item : attention->needs) seen.insert(needs_key(item));
    state.seen_needs = std::move(seen);
    return text;
}

RenderedTray refresh_tray(core::Shell& shell, const TraySummary& summary, const std::optional<std::string>& generation,
                          std::uint64_t now_seconds) {
    const core::Preferences preferences = core::read_desktop_preferences(shell.layout());

    std::optional<std::vector<UsageRow>> harness_rows;
    shell.harness_usage.with([&](const std::optional<std::vector<core::HarnessUsage>>& cached) {
        if (!cached) return;
        harness_rows.emplace();
        harness_rows->reserve(cached->size());
        for (const core::HarnessUsage& harness : *cached) harness_rows->push_back(harness_usage_row(harness));
    });

    std::optional<AttentionView> attention = attention_for(shell, generation);

    TrayMenuInput input;
    // The clock is marked unknown, twelve-hour format is fixed and quick chat is off, whatever the
    // preferences say. Only show_headroom comes from them.
    input.clock_known = false;
    input.now_seconds = now_seconds;
    input.twelve_hour_clock = true;
    input.summary = summary;
    if (attention) {
        input.phone_status = attention->phone_status;
        input.member_routing = attention->member_routing;
        input.needs = attention->needs;
        input.members_on_break = attention->members_on_break;
        input.routing_known = attention->routing_known;
    }
    input.context_generation = generation.value_or("locked");
    input.harness_usage = std::move(harness_rows);
    input.show_headroom = preferences.quick_chat_show_usage;
    input.quick_chat_enabled = false;

    RenderedTray rendered;
    rendered.menu = build_tray_submenu_items(build_tray_menu_model(input));
    // The memory is updated after the menu is built, and for every rendering, so seen keys keep
    // pace with what the menu showed.
    rendered.notification = shell.tray_render_state.with([&](core::TrayRenderState& state) {
        return remember_needs(state, generation, attention, preferences.menu_bar_attention_dot, summary);
    });
    return rendered;
}

}  // namespace zorla::desktop::tray
