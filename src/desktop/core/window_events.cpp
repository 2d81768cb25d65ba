/*
 * Carries out the shell's window and link policy for the toolkit's events. A close request hides
 * `quick-chat` or `main` instead of closing it, and each `quick-chat` blur starts a watcher thread
 * that is given that blur's number. Link handlers parse the address, refuse artifact content, and
 * then either hand the link to the system opener or, for the bridge's own update and information
 * addresses, post the work to the main thread and deny the navigation. The handlers for `main`'s
 * close, the exit request, new-window links and `main`'s navigation stop early while a system
 * reset is pending for the current context.
 */
#include "desktop/core/window_events.hpp"

#include "desktop/core/context_guards.hpp"
#include "desktop/core/messages.hpp"
#include "desktop/core/navigation.hpp"
#include "desktop/core/quick_chat.hpp"
#include "platform/standard_error.hpp"
#include "util/url.hpp"

namespace zorla::desktop::core {

namespace {

constexpr std::string_view k_artifacts_path = "/api/artifacts/";

// Writes one line to standard error: the context text followed directly by the error's text, with
// no separator added here.
void report(std::string_view what, const Error& error) {
    platform::write_error_line(std::string(what) + error.to_string());
}

// A non-empty user name or a non-empty password each counts as credentials.
bool has_credentials(const util::Url& url) { return !url.username.empty() || !url.password.empty(); }

/// Artifact content opens through the artifact command, never by a link;
/// only its download path may.
bool is_artifact_content(const util::Url& url) {
    const std::string path = util::serialize_path(url);
    // E.g. "/api/artifacts/7/download" may open, but "/api/artifacts/7" and "/api/artifacts/7/raw"
    // are content and are refused.
    return path.starts_with(k_artifacts_path) && !path.ends_with("/download");
}

void open_external(Shell& shell, const util::Url& url, std::string_view failure) {
    // A failure to open is only logged under the caller's message; the caller's decision does not
    // change.
    if (auto opened = shell.ui().open_with_system(util::serialize_url(url)); !opened.ok()) {
        report(failure, opened.error());
    }
}

}  // namespace

std::optional<InformationSection> information_section_for_path(std::string_view path) {
    // The comparison is exact, so "/app-info/about/" or "/App-Info/about" gives no section.
    if (path == "/app-info/about") return InformationSection::about;
    if (path == "/app-info/policies") return InformationSection::policies;
    if (path == "/app-info/changelog") return InformationSection::changelog;
    if (path == "/app-info/licenses") return InformationSection::licenses;
    return std::nullopt;
}

std::string window_material_script(WindowMaterial material) {
    // The page is always told that liquid glass is unavailable.
    return "document.documentElement.dataset.windowMaterial = '" + std::string(window_material_name(material)) +
           "'; document.documentElement.dataset.liquidGlassAvailable = 'false';";
}

EventDecision on_desktop_window_event(const ShellRef& shell, std::string_view label, WindowEvent event) {
    if (label == k_quick_chat_window) {
        if (event == WindowEvent::close_requested) {
            // The window is hidden rather than closed, and preventing the close keeps the toolkit
            // from destroying it.
            best_effort(shell->ui().hide_window(label));
            return EventDecision::prevent;
        }
        if (event == WindowEvent::focus_lost) {
            // fetch_add returns the old count, so adding 1 gives this blur's own number; e.g. the
            // third blur gives 3, and that number goes to the watcher.
            const std::uint64_t blurs = shell->quick_chat_blurs.fetch_add(1) + 1;
            if (!shell->threads().start([shell, blurs] { auto_hide_quick_chat(shell, blurs); })) {
                fail_to_spawn_thread();
            }
        }
        // Every other `quick-chat` event, the blur included, goes on as reported.
        return EventDecision::proceed;
    }
    if (label == k_main_window && event == WindowEvent::close_requested) {
        // While a reset is pending, `main` stays open and visible, and no sign-in reset event is
        // sent.
        if (reset_pending_for_current_context(*shell)) return EventDecision::prevent;
        UiPort& ui = shell->ui();
        if (ui.has_window(k_main_window)) {
            // The event is sent only while `main` exists; a failed send is logged, and the window
            // is hidden anyway.
            if (auto sent = ui.run_script(k_main_window, k_sign_in_reset_script); !sent.ok()) {
                report(messages::k_sign_in_reset_failed, sent.error());
            }
        }
        best_effort(ui.hide_window(label));
        // Without a tray host nothing on the desktop shows the shell any
        // more: the log says once how to get it back and how to quit.
        if (!ui.has_tray_host() && !shell->told_no_tray_host.exchange(true)) {
            platform::write_error_line(messages::k_no_tray_host);
        }
        // `main` is never closed on request: it is hidden, or left open while a reset is pending.
        return EventDecision::prevent;
    }
    return EventDecision::proceed;
}

void on_page_load(Shell& shell, std::string_view label, PageLoadEvent event) {
    // Started loads are ignored, and when no material is set nothing is sent.
    if (event != PageLoadEvent::finished) return;
    const auto material = shell.window_material.get();
    if (!material) return;
    best_effort(shell.ui().run_script(label, window_material_script(*material)));
}

EventDecision on_run_event(Shell& shell, RunEvent event) {
    if (event != RunEvent::exit_requested) return EventDecision::proceed;
    if (!reset_pending_for_current_context(shell)) return EventDecision::proceed;
    // During a pending reset, `main` is brought forward and the exit is refused.
    show_main_window(shell);
    return EventDecision::prevent;
}

void on_new_window_link(Shell& shell, std::string_view link) {
    if (reset_pending_for_current_context(shell)) return;
    auto url = util::parse_url(link);
    if (!url.ok() || is_artifact_content(*url)) return;
    if (url->scheme != "http" && url->scheme != "https" && url->scheme != "mailto") return;
    if (has_credentials(*url)) return;
    open_external(shell, *url, messages::k_external_link_failed);
}

NavigationDecision on_information_link_request(const NavigationContext& context, std::string_view link) {
    Shell& shell = *context.shell;
    const bool reset_pending = shell.system_reset.with([&](const SystemResetState& reset) {
        // The navigation counts as blocked when the pending reset generation targets the layout's
        // current context.
        return reset_targets_current_context(shell.layout(), reset.pending_generation);
    });
    if (reset_pending) return NavigationDecision::deny;
    return open_information_link(context, link);
}

NavigationDecision open_information_link(const NavigationContext& context, std::string_view link) {
    Shell& shell = *context.shell;
    auto parsed = util::parse_url(link);
    // A link that cannot be parsed is denied in both windows.
    if (!parsed.ok()) return NavigationDecision::deny;
    const util::Url& url = *parsed;
    if (is_artifact_content(url)) return NavigationDecision::deny;

    const std::optional<util::Url> bridge = parsed_bridge_url(shell);
    // When there is no bridge URL, no link counts as same-origin.
    const bool same_origin_as_bridge = bridge && util::same_origin(*bridge, url);

    if (context.in_information_window) {
        if (same_origin_as_bridge) {
            // Only the exact address "/settings?section=updates&check=1", with no fragment and no
            // credentials, starts the update check. The check is posted to the main thread, and
            // this navigation is denied even if posting fails.
            if (!has_credentials(url) && util::serialize_path(url) == "/settings" &&
                url.query == "section=updates&check=1" && !url.fragment) {
                const ShellRef shell_ref = context.shell;
                if (auto posted = shell.ui().post_to_main_thread(
                        [shell_ref] { dispatch_menu_action(*shell_ref, "check-upgrades"); });
                    !posted.ok()) {
                    report(messages::k_update_menu_scheduling_failed, posted.error());
                }
                return NavigationDecision::deny;
            }
        } else {
            // Off the bridge origin nothing loads in the information window. A web link needs a
            // host and no credentials; a mail link needs a non-empty path, so a bare "mailto:" is
            // denied without opening anything.
            const bool web = (url.scheme == "http" || url.scheme == "https") && !url.host.empty() &&
                             !has_credentials(url);
            const bool mail = url.scheme == "mailto" && !util::serialize_path(url).empty();
            if (web || mail) open_external(shell, url, messages::k_information_link_failed);
            return NavigationDecision::deny;
        }
    }

    // Reached for `main`, and for same-origin links in the information window other than the
    // update check. Links off the bridge origin load in place.
    if (!same_origin_as_bridge) return NavigationDecision::allow;
    // Only the exact query "window=1", with no fragment and no credentials, asks for an
    // information window: "/app-info/about?window=1" does, but "/app-info/about?window=1#x" loads
    // in place.
    if (has_credentials(url) || url.query != "window=1" || url.fragment) return NavigationDecision::allow;
    const auto section = information_section_for_path(util::serialize_path(url));
    // Any other same-origin path loads in place.
    if (!section) return NavigationDecision::allow;
    const ShellRef shell_ref = context.shell;
    const InformationSection wanted = *section;
    // The window is opened on the main thread. A failure to post and a failure to open are each
    // only logged, and the navigation is denied either way, so the web view stays where it was.
    if (auto posted = shell.ui().post_to_main_thread([shell_ref, wanted] {
            if (auto opened = shell_ref->tray().open_information_window(*shell_ref, wanted); !opened.ok()) {
                report(messages::k_information_window_failed, opened.error());
            }
        });
        !posted.ok()) {
        report(messages::k_information_scheduling_failed, posted.error());
    }
    return NavigationDecision::deny;
}

void on_information_window_new_window(const NavigationContext& context, std::string_view link) {
    // The window never opens another: the link is handled as a navigation
    // of its own, whose answer does not matter here.
    [[maybe_unused]] const NavigationDecision decision = open_information_link(context, link);
}

}  // namespace zorla::desktop::core
