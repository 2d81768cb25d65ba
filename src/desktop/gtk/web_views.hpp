#pragma once

// The web views of the shell's windows (WebKitGTK), behind a boundary that
// lets a program take the web engine in only when it opens the first window
// that needs one: the desktop shell links them in, the tray program loads
// them from the module beside it the first time it opens an information
// window, so that until then neither the engine's libraries nor any of its
// processes are in the tray's process.
//
// Across the boundary go only the interfaces of this header, plain values
// and the toolkit's own objects: the web views call nothing else of the
// program (the module is linked so that it cannot), and whatever their
// handlers need of the shell (window events, the link policy, command
// calls, the shell's own pages) they ask of the program's `WebViewHost`.
// Everything here runs on the main thread.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/core/web_window.hpp"
#include "desktop/core/window_events.hpp"
#include "desktop/manifest/command_access.hpp"

namespace zorla::desktop::gtk {

/// One command call of a page, as the engine reports it.
struct PageCall {
    std::string command;
    /// The call's arguments, always an object.
    nlohmann::json arguments = nlohmann::json::object();
    /// The label of the calling window (and of its web view).
    std::string window_label;
    manifest::FrameKind frame = manifest::FrameKind::main;
    /// The engine's address of the calling page, never what the page says.
    std::string page_address;
};

/// The answer a page gets to its call: a JSON value, or a failure text.
struct PageAnswer {
    bool ok = false;
    nlohmann::json value;
    std::string failure;
};

/// Gives the calling page its answer. Main thread, at most once.
using AnswerPage = std::function<void(const PageAnswer& answer)>;

/// One of the shell's own pages, served under the asset scheme.
struct OwnPage {
    std::string content;
    std::string content_type;
};

/// What the web views ask of the program. Main thread.
class WebViewHost {
public:
    virtual ~WebViewHost() = default;

    /// A close request, a gain or loss of focus of the window `label`.
    virtual core::EventDecision on_window_event(std::string_view label, core::WindowEvent event) = 0;
    /// A page load of `main` started or finished.
    virtual void on_page_load(std::string_view label, core::PageLoadEvent event) = 0;
    /// Whether the page of the window `label` (an information window when
    /// `information`) may navigate to `link`.
    virtual core::NavigationDecision on_navigation(std::string_view label, bool information,
                                                   const std::string& link) = 0;
    /// A page of the window `label` asked to open `link` in a new window;
    /// the web view opens none.
    virtual void on_new_window(std::string_view label, bool information, const std::string& link) = 0;
    /// `main`'s page at `page_address` was laid out and drawn: the loading
    /// page is on screen when it is the shell's own.
    virtual void on_loading_page_drawn(const std::string& page_address) = 0;
    /// A command call of a page; `answer` is called once, on the main
    /// thread, now or later.
    virtual void on_page_call(PageCall call, AnswerPage answer) = 0;
    /// The shell's own page requested at `address` under the asset scheme
    /// (`path` its path); none when the address is not one of the shell's
    /// own pages or there is no such page.
    virtual std::optional<OwnPage> own_page(const std::string& address, const std::string& path) = 0;
    /// The start theme of `main`'s loading page ("light", "dark"), if any.
    virtual std::optional<std::string> startup_theme_mode() = 0;
    /// The user agent of a window whose request names none.
    virtual std::string default_user_agent() = 0;
};

/// A window as built: the window, its web view, and the box that holds the
/// view (where the main window's menu bar goes on top).
struct WebViewWindow {
    GtkWindow* window = nullptr;
    GtkWidget* view = nullptr;
    GtkWidget* box = nullptr;
};

class WebViews {
public:
    virtual ~WebViews() = default;

    /// Builds the window of `request` with its web view, placed in the
    /// centre of the screen, starts loading its address and shows it.
    /// `main` also shows the loading page's background and tells the host
    /// when its page is drawn.
    virtual WebViewWindow build_window(const core::WebWindowRequest& request) = 0;
    /// Runs `script` in the page of `view`; what it returns or throws is
    /// not waited for.
    virtual void run_script(GtkWidget* view, const std::string& script) = 0;
    /// Loads `url` in `view`.
    virtual void load(GtkWidget* view, const std::string& url) = 0;
    /// The current address of `view`, none before it has one.
    virtual std::optional<std::string> address(GtkWidget* view) = 0;
};

/// The web views over `host`, which outlives them and every window they
/// build.
std::unique_ptr<WebViews> make_web_views(WebViewHost& host);

/// The module that holds the web views, beside the programs, and the one
/// name it exports: a function of the type `WebViewsEntry` that answers
/// `make_web_views(*host).release()`.
inline constexpr std::string_view k_web_views_module = "varnholt-zorla-web-views.so";
inline constexpr const char* k_web_views_entry = "zorla_make_web_views";
using WebViewsEntry = WebViews* (*)(WebViewHost* host);

}  // namespace zorla::desktop::gtk
