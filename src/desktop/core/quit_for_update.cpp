/*
 * Lets the shell quit for an update only after the web server's progress report names an install
 * in restart mode for this process. It then hands the final decision to the main thread and blocks
 * until that thread answers. The guards run in order: a current writable context, no pending
 * reset, a known web UI address, the caller's window and origin, then the progress request sent
 * with the context generation. The context is checked again just before posting and once more by
 * `check_context_on_main_thread`, whose verdict arrives through a one-shot channel.
 */
#include "desktop/core/quit_for_update.hpp"

#include <nlohmann/json.hpp>

#include "desktop/core/bridge_routes.hpp"
#include "desktop/core/context_guards.hpp"
#include "desktop/core/messages.hpp"
#include "json/record.hpp"

namespace zorla::desktop::core {

bool progress_names_this_restart(const json::Value& progress, std::uint32_t process_id) {
    if (!progress.is_object()) return false;
    const auto data = progress.find("data");
    if (data == progress.end() || !data->is_object()) return false;
    // An exact, case-sensitive match; a missing key or a non-string value fails.
    const auto text_is = [&](const char* key, std::string_view expected) {
        const auto found = data->find(key);
        return found != data->end() && found->is_string() && found->get_ref<const std::string&>() == expected;
    };
    if (!text_is("phase", "installing") || !text_is("installMode", "restart")) return false;
    const auto pid = data->find("nativePid");
    if (pid == data->end()) return false;
    // The JSON library keeps unsigned and signed integers apart. A floating value such as 4242.0
    // matches neither branch and is refused.
    if (pid->is_number_unsigned()) return pid->get<std::uint64_t>() == process_id;
    // A signed integer counts only when it is non-negative. For example, a signed 4242 matches
    // process 4242, and -1 never matches.
    if (pid->is_number_integer()) return pid->get<std::int64_t>() >= 0 && pid->get<std::int64_t>() == process_id;
    return false;
}

CommandAnswer wait_for_update_restart(OneShotReceiver<Result<void>> verdict) {
    std::optional<Result<void>> outcome = verdict.wait();
    // No outcome means the sender was dropped without sending, which happens when the main-thread
    // job went away unrun.
    if (!outcome) return Error::message(messages::k_update_restart_cancelled);
    if (!outcome->ok()) return std::move(*outcome).error();
    return json::Value(nullptr);
}

CommandAnswer quit_for_update(const ShellRef& shell, std::string_view window_label,
                              const std::string& context_generation) {
    // `NeedsWrite::yes`: a read-only context cannot quit for an update.
    auto captured = require_current_context(shell->layout(), context_generation, NeedsWrite::yes);
    if (!captured.ok()) return std::move(captured).error();
    if (reset_pending_for_current_context(*shell)) return Error::message(messages::k_finish_reset_before_update);
    const auto bridge_text = shell->bridge_url.get();
    if (!bridge_text) return Error::message(messages::k_still_starting);
    auto address = calling_webview_url(*shell, window_label);
    if (!address.ok()) return std::move(address).error();
    auto bridge = util::parse_url(*bridge_text);
    if (!bridge.ok()) return Error::message(bridge.error().to_string());
    // Unlike the quick-chat command, this origin test allows a user name or password in the page
    // address.
    if (window_label != k_main_window || !same_origin_as(*address, *bridge, Credentials::allowed)) {
        return Error::message(messages::k_update_main_window_only);
    }

    const std::string progress_url = bridge_route_url(*bridge_text, k_update_progress_route);
    // The request carries the captured context generation and is bounded by
    // `k_update_progress_timeout`.
    auto answer = get_from_bridge(progress_url, captured->generation, k_update_progress_timeout);
    if (!answer.ok()) return Error::message(answer.error().to_string());
    // Any status of 400 or above becomes an error naming the URL and the status, for example "…
    // request failed with HTTP 503".
    if (answer->status >= 400) {
        return Error::message(progress_url + " request failed with HTTP " + std::to_string(answer->status));
    }
    auto progress = json::read_document<json::Value>(answer->body);
    if (!progress.ok()) return Error::message("error decoding response body: " + progress.error().to_string());
    if (!progress_names_this_restart(*progress, shell->process_id())) {
        return Error::message(messages::k_no_verified_update);
    }

    std::optional<state::OwnershipContext> context = std::move(*captured);
    // Checked again after the request, which may have run up to its time-out while the context
    // changed.
    if (auto still = ensure_context_current(shell->layout(), context); !still.ok()) return std::move(still).error();
    auto [sender, receiver] = make_one_shot<Result<void>>();
    // The job alone owns the sending end: dropped unrun, it closes the
    // channel (a copy kept here would keep the wait below from ever ending).
    auto reply = std::make_shared<OneShotSender<Result<void>>>(std::move(sender));
    // The lambda is `mutable` so that the sender can be moved out of the shared pointer into the
    // main-thread check.
    auto posted = shell->ui().post_to_main_thread([shell, context, reply = std::move(reply)]() mutable {
        check_context_on_main_thread(*shell, context, std::move(*reply));
    });
    // A failed post drops the job and its sender, and the command answers at once without waiting.
    if (!posted.ok()) return Error::message(posted.error().to_string());
    // Blocks this command task until the main thread sends a verdict or drops the sender.
    return wait_for_update_restart(std::move(receiver));
}

}  // namespace zorla::desktop::core
