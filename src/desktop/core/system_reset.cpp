/*
 * Keeps one reset confirmation, tied to a context generation, as a small state machine, and
 * exposes it as a command. The command checks the caller and the context before changing the state
 * under shell.system_reset.
 */
#include "desktop/core/system_reset.hpp"

#include "desktop/core/context_guards.hpp"
#include "desktop/core/messages.hpp"

namespace zorla::desktop::core {

bool apply_system_reset_stage(SystemResetState& state, std::string_view stage, std::string_view generation) {
    // Trace with pending "g1", not working: "confirm" g1 re-arms it, "confirm" g2 and "idle" g2
    // are refused, and "working" g1 sets working. After that, "confirm" g1 is refused until "idle"
    // g1 empties the state.
    const bool pending_is_this = state.pending_generation && *state.pending_generation == generation;
    if (stage == "idle") {
        if (state.pending_generation && !pending_is_this) return false;
        state = SystemResetState{};
        return true;
    }
    if (stage == "confirm") {
        if (state.pending_generation && !(pending_is_this && !state.working)) return false;
        state.pending_generation = std::string(generation);
        state.working = false;
        return true;
    }
    if (stage == "working") {
        if (!pending_is_this || state.working) return false;
        state.working = true;
        return true;
    }
    return false;
}

CommandAnswer set_system_reset_stage(Shell& shell, std::string_view window_label, const std::string& stage,
                                     const std::string& context_generation) {
    auto caller = check_main_page_caller(shell, window_label, messages::k_reset_main_window_only);
    if (!caller.ok()) return std::move(caller).error();
    // The context is checked before the state changes, so only the current generation with write
    // permission moves the reset along.
    auto context = require_current_context(shell.layout(), context_generation, NeedsWrite::yes);
    if (!context.ok()) return std::move(context).error();
    const bool applied = shell.system_reset.with(
        [&](SystemResetState& state) { return apply_system_reset_stage(state, stage, context_generation); });
    // Every refusal, including an unknown stage name, gives the same message.
    if (!applied) return Error::message(messages::k_reset_confirmation_first);
    return json::Value(nullptr);
}

}  // namespace zorla::desktop::core
