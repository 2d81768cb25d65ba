#pragma once

// `zorla_setup_computer_use`: the permission setup of native Computer Use,
// which this platform does not have.

#include <string>
#include <string_view>

#include "desktop/core/command_support.hpp"
#include "desktop/core/shell.hpp"

namespace zorla::desktop::core {

/// The context guard (no write permission needed), the caller check
/// without a member, then "Native Computer Use permission setup is
/// available on macOS.".
CommandAnswer setup_computer_use(Shell& shell, std::string_view window_label, const std::string& context_generation);

}  // namespace zorla::desktop::core
