/*
 * Answers the Computer Use setup command with the context guard without write permission, then the
 * caller check without a member id. Once both pass, it gives a fixed failure text; otherwise the
 * first failing check's error is the answer.
 */
#include "desktop/core/computer_use_setup.hpp"

#include "desktop/core/computer_use_grant.hpp"
#include "desktop/core/context_guards.hpp"
#include "desktop/core/messages.hpp"

namespace zorla::desktop::core {

CommandAnswer setup_computer_use(Shell& shell, std::string_view window_label, const std::string& context_generation) {
    auto context = require_current_context(shell.layout(), context_generation, NeedsWrite::no);
    if (!context.ok()) return std::move(context).error();
    auto checked = check_computer_use_request(shell, window_label, std::nullopt);
    if (!checked.ok()) return std::move(checked).error();
    return Error::message(messages::k_computer_use_setup_macos_only);
}

}  // namespace zorla::desktop::core
