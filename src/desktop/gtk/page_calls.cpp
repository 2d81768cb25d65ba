/*
 * Hands pages' command calls to the access list and to a route given by the caller, and serves the
 * shell's own pages from the embedded assets. `dispatch_command_call` judges each call. An
 * admitted call gets a reply that turns its outcome into a `PageAnswer` and delivers it on the
 * main thread. A refused call is answered directly with the refusal text.
 */
#include "desktop/gtk/page_calls.hpp"

#include <memory>
#include <utility>

namespace zorla::desktop::gtk {

void answer_page_call(const manifest::CommandAccessList& access, MainThread& main_thread, PageCall call,
                      AnswerPage answer, const BridgeRoute& route) {
    // The window label fills both of the caller's first two fields.
    const manifest::CommandCaller caller{call.window_label, call.window_label, call.frame, call.page_address};
    // Shared so that the reply and the refusal path can both reach the one answer, because the
    // reply may outlive this call and run on another thread.
    auto shared_answer = std::make_shared<AnswerPage>(std::move(answer));
    manifest::dispatch_command_call(
        access, call.command, caller,
        [&](std::string_view name, std::span<const manifest::GrantEntry* const>) {
            BridgeReply reply = [shared_answer, &main_thread](Result<nlohmann::json> outcome) {
                PageAnswer given;
                given.ok = outcome.ok();
                if (given.ok) {
                    given.value = std::move(*outcome);
                } else {
                    given.failure = outcome.error().to_string();
                }
                // Already on the main thread, the answer is given at once rather than queued
                // behind other work.
                if (main_thread.is_current()) {
                    (*shared_answer)(given);
                    return;
                }
                auto posted = main_thread.post([shared_answer, given = std::move(given)] { (*shared_answer)(given); });
                // The loop has ended: the page is gone with it.
                if (!posted.ok()) return;
            };
            return route(name, std::move(call.arguments), call.window_label, std::move(reply));
        },
        [&](std::string refusal) {
            PageAnswer refused;
            refused.failure = std::move(refusal);
            (*shared_answer)(refused);
        });
}

std::optional<OwnPage> embedded_page(const manifest::DesktopAppManifest& manifest, const std::string& address,
                                     const std::string& path) {
    // Only an address of the local origin is served; any other origin or a missing asset gives no
    // page.
    if (manifest::classify_page_address(address).kind != manifest::PageOrigin::Kind::local) return std::nullopt;
    auto content = manifest.assets.get(path);
    if (!content.ok()) return std::nullopt;
    return OwnPage{std::move(*content), std::string(manifest::EmbeddedWebAssets::content_type(path))};
}

}  // namespace zorla::desktop::gtk
