/*
 * Checks an attention-badge request in full and then reports that badges are unsupported. The
 * checks run in a fixed order, and the first one that fails decides the error. A request that
 * passes every check sets nothing and answers {"supported": false}.
 */
#include "desktop/core/dock_badge.hpp"

#include <nlohmann/json.hpp>

#include "desktop/core/context_guards.hpp"
#include "desktop/core/messages.hpp"

namespace zorla::desktop::core {

CommandAnswer set_attention_badge(Shell& shell, std::string_view window_label, std::uint32_t count,
                                  const std::string& context_generation) {
    auto context = require_current_context(shell.layout(), context_generation, NeedsWrite::no);
    if (!context.ok()) return std::move(context).error();
    const std::optional<util::Url> bridge = parsed_bridge_url(shell);
    if (!bridge) return Error::message(messages::k_still_starting);
    auto address = calling_webview_url(shell, window_label);
    if (!address.ok()) return std::move(address).error();
    // The address is read before the label is tested, so a non-main window whose address cannot be
    // read gets that error instead.
    if (window_label != k_main_window) return Error::message(messages::k_badge_main_window_only);
    if (!same_origin_as(*address, *bridge, Credentials::refused)) return Error::message(messages::k_badge_not_local);
    // A count of 9999 passes and a count of 10000 is refused.
    if (count >= k_badge_count_limit) return Error::message(messages::k_badge_count_too_large);
    json::Value answer = json::Value::object();
    answer["supported"] = false;
    return answer;
}

}  // namespace zorla::desktop::core
