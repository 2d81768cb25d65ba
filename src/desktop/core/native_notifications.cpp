/*
 * Implements the three notification commands on top of one shared caller check. None of them calls
 * a native notification API. Each command first confirms the calling window and that its page is
 * on the web UI's origin. It then confirms the ownership context and ends with a fixed result. The
 * permission query answers the literal "unsupported"; the test and settings commands always fail
 * with fixed texts. Guard errors come first, so a stale context or foreign caller sees that
 * refusal instead.
 */
#include "desktop/core/native_notifications.hpp"

#include <nlohmann/json.hpp>

#include "desktop/core/context_guards.hpp"
#include "desktop/core/messages.hpp"

namespace zorla::desktop::core {

namespace {

// The only permission value this platform reports.
constexpr std::string_view k_unsupported = "unsupported";

}  // namespace

Result<void> check_notification_request(Shell& shell, std::string_view window_label) {
    // Any label other than the two allowed windows is refused before the bridge address or web
    // view is read.
    if (window_label != k_main_window && window_label != k_quick_chat_window) {
        return Error::message(messages::k_notifications_wrong_window);
    }
    const std::optional<util::Url> bridge = parsed_bridge_url(shell);
    // No parsed bridge URL means start-up has not published the web UI address yet, so the origin
    // cannot be compared.
    if (!bridge) return Error::message(messages::k_still_starting);
    auto address = calling_webview_url(shell, window_label);
    if (!address.ok()) return std::move(address).error();
    // Credentials::refused makes a URL with a user name or password fail even when scheme, host
    // and port match.
    if (!same_origin_as(*address, *bridge, Credentials::refused)) {
        return Error::message(messages::k_notification_not_local);
    }
    return {};
}

CommandAnswer notification_permission(Shell& shell, std::string_view window_label, bool /*request*/,
                                      const std::string& context_generation) {
    if (auto checked = check_notification_request(shell, window_label); !checked.ok()) {
        return std::move(checked).error();
    }
    // NeedsWrite::no: answering a query changes nothing, so read access to the context is enough.
    auto context = require_current_context(shell.layout(), context_generation, NeedsWrite::no);
    if (!context.ok()) return std::move(context).error();
    const std::optional<state::OwnershipContext> captured = std::move(*context);
    if (auto still = ensure_context_current(shell.layout(), captured); !still.ok()) return std::move(still).error();
    // Fixed value; the request flag does not change it.
    const std::string permission(k_unsupported);
    if (auto still = ensure_context_current(shell.layout(), captured); !still.ok()) return std::move(still).error();
    json::Value answer = json::Value::object();
    answer["permission"] = permission;
    return answer;
}

CommandAnswer notification_test(Shell& shell, std::string_view window_label, const std::string& context_generation) {
    if (auto checked = check_notification_request(shell, window_label); !checked.ok()) {
        return std::move(checked).error();
    }
    // The test asks for write permission, unlike the query and settings commands, so a read-only
    // context is refused here.
    auto context = require_current_context(shell.layout(), context_generation, NeedsWrite::yes);
    if (!context.ok()) return std::move(context).error();
    // Reached only after both checks pass; the command still returns an error, which the web UI
    // shows as is.
    return Error::message(messages::k_notification_test_elsewhere);
}

CommandAnswer notification_settings(Shell& shell, std::string_view window_label,
                                    const std::string& context_generation) {
    if (auto checked = check_notification_request(shell, window_label); !checked.ok()) {
        return std::move(checked).error();
    }
    auto context = require_current_context(shell.layout(), context_generation, NeedsWrite::no);
    if (!context.ok()) return std::move(context).error();
    // Settings are never opened from here; the reply points the user to the operating system.
    return Error::message(messages::k_notification_settings_managed);
}

}  // namespace zorla::desktop::core
