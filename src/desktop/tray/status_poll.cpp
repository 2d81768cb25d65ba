/*
 * Gathers the tray's status and posts it to the main thread. The steps are: resolve the ownership
 * context, clear the shell's caches if it changed, and start the harness usage poll. Then it asks
 * the daemon, or reads the live status file, and summarizes the result. Attention data is then
 * fetched from the bridge. The summary is blanked and the attention record discarded if the
 * context changed meanwhile, so no data from one context lands under another.
 */
#include "desktop/tray/status_poll.hpp"

#include <utility>

#include "api/loopback_client.hpp"
#include "desktop/bootstrap/ownership_and_usage.hpp"
#include "cli/service_probes.hpp"
#include "cli/status_replies.hpp"
#include "desktop/core/bridge_routes.hpp"
#include "desktop/core/context_guards.hpp"
#include "desktop/core/harness_usage.hpp"
#include "desktop/core/ownership_watcher.hpp"
#include "state/records.hpp"
#include "state/user_config.hpp"
#include "desktop/tray/bridge_data.hpp"
#include "desktop/tray/rendering.hpp"
#include "desktop/tray/tray_actions.hpp"

namespace zorla::desktop::tray {

namespace {

constexpr std::string_view k_questions_route = "/api/chat/questions";
constexpr std::string_view k_permissions_route = "/api/chat/permissions";
constexpr std::string_view k_breaks_route = "/api/members/breaks";
constexpr std::string_view k_phone_route = "/api/mobile/status";
constexpr std::string_view k_control_plane_route = "/api/control-plane/members/";
constexpr std::string_view k_members_route = "/api/members/";

std::optional<state::OwnershipContext> resolve_context(const state::StateLayout& layout) {
    auto resolved = state::resolve_ownership_context(layout);
    // Any resolution error is treated as having no context.
    if (!resolved.ok()) return std::nullopt;
    return std::move(*resolved);
}

std::optional<json::Value> fetch(std::string_view base, std::string_view generation, std::string_view path) {
    return core::fetch_bridge_data(base, generation, path, core::k_tray_request_timeout);
}

/// Step 2 and 3: notes the generation this poll sees; on a change empties
/// what the shell cached for the old context, posts the reset task and,
/// where no ownership watcher asks for it, requests the new context's
/// usage, which this poll then starts.
void follow_context_change(const core::ShellRef& shell, const std::optional<state::OwnershipContext>& context) {
    std::optional<std::string> generation;
    if (context) generation = context->generation;
    // Comparing and replacing in one access means the change is reported only once.
    const bool changed = shell->tray_status_context.with([&](std::optional<std::string>& seen) {
        const bool differs = seen != generation;
        seen = generation;
        return differs;
    });
    if (!changed) return;
    // Each cache of the old context is emptied before the reset task is posted, so nothing shows
    // the old context's usage, members or attention.
    shell->usage_answer.set({});
    shell->harness_usage.set(std::nullopt);
    shell->tray_status.set(nullptr);
    shell->member_avatars.set({});
    shell->member_labels.set({});
    shell->member_digest.set(std::nullopt);
    core::post_poller_reset_task(shell, context);
    if (!shell->ownership_watched.load()) shell->usage_refresh_requested.store(true);
}

/// The daemon's answer for `context`, or nothing: no answer, a status
/// outside 2xx, a body that does not read, or an ownership block of
/// another context.
std::optional<cli::StatusResponse> daemon_status(const state::ZorlaConfig& settings,
                                                 const state::OwnershipContext& context) {
    api::LoopbackRequest request;
    request.host = settings.host;
    request.port = settings.port;
    request.method = "GET";
    request.path = "/status";
    request.context = context.generation;
    auto body = api::send_loopback_request_for_body(request);
    if (!body.ok()) return std::nullopt;
    auto status = cli::parse_status_response_json(*body);
    // A reply whose ownership block is missing or names another context is discarded, so another
    // context's daemon is never shown.
    if (!status.ok() || !status->ownership || !bootstrap::same_ownership_key(*status->ownership, context)) {
        return std::nullopt;
    }
    return std::move(*status);
}

/// The members of the data set's live status file, all offline when the
/// context may not write.
std::vector<records::LiveStatusMember> live_status_members(const state::OwnershipContext& context,
                                                           std::chrono::system_clock::time_point now) {
    auto snapshot = state::read_live_status_snapshot(context.layout.web_status_file, now);
    if (!snapshot) return {};
    std::vector<records::LiveStatusMember> members = std::move(snapshot->members);
    // A context that may not write shows every member offline with no queued or scheduled jobs.
    if (!context.can_write) {
        for (records::LiveStatusMember& member : members) {
            member.status = "offline";
            member.working = false;
            member.queued_jobs = 0;
            member.scheduled_jobs = 0;
        }
    }
    return members;
}

std::set<std::string> members_on_break(const std::optional<json::Value>& data) {
    std::set<std::string> on_break;
    if (!data || !data->is_object()) return on_break;
    for (const auto& [id, value] : data->items()) {
        if (!value.is_object()) continue;
        const auto flag = value.find("onBreak");
        // Only a JSON boolean true counts; "onBreak": 1 or "true" is ignored.
        if (flag != value.end() && flag->is_boolean() && flag->get<bool>()) on_break.insert(id);
    }
    return on_break;
}

}  // namespace

state::ZorlaConfig tray_daemon_settings(const state::StateLayout& layout) {
    auto loaded = state::load_effective_config(layout, {});
    // If the config fails to load, the defaults are used.
    state::ZorlaConfig settings = loaded.ok() ? std::move(*loaded) : state::default_config();
    const std::uint16_t web_port = cli::web_port_from_open_url(settings);
    // The daemon port is made distinct from the web port taken from the open URL.
    return cli::settings_with_distinct_daemon_port(std::move(settings), web_port);
}

void refresh_member_routing(core::TrayAttention& record, const std::vector<std::string>& member_ids,
                            std::string_view base, std::string_view generation,
                            std::chrono::steady_clock::time_point monotonic_now, std::uint64_t unix_now_seconds) {
    std::vector<std::string> ids;
    for (const std::string& id : member_ids) {
        // Invalid ids are skipped and do not count toward k_routing_member_cap.
        if (ids.size() == k_routing_member_cap) break;
        if (core::is_valid_member_id(id)) ids.push_back(id);
    }
    // Fetching is skipped only within the refresh interval and for the same id list. A changed
    // member list forces a new fetch at once.
    if (record.routing_refreshed_at && monotonic_now - *record.routing_refreshed_at < k_routing_refresh_interval &&
        ids == record.routing_member_ids) {
        return;
    }
    // Saturates instead of overflowing when the seconds are converted to milliseconds.
    const std::uint64_t now_ms = unix_now_seconds > UINT64_MAX / 1000 ? UINT64_MAX : unix_now_seconds * 1000;
    std::map<std::string, MemberRouting> routing;
    bool fetched = false;
    for (const std::string& id : ids) {
        const auto control = fetch(base, generation, std::string(k_control_plane_route) + id);
        // A member whose control-plane reply is missing is left out of the map. A missing
        // model-routing reply only leaves the health data null.
        if (!control) continue;
        const auto model_routing = fetch(base, generation, std::string(k_members_route) + id + "/model-routing");
        json::Value health;
        if (model_routing && model_routing->is_object()) {
            if (const auto found = model_routing->find("health"); found != model_routing->end()) health = *found;
        }
        json::Value harness;
        if (control->is_object()) {
            if (const auto found = control->find("harness"); found != control->end()) harness = *found;
        }
        ModelRoute primary = read_model_route(harness);
        // A primary route with no id falls back to k_default_harness.
        if (primary.id.empty()) primary.id = k_default_harness;
        std::vector<ModelRoute> fallbacks;
        static const json::Value::json_pointer k_fallbacks("/modelRouting/fallbacks");
        if (control->is_object() && control->contains(k_fallbacks) && control->at(k_fallbacks).is_array()) {
            for (const json::Value& element : control->at(k_fallbacks)) {
                ModelRoute route = read_model_route(element);
                if (!route.id.empty()) fallbacks.push_back(std::move(route));
            }
        }
        MemberRouting member;
        member.primary = primary.id;
        // Block details are set only while the primary is blocked. The active fallback is the
        // first listed fallback that route_block finds unblocked, and there is none if all are
        // blocked.
        if (const auto block = route_block(health, now_ms, primary)) {
            member.blocked_until = block->until;
            member.block_reason = block->reason;
            for (const ModelRoute& route : fallbacks) {
                if (!route_block(health, now_ms, route)) {
                    member.active_fallback = route.id;
                    break;
                }
            }
        }
        for (const ModelRoute& route : fallbacks) member.fallbacks.push_back(route.id);
        routing[id] = std::move(member);
        fetched = true;
    }
    record.member_routing = std::move(routing);
    // The flag is true only if at least one member was fetched, so headings claim engine users
    // only when routing was actually read.
    record.routing_known = fetched;
    // The time is stamped even when every fetch failed, so a failed refresh also waits a full
    // interval before retrying.
    record.routing_refreshed_at = monotonic_now;
    record.routing_member_ids = std::move(ids);
}

void refresh_attention(core::TrayAttention& record, const std::vector<std::string>& member_ids,
                       std::string_view base, std::string_view generation,
                       std::chrono::steady_clock::time_point monotonic_now, std::uint64_t unix_now_seconds) {
    const auto questions_data = fetch(base, generation, k_questions_route);
    // If a fetch fails, the previous items of that kind are kept, so an unreachable route does not
    // empty the Inbox. Questions come first, then permissions.
    std::vector<NeedsItem> needs =
        questions_data ? read_pending_items(*questions_data, false) : keep_previous_needs(record.needs, false);
    const auto permissions_data = fetch(base, generation, k_permissions_route);
    std::vector<NeedsItem> permissions =
        permissions_data ? read_pending_items(*permissions_data, true) : keep_previous_needs(record.needs, true);
    needs.insert(needs.end(), std::make_move_iterator(permissions.begin()),
                 std::make_move_iterator(permissions.end()));
    record.needs = std::move(needs);
    // A failed breaks fetch gives an empty set, and a failed phone fetch clears the phone line.
    record.members_on_break = members_on_break(fetch(base, generation, k_breaks_route));
    const auto phone = fetch(base, generation, k_phone_route);
    record.phone_status = phone ? phone_status_line(*phone) : std::nullopt;
    refresh_member_routing(record, member_ids, base, generation, monotonic_now, unix_now_seconds);
}

TrayUpdate gather_tray_status(const core::ShellRef& shell, const TrayNeighbours& neighbours) {
    const state::StateLayout& layout = shell->layout();
    const std::optional<state::OwnershipContext> started = resolve_context(layout);
    std::optional<std::string> started_generation;
    if (started) started_generation = started->generation;
    follow_context_change(shell, started);

    // A usage poller that cannot be started leaves the request for a later poll.
    if (!core::start_harness_usage_poll(shell)) shell->usage_refresh_requested.store(true);
    const core::UsageAnswer usage = shell->usage_answer.get();
    const state::ZorlaConfig settings = tray_daemon_settings(layout);

    // The context is resolved again after the usage poll start. The summary uses this second
    // result, while the attention fetch uses the one from the start.
    const std::optional<state::OwnershipContext> current = resolve_context(layout);
    std::optional<cli::StatusResponse> status;
    std::vector<records::LiveStatusMember> fallback_members;
    SignedInUser user;
    std::optional<account_usage::AccountUsage> account_usage;
    std::optional<std::string> usage_error;
    if (current) {
        status = daemon_status(settings, *current);
        if (!status) fallback_members = live_status_members(*current, neighbours.system_now());
        user = state::read_user_config_credentials();
        user.email = current->actor.email.empty() ? std::nullopt : std::optional<std::string>(current->actor.email);
        if (usage.generation && *usage.generation == current->generation) {
            account_usage = usage.usage;
            usage_error = usage.error;
        }
    }
    TraySummary summary = summarize_usage_for_tray(settings.launch_at_login_policy, user,
                                                   status ? &*status : nullptr, fallback_members, account_usage,
                                                   usage_error);
    // If the context changed while the status was read, an empty summary replaces the real one so
    // the old context's data is not shown.
    if (current && !state::ownership_context_unchanged(layout, *current)) {
        summary = summarize_usage_for_tray(settings.launch_at_login_policy, SignedInUser{}, nullptr, {},
                                           std::nullopt, std::nullopt);
    }

    const std::optional<std::string> bridge_url = shell->bridge_url.get();
    // Attention is fetched only when a context, a bridge URL and a running summary are all
    // present.
    if (started && bridge_url && summary.running) {
        std::vector<std::string> member_ids;
        member_ids.reserve(summary.members.size());
        for (const TrayMember& member : summary.members) member_ids.push_back(member.id);

        const std::shared_ptr<const core::TrayAttention> taken = shell->tray_status.take();
        core::TrayAttention record;
        // A stored record is carried over only for the same generation, so earlier needs survive a
        // failed fetch only within one context.
        if (taken && taken->generation == started_generation) record = *taken;
        record.generation = started_generation;
        refresh_attention(record, member_ids, *bridge_url, *started_generation, shell->timer().now(),
                          unix_seconds(neighbours.system_now()));
        // The refreshed record is stored only if the starting context is still current. Otherwise
        // it is dropped.
        if (core::context_still_current(layout, started)) {
            shell->tray_status.set(std::make_shared<const core::TrayAttention>(std::move(record)));
        }
    }

    // The update carries the context seen at the start, matching the generation of the stored
    // attention record.
    return TrayUpdate{std::move(summary), started, started_generation};
}

void poll_tray_status(const core::ShellRef& shell, const std::shared_ptr<const TrayNeighbours>& neighbours) {
    TrayUpdate update = gather_tray_status(shell, *neighbours);
    // The update is moved into a task that is applied on the main thread. The result of posting it
    // is passed to best_effort.
    core::best_effort(shell->ui().post_to_main_thread(
        [shell, neighbours, update = std::move(update)] { apply_tray_update(*shell, *neighbours, update); }));
}

}  // namespace zorla::desktop::tray
