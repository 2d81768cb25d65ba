/*
 * Implements the ownership context guards. Each call resolves the ownership record afresh and
 * compares it with a generation or a captured context, keeping no state between calls. The
 * main-thread update check sends its verdict before asking the application to exit.
 */
#include "desktop/core/context_guards.hpp"

#include "desktop/core/messages.hpp"

namespace zorla::desktop::core {

std::optional<std::string> current_context_generation(const state::StateLayout& layout) {
    auto resolved = state::resolve_ownership_context(layout);
    // A read error and the absence of an active context both give nothing, so callers cannot tell
    // them apart.
    if (!resolved.ok() || !resolved->has_value()) return std::nullopt;
    return (*resolved)->generation;
}

bool context_still_current(const state::StateLayout& layout, const std::optional<state::OwnershipContext>& captured) {
    if (captured) return state::ownership_context_unchanged(layout, *captured);
    auto resolved = state::resolve_ownership_context(layout);
    // A read error counts as still no context.
    return !resolved.ok() || !resolved->has_value();
}

Result<void> ensure_context_current(const state::StateLayout& layout,
                                    const std::optional<state::OwnershipContext>& captured) {
    if (context_still_current(layout, captured)) return {};
    return Error::message(messages::k_context_changed);
}

Result<state::OwnershipContext> require_current_context(const state::StateLayout& layout,
                                                        std::string_view context_generation, NeedsWrite needs_write) {
    auto resolved = state::resolve_ownership_context(layout);
    if (!resolved.ok()) return Error::message(messages::k_account_unverified);
    if (!resolved->has_value()) return Error::message(messages::k_select_verified);
    state::OwnershipContext& context = **resolved;
    // The generation comparison is byte for byte; write permission is checked only with
    // NeedsWrite::yes.
    if (context.generation != context_generation || (needs_write == NeedsWrite::yes && !context.can_write)) {
        return Error::message(messages::k_context_changed_or_denied);
    }
    return std::move(context);
}

bool reset_targets_current_context(const state::StateLayout& layout,
                                   const std::optional<std::string>& pending_generation) {
    // With no pending reset the answer is false, even when there is no current context either.
    if (!pending_generation) return false;
    const auto current = current_context_generation(layout);
    return current && *current == *pending_generation;
}

bool reset_pending_for_current_context(Shell& shell) {
    // The record is read before the lock is taken, so the lock is held only for the comparison.
    const auto current = current_context_generation(shell.layout());
    return shell.system_reset.with([&](const SystemResetState& reset) {
        return reset.pending_generation && current && *current == *reset.pending_generation;
    });
}

void check_context_on_main_thread(Shell& shell, const std::optional<state::OwnershipContext>& captured,
                                  OneShotSender<Result<void>> reply) {
    Result<void> outcome = ensure_context_current(shell.layout(), captured);
    const bool current = outcome.ok();
    // A waiting task that has gone does not change the verdict.
    reply.send(std::move(outcome));
    if (!current) return;
    // If the orderly exit request fails, exit_now ends the application with the same status 0.
    if (auto exit = shell.ui().request_exit(0); !exit.ok()) shell.ui().exit_now(0);
}

}  // namespace zorla::desktop::core
