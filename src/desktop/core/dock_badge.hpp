#pragma once

// `zorla_set_attention_badge`: the Inbox count as a badge, which this
// platform does not show; the request is still checked in full.

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/core/command_support.hpp"
#include "desktop/core/shell.hpp"

namespace zorla::desktop::core {

/// The largest count a badge shows, plus one.
inline constexpr std::uint32_t k_badge_count_limit = 10000;

/// The context guard (no write permission needed); the web UI address
/// known and a URL ("Zorla is still starting."); the web view's address
/// readable; the window `main` ("The Inbox badge is managed by Zorla's main
/// window."); the page on the web UI's origin without user name or
/// password ("The badge request is not from the local Zorla app."); `count`
/// below 10000 ("The Inbox count exceeds the supported badge range.").
/// Answers {"supported": false}.
CommandAnswer set_attention_badge(Shell& shell, std::string_view window_label, std::uint32_t count,
                                  const std::string& context_generation);

}  // namespace zorla::desktop::core
