#pragma once

// The desktop shell's port: the application port, whose windows' web views
// are WebKitGTK's (the shell links the web views in).

#include <webkit2/webkit2.h>

#include <string_view>

#include "desktop/gtk/app_port.hpp"

namespace zorla::desktop::gtk {

class GtkUiPort final : public GtkAppPort {
public:
    /// Made on the main thread, after the toolkit was initialised.
    GtkUiPort() = default;

    /// The web view of the window `label`, null without one. Main thread.
    WebKitWebView* web_view(std::string_view label) const;
};

}  // namespace zorla::desktop::gtk
