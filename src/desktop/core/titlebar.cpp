/*
 * Answers the title-bar double-click command with a failure in every case: the wrong-caller text
 * when the Computer Use caller check fails, else the macOS-only text.
 */
#include "desktop/core/titlebar.hpp"

#include "desktop/core/computer_use_grant.hpp"
#include "desktop/core/messages.hpp"

namespace zorla::desktop::core {

CommandAnswer titlebar_double_click(Shell& shell, std::string_view window_label) {
    if (!check_computer_use_request(shell, window_label, std::nullopt).ok()) {
        return Error::message(messages::k_titlebar_wrong_caller);
    }
    return Error::message(messages::k_titlebar_macos_only);
}

}  // namespace zorla::desktop::core
