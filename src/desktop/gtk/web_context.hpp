#pragma once

// The one web context of the shell's web views: the shell's own pages
// served under the asset scheme (to addresses of that scheme only, as the
// host of the requesting view answers them), which the engine treats as a
// secure origin. The context is made with the first view.

#include <webkit2/webkit2.h>

#include "desktop/gtk/web_views.hpp"

namespace zorla::desktop::gtk {

/// A new web view in the shared context with the user content manager
/// `content`; `host` answers its requests for the shell's own pages and
/// must outlive it. Main thread.
WebKitWebView* new_shell_web_view(WebKitUserContentManager* content, WebViewHost& host);

/// The host of a view made by `new_shell_web_view`; null for another view.
WebViewHost* shell_web_view_host(WebKitWebView* view);

}  // namespace zorla::desktop::gtk
