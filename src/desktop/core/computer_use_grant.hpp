#pragma once

// The Computer Use commands' shared caller check, and the consent commands
// (confirm and revoke for one member). This platform has no native
// Computer Use: once every check has passed, both fail with a fixed text.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/command_support.hpp"
#include "desktop/core/shell.hpp"
#include "util/url.hpp"

namespace zorla::desktop::core {

/// Proves a request comes from `main` showing the local web UI over plain
/// http on a loopback host: the web UI address must be known and a URL
/// ("Zorla is still starting."); the calling web view's address readable
/// (the framework's error); the window `main` and the page on the web UI's
/// origin ("Computer Use permission must be requested from Zorla's main
/// window."); no user name or password in either address, the web UI
/// address `http` on "[::1]", "127.0.0.1" or "localhost", and `member_id`,
/// when given, a valid member id ("Invalid local Computer Use request.").
/// Gives the parsed web UI address.
Result<util::Url> check_computer_use_request(Shell& shell, std::string_view window_label,
                                             const std::optional<std::string>& member_id);

/// `zorla_confirm_computer_use`: the context guard (write permission), the
/// caller check with `member_id`, then "Native Computer Use consent is
/// available on macOS.".
CommandAnswer confirm_computer_use(Shell& shell, std::string_view window_label, const std::string& member_id,
                                   ComputerUseScope scope, const std::string& context_generation);

/// `zorla_revoke_computer_use`: the same checks and answer.
CommandAnswer revoke_computer_use(Shell& shell, std::string_view window_label, const std::string& member_id,
                                  const std::string& context_generation);

}  // namespace zorla::desktop::core
