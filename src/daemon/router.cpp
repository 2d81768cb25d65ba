#include "daemon/router.hpp"

#include <array>
#include <memory>
#include <utility>

#include "daemon/actions.hpp"
#include "daemon/bridge_sync.hpp"
#include "daemon/context/daemon_events.hpp"
#include "daemon/context/messages.hpp"
#include "daemon/http/request_body.hpp"
#include "daemon/ownership_routes.hpp"
#include "daemon/remote_step.hpp"
#include "daemon/runs/runs.hpp"
#include "daemon/runs/work_queue.hpp"
#include "daemon/status.hpp"
#include "platform/memory_advice.hpp"
#include "state/daemon_log.hpp"
#include "state/drain.hpp"
#include "state/records.hpp"

namespace zorla::daemon {

namespace {

constexpr std::string_view k_ownership_prefix = "/ownership/";
constexpr std::string_view k_runs_prefix = "/runs/";

/// The answer of a listing of whole records (GET /queue, GET /runs): the
/// records were read afresh, many small pieces of one large working set on
/// whichever pool thread served it; once they are written into the answer,
/// that memory goes back to the system rather than staying with the thread.
template <class Response>
http::Reply whole_records_reply(Response response) {
    http::Reply reply = http::json_reply(200, response);
    response = Response();
    platform::release_free_memory();
    return reply;
}
constexpr std::string_view k_logs_suffix = "/logs";

constexpr std::array<std::string_view, 8> k_private_paths{
    "/runs", "/logs", "/sync", "/queue", "/channels", "/heartbeat", "/telemetry", "/telemetry/flush",
};

http::Reply refusal(std::uint16_t status, std::string_view message) {
    return http::lifecycle_reply(status, false, std::string(message));
}

Result<http::Reply> ownership_route(const http::LocalRequest& request, ServiceContext& context) {
    const OwnershipRequest owned{
        request.method, request.path, request.body, request.origin.has_value(), request.ownership_control,
    };
    const OwnershipRouteEnvironment environment{
        context.layout, context.instance_id, context.native_drain, context.accepting_work, context.admission_owner,
    };
    auto reply = handle_ownership_route(owned, environment);
    if (!reply.ok()) return std::move(reply).error();
    return http::Reply{reply->status, std::move(reply->body)};
}

/// POST /stop: closes admission for good and fires the stop signal once; the
/// stop sequence itself runs in the service and is not awaited here.
http::Reply stop_service(ServiceContext& context) {
    close_for_stop(context);
    http::Reply reply = http::lifecycle_reply(200, true, std::string(messages::k_daemon_stopping));
    // The stop fires when the reply is released, after its answer has been
    // written: the service's end drops unfinished connection tasks, and the
    // caller must still get its answer.
    ServiceContext* stopping = &context;
    reply.hold = std::shared_ptr<void>(nullptr, [stopping](void*) { stopping->stop.fire(); });
    return reply;
}

http::Reply list_channels(const state::OwnershipContext& ownership) {
    auto channels = state::read_channels_state(ownership.layout);
    if (channels.ok() && channels->has_value()) return http::json_reply(200, **channels);
    return http::json_reply(200, records::ChannelsState{});
}

/// PUT and POST /channels: the bridge stores the channels; the daemon
/// answers with the bridge's status, or 503 when the sync failed, and
/// always with the state it was sent.
Result<http::Reply> sync_channels(const http::LocalRequest& request, const ServiceContext& context,
                            const state::OwnershipContext& ownership) {
    auto state = http::parse_channels_state_body(request.body);
    if (!state.ok()) return std::move(state).error();
    auto status = sync_channels_with_bridge(context, ownership, *state);
    return http::json_reply(status.ok() ? *status : std::uint16_t{503}, *state);
}

/// POST /queue.
Result<http::Reply> enqueue(const http::LocalRequest& request, ServiceContext& context, const state::OwnershipContext& ownership) {
    auto body = http::parse_enqueue_request_body(request.body);
    if (!body.ok()) return std::move(body).error();
    runs::EnqueueOutcome outcome = runs::enqueue_work_item(context, *body, &ownership);
    return http::json_reply(outcome.status, outcome.item);
}

/// POST /runs.
Result<http::Reply> run(const http::LocalRequest& request, ServiceContext& context, const state::OwnershipContext& ownership) {
    auto body = http::parse_run_request_body(request.body);
    if (!body.ok()) return std::move(body).error();
    runs::StartedRun started = runs::start_run(context, *body, &ownership);
    return http::json_reply(started.status, started.run);
}

/// POST /telemetry.
Result<http::Reply> telemetry(const http::LocalRequest& request, const ServiceContext& context,
                        const state::OwnershipContext& ownership) {
    auto event = http::parse_telemetry_event_body(request.body);
    if (!event.ok()) return std::move(event).error();
    return http::json_reply(200, handle_telemetry_route(context, std::move(*event), ownership));
}

std::string_view strip_every_prefix(std::string_view text, std::string_view prefix) {
    while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return text;
}

std::string_view strip_every_suffix(std::string_view text, std::string_view suffix) {
    while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
    return text;
}

/// GET /runs/<id> and GET /runs/<id>/logs. The id is the path without every
/// leading "/runs/" (so "/runs//runs/abc" names abc); for the log also
/// without every trailing "/logs" and then every trailing "/".
http::Reply run_by_path(std::string_view path, const ServiceContext& context, const state::OwnershipContext& ownership) {
    const std::string_view id = strip_every_prefix(path, k_runs_prefix);
    if (path.ends_with(k_logs_suffix)) {
        const std::string_view log_id = strip_every_suffix(strip_every_suffix(id, k_logs_suffix), "/");
        runs::RunLogOutcome log = runs::read_run_log(ownership.layout, log_id);
        return http::json_reply(log.status, log.response);
    }
    auto found = runs::read_run_record_by_id(ownership.layout, id);
    if (!found.ok() || !found->has_value()) return http::Reply{404, "null"};
    return http::json_reply(200, runs::reconcile_stale_run(std::move(**found), context.instance_id, context.cleanup_confirmed));
}

/// The route table. `ownership` is the request's context when it is
/// current, else null; private routes are reached only with one.
Result<http::Reply> dispatch(const http::LocalRequest& request, ServiceContext& context,
                       const state::OwnershipContext* ownership) {
    const std::string& method = request.method;
    const std::string& path = request.path;

    if (method == "GET" && path == "/status") return http::json_reply(200, build_status_response(context, ownership));
    if (method == "GET" && path == "/config") return http::json_reply(200, build_config_response(context, ownership));
    if (method == "POST" && path == "/stop") return stop_service(context);
    if (method == "POST" && path == "/restart") return handle_restart_request(context);
    if (method == "POST" && path == "/auth/login") {
        auto login = http::parse_login_request_body(request.body);
        if (!login.ok()) return std::move(login).error();
        return handle_auth_login(context, *login);
    }
    if (method == "POST" && path == "/auth/logout") return handle_auth_logout(context);
    if (method == "POST" && (path == "/updates/pause" || path == "/updates/resume")) {
        auto body = http::parse_json_value_body(request.body);
        if (!body.ok()) return std::move(body).error();
        return handle_update_admission(context, update_admission_token(*body), path == "/updates/pause");
    }
    if (method == "POST" && path == "/launch-at-login/toggle") return handle_launch_at_login_toggle(context);
    if (method == "POST" && path == "/devices/register") return http::json_reply(200, register_device(context));
    if (method == "POST" && path == "/feature-flags/check") return http::json_reply(200, check_feature_flags(context));
    if (method == "POST" && path == "/updates/check") return http::json_reply(200, build_update_snapshot(context));

    if (ownership != nullptr) {
        if (method == "GET" && path == "/logs") return http::json_reply(200, state::read_daemon_log(ownership->layout));
        if (method == "GET" && path == "/queue") return whole_records_reply(runs::list_queue_items(ownership->layout));
        if (method == "POST" && path == "/queue") return enqueue(request, context, *ownership);
        if (method == "GET" && path == "/runs") {
            return whole_records_reply(runs::list_runs_response(context, ownership->layout));
        }
        if (method == "POST" && path == "/runs") return run(request, context, *ownership);
        if (method == "GET" && path.starts_with(k_runs_prefix)) return run_by_path(path, context, *ownership);
        if (method == "POST" && path == "/telemetry") return telemetry(request, context, *ownership);
        if (method == "GET" && path == "/channels") return list_channels(*ownership);
        if ((method == "PUT" || method == "POST") && path == "/channels") {
            return sync_channels(request, context, *ownership);
        }
        if (method == "POST" && path == "/heartbeat") return http::json_reply(200, send_heartbeat(context, *ownership));
        if (method == "POST" && path == "/sync") return http::json_reply(200, sync_with_remote(context, ownership));
        if (method == "POST" && path == "/telemetry/flush") return http::json_reply(200, flush_telemetry(context, ownership));
    }
    return refusal(404, messages::k_not_found);
}

}  // namespace

bool is_private_path(std::string_view path) {
    if (path.starts_with(k_runs_prefix)) return true;
    for (const auto candidate : k_private_paths) {
        if (path == candidate) return true;
    }
    return false;
}

bool request_context_is_current(const state::OwnershipContext* ownership, const std::optional<std::string>& header,
                                const ServiceContext& context) {
    if (ownership == nullptr || !header) return false;
    if (*header != ownership->generation) return false;
    auto record = state::read_daemon_record(context.layout);
    if (!record.ok() || !record->has_value()) return false;
    return std::to_string((*record)->pid) + ":" + (*record)->started_at == context.instance_id;
}

std::optional<http::Reply> route_without_state(const http::LocalRequest& request) {
    if (request.method == "GET" && request.path == "/health") return http::json_reply(200, health_message());
    return std::nullopt;
}

Result<http::Reply> route_local_request(const http::LocalRequest& request, ServiceContext& context) {
    if (auto answer = route_without_state(request)) return std::move(*answer);
    if (request.path.starts_with(k_ownership_prefix)) return ownership_route(request, context);

    // Resolving the context reads several files; only the private routes and
    // the routes whose answers show the context look at it, so the others
    // (health, stop, unknown paths) answer alike without it. A new route
    // that reads the context must be added here.
    const bool private_path = is_private_path(request.path);
    const bool uses_context = private_path || request.path == "/status" || request.path == "/config";
    std::optional<state::OwnershipContext> resolved;
    if (uses_context) {
        if (auto context_result = state::resolve_ownership_context(context.layout); context_result.ok()) {
            resolved = std::move(*context_result);
        }
    }
    const state::OwnershipContext* ownership = resolved ? &*resolved : nullptr;
    const bool current = uses_context && request_context_is_current(ownership, request.context, context);

    std::shared_ptr<void> slot;
    if (private_path) {
        if (!current) return refusal(409, messages::k_context_changed);
        if (request.method != "GET" && request.method != "HEAD" && !ownership->can_write) {
            return refusal(403, messages::k_context_changed);
        }
        auto admission = state::begin_native_work(context.native_drain, context.layout, *ownership,
                                                  state::request_is_current(current));
        if (!admission) return refusal(409, messages::k_draining);
        slot = std::make_shared<state::NativeWorkAdmission>(std::move(*admission));
    }

    auto reply = dispatch(request, context, current ? ownership : nullptr);
    // On an error the slot ends here; on success it ends with the Reply,
    // once the answer has been written.
    if (reply.ok() && slot) reply->hold = std::move(slot);
    return reply;
}

}  // namespace zorla::daemon
