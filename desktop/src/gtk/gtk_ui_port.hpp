#pragma once

// The shell's port over GTK with WebKitGTK's web views: what the
// application port does, and scripts, loads and addresses of the web view
// of a window.

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "gtk/app_port.hpp"

namespace zorla::desktop::gtk {

class GtkUiPort final : public GtkAppPort {
public:
    /// Made on the main thread, after the toolkit was initialised.
    GtkUiPort() = default;

    /// The web view of the window `label`, null without one. Main thread.
    WebKitWebView* web_view(std::string_view label) const;

protected:
    Result<void> run_view_script(GtkWidget* view, const std::string& script) override;
    Result<void> load_view(GtkWidget* view, const std::string& url) override;
    Result<std::string> view_address(GtkWidget* view) override;
};

}  // namespace zorla::desktop::gtk
