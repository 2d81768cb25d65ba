/*
 * Opens a saved artifact in the system browser after a chain of checks: the ownership context
 * resolves, is verified and matches the caller's generation, no reset is pending, the id has the
 * artifact shape, and the caller is the main page. The artifact is then looked up on the web
 * server and confirmed by its id, the context is checked again, and the content address, with the
 * generation in its query, is handed to the system opener. Each failure returns a message for the
 * user instead.
 */
#include "desktop/core/artifact_preview.hpp"

#include <algorithm>

#include "api/product_api.hpp"
#include "desktop/core/bridge_routes.hpp"
#include "desktop/core/context_guards.hpp"
#include "desktop/core/messages.hpp"
#include "json/record.hpp"
#include "state/ownership.hpp"

namespace zorla::desktop::core {

namespace {

constexpr std::string_view k_artifact_prefix = "artifact_";
// 9 characters of "artifact_" plus 36.
constexpr std::size_t k_artifact_id_size = 45;

/// Whether the lookup answer confirms the artifact: success true and
/// `data.id` equal to the identifier.
bool confirms_artifact(std::string_view body, std::string_view artifact_id) {
    auto value = json::read_document<json::Value>(body);
    if (!value.ok() || !value->is_object()) return false;
    const auto success = value->find("success");
    if (success == value->end() || !success->is_boolean() || !success->get<bool>()) return false;
    const auto data = value->find("data");
    if (data == value->end() || !data->is_object()) return false;
    const auto id = data->find("id");
    // A successful answer naming a different id is refused.
    return id != data->end() && id->is_string() && id->get_ref<const std::string&>() == artifact_id;
}

}  // namespace

bool is_artifact_id(std::string_view id) {
    if (id.size() != k_artifact_id_size || !id.starts_with(k_artifact_prefix)) return false;
    const std::string_view rest = id.substr(k_artifact_prefix.size());
    // Hex digits and "-" may mix in any position; no grouping is checked.
    return std::all_of(rest.begin(), rest.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    });
}

CommandAnswer open_artifact_in_browser(Shell& shell, std::string_view window_label, const std::string& artifact_id,
                                       const std::string& context_generation) {
    auto resolved = state::resolve_ownership_context(shell.layout());
    if (!resolved.ok()) return Error::message(resolved.error().outermost_text());
    if (!resolved->has_value()) return Error::message(messages::k_select_verified);
    const state::OwnershipContext context = std::move(**resolved);
    // A stale generation from the caller is refused before any request is sent.
    if (context.generation != context_generation) return Error::message(messages::k_artifact_context_changed);
    if (reset_pending_for_current_context(shell)) return Error::message(messages::k_finish_reset_first);
    if (!is_artifact_id(artifact_id)) return Error::message(messages::k_choose_saved_artifact);

    auto bridge = check_main_page_caller(shell, window_label, messages::k_artifact_main_window_only);
    if (!bridge.ok()) return std::move(bridge).error();

    auto lookup = util::resolve_absolute_path(*bridge, "/api/artifacts/" + artifact_id);
    if (!lookup.ok()) return Error::message(lookup.error().to_string());
    auto answer = get_from_bridge(util::serialize_url(*lookup), context.generation, k_artifact_lookup_timeout);
    // Transport errors, statuses of 400 and above, and unconfirmed bodies all give the same
    // message.
    if (!answer.ok() || answer->status >= 400 || !confirms_artifact(answer->body, artifact_id)) {
        return Error::message(messages::k_artifact_unavailable);
    }

    auto content = util::resolve_absolute_path(*bridge, "/api/artifacts/" + artifact_id + "/content");
    if (!content.ok()) return Error::message(content.error().to_string());
    // Checked again after the lookup, which can take up to its timeout, so a context that changed
    // meanwhile is not opened.
    if (!context_still_current(shell.layout(), context)) return Error::message(messages::k_artifact_context_changed);
    // Replaces any query the resolved address had with the encoded generation.
    content->query = "context=" + api::encode_query_value(context.generation);
    if (!shell.ui().open_with_system(util::serialize_url(*content)).ok()) {
        return Error::message(messages::k_browser_not_opened);
    }
    // Success answers JSON null.
    return json::Value(nullptr);
}

}  // namespace zorla::desktop::core
