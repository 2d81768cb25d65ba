#pragma once

// The command bridge between a page and the shell: a script in a world of
// its own, injected into top-level frames only, takes the calls the page
// posts to its window ({zorlaInvoke: {id, command, args}}) and hands them
// to the native side with whether they came from the page itself or from a
// frame inside it; the answer goes back to the calling window as
// {zorlaReply: {id, ok, value | error}}. A page cannot reach that world,
// nor forge a trusted event. The native side asks the manifest's access
// list with the window's label and the engine's address of the page, never
// with what the page says, and answers on the main thread.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gtk/main_thread.hpp"
#include "manifest/command_access.hpp"
#include "util/error.hpp"

namespace zorla::desktop::gtk {

/// The script world of the bridge and the name of its message handler.
inline constexpr const char* k_bridge_world = "zorla-bridge";
inline constexpr const char* k_bridge_handler = "zorla";

/// Answers one call: a JSON value, or a failure whose text the page gets.
/// May be called from any thread, once.
using BridgeReply = std::function<void(Result<nlohmann::json>)>;

/// Routes one admitted call; false for a name without a route (the page is
/// then told "command <name> not found" and `reply` is dropped unused).
using BridgeRoute = std::function<bool(std::string_view command, nlohmann::json arguments,
                                       std::string_view window_label, BridgeReply reply)>;

/// Puts the bridge into `content` (the user content manager of `view`) for
/// the window labelled `label`. `access` and `main_thread` must outlive the
/// view; `route` is kept as long as the content manager.
void install_command_bridge(WebKitUserContentManager* content, WebKitWebView* view, std::string label,
                            const manifest::CommandAccessList& access, MainThread& main_thread, BridgeRoute route);

}  // namespace zorla::desktop::gtk
