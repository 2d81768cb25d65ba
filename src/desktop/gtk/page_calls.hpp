#pragma once

// What a program answers its web views for a page (`WebViewHost`): the
// command calls of pages, admitted by the description's access list with
// the window's label and the engine's address of the page, and the shell's
// own pages under the asset scheme, from the embedded assets.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/gtk/main_thread.hpp"
#include "desktop/gtk/web_views.hpp"
#include "desktop/manifest/app_manifest.hpp"
#include "util/error.hpp"

namespace zorla::desktop::gtk {

/// Answers one admitted call: a JSON value, or a failure whose text the page
/// gets. May be called from any thread, once.
using BridgeReply = std::function<void(Result<nlohmann::json>)>;

/// Routes one admitted call; false for a name without a route (the page is
/// then told "command <name> not found" and `reply` is dropped unused).
using BridgeRoute = std::function<bool(std::string_view command, nlohmann::json arguments,
                                       std::string_view window_label, BridgeReply reply)>;

/// Asks `access` about `call` and hands an admitted one to `route`; a
/// refused or unrouted call is answered at once with its text. `answer` is
/// called once, on the main thread of `main_thread` (a reply after the loop
/// has ended is dropped: the page is gone with it). Main thread.
void answer_page_call(const manifest::CommandAccessList& access, MainThread& main_thread, PageCall call,
                      AnswerPage answer, const BridgeRoute& route);

/// The shell's own page of `manifest` at `address` (`path` its path), none
/// for an address of another origin or a file that is not embedded.
std::optional<OwnPage> embedded_page(const manifest::DesktopAppManifest& manifest, const std::string& address,
                                     const std::string& path);

}  // namespace zorla::desktop::gtk
