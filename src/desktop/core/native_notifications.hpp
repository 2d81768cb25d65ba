#pragma once

// The notification commands. This platform does not drive native
// notifications: the permission query answers "unsupported" and the test
// fails with a fixed text, after all their checks.

#include <string>
#include <string_view>

#include "desktop/core/command_support.hpp"
#include "desktop/core/shell.hpp"

namespace zorla::desktop::core {

/// The caller check of the three notification commands: the window `main`
/// or `quick-chat` ("Notification controls are only available in
/// Zorla."); the web UI address known and a URL ("Zorla is still
/// starting."); the web view's address readable (the framework's error);
/// the page on the web UI's origin without user name or password
/// ("Notification request is not from the local Zorla app.").
Result<void> check_notification_request(Shell& shell, std::string_view window_label);

/// `zorla_notification_permission`: the caller check, the context guard
/// (no write permission needed), the context checked again before and
/// after the platform step; answers {"permission": "unsupported"}.
/// `request` is read and not used.
CommandAnswer notification_permission(Shell& shell, std::string_view window_label, bool request,
                                      const std::string& context_generation);

/// `zorla_notification_test`: the caller check, the context guard with
/// write permission, then "Use the platform notification test in Zorla
/// Settings.".
CommandAnswer notification_test(Shell& shell, std::string_view window_label, const std::string& context_generation);

/// `zorla_notification_settings`, inline on the main thread: the caller
/// check, the context guard (no write permission needed), then "Native
/// notification permissions are managed by your operating system.".
CommandAnswer notification_settings(Shell& shell, std::string_view window_label,
                                    const std::string& context_generation);

}  // namespace zorla::desktop::core
