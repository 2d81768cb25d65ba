/*
 * Implements the Computer Use consent commands and their shared caller check. Confirm and revoke
 * both run consent_after_checks: the context guard with write permission first, then
 * check_computer_use_request. Only when both pass do they answer with the fixed text saying
 * consent is available on macOS. Until then, the first failing check's error is the answer
 * instead.
 */
#include "desktop/core/computer_use_grant.hpp"

#include "desktop/core/bridge_routes.hpp"
#include "desktop/core/context_guards.hpp"
#include "desktop/core/messages.hpp"

namespace zorla::desktop::core {

namespace {

bool is_loopback_host_text(std::string_view host) {
    return host == "[::1]" || host == "127.0.0.1" || host == "localhost";
}

CommandAnswer consent_after_checks(Shell& shell, std::string_view window_label, const std::string& member_id,
                                   const std::string& context_generation) {
    // The context guard runs before the caller check, so a stale generation is reported even when
    // the call comes from the wrong window.
    auto context = require_current_context(shell.layout(), context_generation, NeedsWrite::yes);
    if (!context.ok()) return std::move(context).error();
    auto checked = check_computer_use_request(shell, window_label, member_id);
    if (!checked.ok()) return std::move(checked).error();
    // Reached only after every check passes; this path always ends in failure.
    return Error::message(messages::k_computer_use_consent_macos_only);
}

}  // namespace

Result<util::Url> check_computer_use_request(Shell& shell, std::string_view window_label,
                                             const std::optional<std::string>& member_id) {
    std::optional<util::Url> bridge = parsed_bridge_url(shell);
    if (!bridge) return Error::message(messages::k_still_starting);
    auto address = calling_webview_url(shell, window_label);
    if (!address.ok()) return std::move(address).error();
    // Credentials are allowed in this first origin test, so the `main` page with a user name in
    // its address gets the "invalid local request" text rather than the main-window text.
    if (window_label != k_main_window || !same_origin_as(*address, *bridge, Credentials::allowed)) {
        return Error::message(messages::k_computer_use_main_window_only);
    }
    // The second origin test rejects credentials in the page address, and the bridge's credentials
    // are checked separately. The member id is checked only when one is given; setup passes none.
    const bool local = same_origin_as(*address, *bridge, Credentials::refused) && bridge->scheme == "http" &&
                       is_loopback_host_text(util::serialize_host(*bridge)) && bridge->username.empty() &&
                       bridge->password.empty() && (!member_id || is_valid_member_id(*member_id));
    if (!local) return Error::message(messages::k_invalid_computer_use_request);
    return std::move(*bridge);
}

CommandAnswer confirm_computer_use(Shell& shell, std::string_view window_label, const std::string& member_id,
                                   ComputerUseScope /*scope*/, const std::string& context_generation) {
    return consent_after_checks(shell, window_label, member_id, context_generation);
}

CommandAnswer revoke_computer_use(Shell& shell, std::string_view window_label, const std::string& member_id,
                                  const std::string& context_generation) {
    return consent_after_checks(shell, window_label, member_id, context_generation);
}

}  // namespace zorla::desktop::core
