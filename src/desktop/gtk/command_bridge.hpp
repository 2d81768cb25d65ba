#pragma once

// The command bridge between a page and the shell: a script in a world of
// its own, injected into top-level frames only, takes the calls the page
// posts to its window ({zorlaInvoke: {id, command, args}}) and hands them
// to the native side with whether they came from the page itself or from a
// frame inside it; the answer goes back to the calling window as
// {zorlaReply: {id, ok, value | error}}. A page cannot reach that world,
// nor forge a trusted event. The native side is the view's host, which gets
// the window's label and the engine's address of the page, never what the
// page says.

#include <webkit2/webkit2.h>

#include <string>

#include "desktop/gtk/web_views.hpp"

namespace zorla::desktop::gtk {

/// The script world of the bridge and the name of its message handler.
inline constexpr const char* k_bridge_world = "zorla-bridge";
inline constexpr const char* k_bridge_handler = "zorla";

/// Puts the bridge into `content` (the user content manager of `view`) for
/// the window labelled `label`; the calls go to `host`, which must outlive
/// the view. Main thread.
void install_command_bridge(WebKitUserContentManager* content, WebKitWebView* view, std::string label,
                            WebViewHost& host);

}  // namespace zorla::desktop::gtk
