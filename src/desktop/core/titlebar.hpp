#pragma once

// `zorla_titlebar_double_click`: a title-bar preference this platform does
// not offer.

#include <string_view>

#include "desktop/core/command_support.hpp"
#include "desktop/core/shell.hpp"

namespace zorla::desktop::core {

/// Fails with "This window preference is available on macOS." when the
/// Computer Use caller check passes, else with "Change the window from
/// Zorla's main local window.".
CommandAnswer titlebar_double_click(Shell& shell, std::string_view window_label);

}  // namespace zorla::desktop::core
