#pragma once

// `zorla_open_artifact_in_browser`: asks the web server whether a saved
// artifact exists for the current data set, then has the system open its
// content address, tagged with the context generation, in the user's
// browser. The shell downloads nothing and writes nothing.

#include <string>
#include <string_view>

#include "desktop/core/command_support.hpp"
#include "desktop/core/shell.hpp"

namespace zorla::desktop::core {

/// "artifact_" followed by 36 hexadecimal digits (either case) or "-", in
/// any mix.
bool is_artifact_id(std::string_view id);

/// The command body; blocking (ownership files, one request of at most
/// 5 s), for the pool of the command tasks.
CommandAnswer open_artifact_in_browser(Shell& shell, std::string_view window_label, const std::string& artifact_id,
                                       const std::string& context_generation);

}  // namespace zorla::desktop::core
