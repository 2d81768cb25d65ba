/*
 * Watches the ownership record on a background thread and, when the context's generation changes,
 * has the main thread drop the per-context UI state. Only generations are compared, and a failed
 * read counts as no context, so reads that start failing after a success register as a change.
 * Reset tasks carry the context seen when they were posted. They do nothing if a newer context is
 * current by the time the main thread runs them.
 */
#include "desktop/core/ownership_watcher.hpp"

#include <string>
#include <vector>

#include "desktop/core/context_guards.hpp"
#include "desktop/core/navigation.hpp"

namespace zorla::desktop::core {

namespace {

// Tray icon ids are this prefix followed by the member key from member_tray_icons.
constexpr std::string_view k_member_tray_prefix = "member-tray:";

// Collapses any resolution error into nullopt, so the caller cannot tell an unreadable record from
// an absent one.
std::optional<state::OwnershipContext> resolve_or_none(const state::StateLayout& layout) {
    auto resolved = state::resolve_ownership_context(layout);
    if (!resolved.ok()) return std::nullopt;
    return std::move(*resolved);
}

std::optional<std::string> generation_of(const std::optional<state::OwnershipContext>& context) {
    if (!context) return std::nullopt;
    return context->generation;
}

void destroy_quick_chat(Shell& shell) {
    if (shell.ui().has_window(k_quick_chat_window)) best_effort(shell.ui().destroy_window(k_quick_chat_window));
}

}  // namespace

void run_ownership_watcher_thread(const ShellRef& shell) { watch_ownership_record(shell); }

void watch_ownership_record(const ShellRef& shell) {
    const state::StateLayout& layout = shell->layout();
    // The start-up generation is recorded before the loop, so the first check compares against it
    // and start-up causes no reset.
    std::optional<std::string> remembered = generation_of(resolve_or_none(layout));
    std::uint32_t checks = 0;
    shell->ownership_watched.store(true);
    while (!shell->stop_requested()) {
        // Sleeps first and checks the stop request again afterwards, so a stop during the sleep
        // ends the loop without one more read.
        shell->timer().sleep_for(k_ownership_check_interval);
        if (shell->stop_requested()) return;
        std::optional<state::OwnershipContext> context = resolve_or_none(layout);
        ++checks;
        std::optional<std::string> generation = generation_of(context);
        // Comparing optionals: nullopt against a generation differs, and two nullopts are equal,
        // so losing and gaining a context both count as changes.
        if (generation != remembered) {
            shell->usage_answer.set(UsageAnswer{});
            shell->harness_usage.set(std::nullopt);
            post_watcher_reset_task(shell, std::move(context));
            spawn_tray_refresh(shell, UsageRefresh::yes);
            remembered = std::move(generation);
        } else if (checks % k_tray_refresh_checks == 0) {
            spawn_tray_refresh(shell, checks % k_usage_refresh_checks == 0 ? UsageRefresh::yes : UsageRefresh::no);
        }
    }
}

void reset_context_state(Shell& shell) {
    const std::optional<std::string> current = current_context_generation(shell.layout());
    shell.system_reset.with([&](SystemResetState& reset) {
        // With a pending generation, the reset survives only if the current generation equals it;
        // with none, it survives only while there is no context. A reset recorded for "g1" is
        // dropped when "g2" is current.
        const bool keep = reset.pending_generation ? current && *current == *reset.pending_generation : !current;
        if (!keep) reset = SystemResetState{};
    });
    std::vector<std::string> members;
    // Keys are copied under the lock and the icons are removed outside it, so no UI call runs
    // while member_tray_icons is held.
    shell.member_tray_icons.with([&](const std::map<std::string, std::string>& icons) {
        for (const auto& entry : icons) members.push_back(entry.first);
    });
    UiPort& ui = shell.ui();
    for (const std::string& member : members) {
        const std::string icon = std::string(k_member_tray_prefix) + member;
        if (ui.has_tray_icon(icon)) best_effort(ui.remove_tray_icon(icon));
    }
    // Cleared after the icons are removed, so no id is lost before its icon goes.
    shell.member_tray_icons.set({});
    shell.member_avatars.set({});
    shell.member_labels.set({});
    shell.tray_status.set(nullptr);
    shell.member_digest.set(std::nullopt);
    destroy_quick_chat(shell);
    // The empty status is shown last, after every cache it could read from has been emptied.
    shell.tray().show_empty_tray(shell);
}

void post_watcher_reset_task(const ShellRef& shell, std::optional<state::OwnershipContext> captured) {
    best_effort(shell->ui().post_to_main_thread([shell, captured = std::move(captured)] {
        // context_still_current runs on the main thread at execution time, so a task made stale by
        // a later change is skipped.
        if (context_still_current(shell->layout(), captured)) reset_context_state(*shell);
    }));
}

void post_poller_reset_task(const ShellRef& shell, std::optional<state::OwnershipContext> captured) {
    best_effort(shell->ui().post_to_main_thread([shell, captured = std::move(captured)] {
        if (!context_still_current(shell->layout(), captured)) return;
        reset_context_state(*shell);
        destroy_quick_chat(*shell);
    }));
}

}  // namespace zorla::desktop::core
