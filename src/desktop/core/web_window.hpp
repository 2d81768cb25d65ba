#pragma once

// One window with a web view, as the shell's logic and the tray describe it
// and the program builds it: its label, the address it loads, its title and
// sizes, and whose handlers it gets. The program places every such window
// in the centre of the screen, bridges its page to the command router and
// leaves everything else at the toolkit's defaults (shown, decorated).

#include <optional>
#include <string>

#include "desktop/core/ports.hpp"

namespace zorla::desktop::core {

struct WebWindowRequest {
    /// The section of an information window ("info-" + the section name),
    /// whose web view gets the navigation handler `open_information_link`
    /// (with `in_information_window` set) and the new-window handler
    /// `on_information_window_new_window`. None for the shell's own
    /// windows (`main`, `quick-chat`), whose links follow `main`'s rules.
    std::optional<InformationSection> section;
    std::string label;
    /// The address the window loads.
    std::string url;
    std::string title;
    /// Inner size and minimum inner size, logical pixels.
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    /// The web view's user agent; empty for the shell's own.
    std::string user_agent;

    friend bool operator==(const WebWindowRequest&, const WebWindowRequest&) = default;
};

}  // namespace zorla::desktop::core
