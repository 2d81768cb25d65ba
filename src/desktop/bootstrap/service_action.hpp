#pragma once

// The service actions the desktop shell hands to the service bootstrap,
// one per tray click that acts on the local services.

#include <cstdint>
#include <string_view>

namespace zorla::desktop::bootstrap {

/// In this order and with these names (`desktop_service_action_name`).
enum class DesktopServiceAction : std::uint8_t {
    open,
    update,
    login,
    logout,
    start,
    stop,
    restart,
    queue,
    launch_at_login,
    report_bug,
    give_feedback,
    settings,
    about,
    quit,
};

/// "open", "update", "login", …, "launch_at_login", …, "quit".
constexpr std::string_view desktop_service_action_name(DesktopServiceAction action) {
    constexpr std::string_view k_names[] = {"open",  "update",  "login",           "logout",     "start",
                                            "stop",  "restart", "queue",           "launch_at_login",
                                            "report_bug", "give_feedback", "settings", "about",  "quit"};
    return k_names[static_cast<std::uint8_t>(action)];
}

}  // namespace zorla::desktop::bootstrap
