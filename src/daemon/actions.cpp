#include "daemon/actions.hpp"

#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "daemon/runs/pending_work.hpp"
#include "json/record.hpp"
#include "platform/text_file.hpp"
#include "records/events.hpp"
#include "state/daemon_log.hpp"
#include "state/ownership.hpp"
#include "state/records.hpp"
#include "util/text.hpp"

namespace zorla::daemon {

namespace {

// The texts of these actions; clients compare them byte for byte.
constexpr std::string_view k_email_required = "email is required";
constexpr std::string_view k_logged_in_as = "logged in as ";
constexpr std::string_view k_logged_out = "logged out ";
constexpr std::string_view k_already_logged_out = "already logged out";
constexpr std::string_view k_restart_requested =
    "drain requested; daemon will stop accepting new work before restart";
constexpr std::string_view k_invalid_update_owner = "Invalid update owner.";
constexpr std::string_view k_already_paused = "The Zorla service is already paused or stopping.";
constexpr std::string_view k_work_pending = "Finish active and queued daemon work before installing.";
constexpr std::string_view k_not_pause_owner = "This update does not own the admission pause.";
constexpr std::string_view k_launch_at_login_policy_is = "launch at login policy is ";

/// The preferences file of the desktop shell, in the state root. The daemon
/// only reads it.
constexpr std::string_view k_auto_check_updates = "autoCheckUpdates";

constexpr std::size_t k_update_owner_token_size = 36;

http::Reply admission_refusal(std::uint16_t status, std::string_view error) {
    return http::json_reply(status, json::Value{{"error", error}, {"success", false}});
}

http::Reply admission_granted(bool paused) { return http::json_reply(200, json::Value{{"paused", paused}, {"success", true}}); }

/// Ends the pause of `token` when it still owns it. Requires the update
/// admission lock (`admission`); takes the drain lock inside it.
void end_update_pause(state::AdmissionOwner::Lock& admission, std::atomic<bool>& accepting_work,
                      state::NativeDrainState& drain, std::string_view token) {
    if (admission.owner() != token) return;
    admission.owner().reset();
    accepting_work.store(!state::native_drain_blocks_work(drain));
}

/// Waits for the work in flight and stops the service, on the context's
/// scheduler when it has one.
void start_restart_task(ServiceContext& context) {
    if (context.executors) {
        asio::co_spawn(context.executors->io, run_restart_task(keep_context_alive(context), context.native_drain, context.stop), asio::detached);
        return;
    }
    if (state::active_work_count(context.native_drain) == 0) context.stop.fire();
}

void mark_drain_requested(const state::StateLayout& layout) {
    auto record = state::read_daemon_record(layout);
    if (!record.ok() || !record->has_value()) return;
    records::DaemonRecord updated = std::move(**record);
    updated.accepting_work = false;
    updated.drain_requested_at = state::now_unix_ms_text();
    // A restart goes on whether or not the record could be rewritten.
    state::log_daemon_failure(layout, "daemon record write", state::write_daemon_record(layout, updated));
}

}  // namespace

http::Reply handle_auth_login(ServiceContext& context, const records::LoginRequest& request) {
    const std::string email(util::trim(request.email));
    if (email.empty()) return http::lifecycle_reply(400, false, std::string(k_email_required));
    {
        std::lock_guard lock(context.account_mutex);
        context.account_email = email;
    }
    record_daemon_event(context, records::k_account_login_requested, records::account_login_requested_metadata(email));
    return http::lifecycle_reply(200, true, std::string(k_logged_in_as) + email);
}

http::Reply handle_auth_logout(ServiceContext& context) {
    // Reading and clearing in one section: a sign-in that comes between them
    // would otherwise be cleared without being reported.
    std::optional<std::string> previous;
    {
        std::lock_guard lock(context.account_mutex);
        if (context.account_email && !util::is_blank(*context.account_email)) {
            previous = std::string(util::trim(*context.account_email));
        }
        context.account_email.reset();
    }
    const std::optional<std::string_view> reported = previous ? std::optional<std::string_view>(*previous) : std::nullopt;
    record_daemon_event(context, records::k_account_logout_requested,
                        records::account_logout_requested_metadata(reported));
    if (!previous) return http::lifecycle_reply(200, true, std::string(k_already_logged_out));
    return http::lifecycle_reply(200, true, std::string(k_logged_out) + *previous);
}

http::Reply handle_restart_request(ServiceContext& context) {
    {
        auto admission = context.admission_owner.lock();
        admission.owner().reset();
        state::request_native_stop(context.native_drain);
        context.accepting_work.store(false);
    }
    const std::uint64_t active = state::active_work_count(context.native_drain);
    record_daemon_event(context, records::k_daemon_restart_requested, records::restart_requested_metadata(active));
    mark_drain_requested(context.layout);

    http::Reply reply = http::lifecycle_reply(202, true, std::string(k_restart_requested));
    // The task starts when the reply is released, after its answer has been
    // written: with no work in flight it stops the service at once, and the
    // service's end drops unfinished connection tasks.
    ServiceContext* restarting = &context;
    reply.hold = std::shared_ptr<void>(nullptr, [restarting](void*) { start_restart_task(*restarting); });
    return reply;
}

asio::awaitable<void> run_restart_task([[maybe_unused]] std::shared_ptr<const void> keep_alive, state::NativeDrainState& drain,
                                       StopSignal& stop) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (state::active_work_count(drain) != 0) {
        pause.expires_after(k_restart_poll);
        std::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // Whether the service still listens (or another request fired first)
    // does not matter: the signal fires once.
    stop.fire();
}

bool is_update_owner_token(std::string_view token) {
    if (token.size() != k_update_owner_token_size) return false;
    for (const char c : token) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
    }
    return true;
}

std::string update_admission_token(const json::Value& body) {
    if (!body.is_object()) return {};
    const auto member = body.find("token");
    if (member == body.end() || !member->is_string()) return {};
    return member->get<std::string>();
}

http::Reply handle_update_admission(ServiceContext& context, std::string_view token, bool pause,
                              std::chrono::steady_clock::duration pause_limit) {
    if (!is_update_owner_token(token)) return admission_refusal(400, k_invalid_update_owner);

    // Held across the whole decision, the record reads included, so that no
    // queue write or run start gets in between the check and the pause.
    auto admission = context.admission_owner.lock();
    if (!pause) {
        if (admission.owner() != token) return admission_refusal(409, k_not_pause_owner);
        end_update_pause(admission, context.accepting_work, context.native_drain, token);
        return admission_granted(false);
    }

    if (!context.accepting_work.load()) return admission_refusal(409, k_already_paused);
    std::optional<state::OwnershipContext> ownership;
    if (auto resolved = state::resolve_ownership_context(context.layout); resolved.ok()) {
        ownership = std::move(*resolved);
    }
    if (state::active_work_count(context.native_drain) != 0 ||
        (ownership && runs::has_pending_work(ownership->layout, context.instance_id, context.cleanup_confirmed))) {
        return admission_refusal(409, k_work_pending);
    }
    context.accepting_work.store(false);
    admission.owner() = std::string(token);
    if (context.executors) {
        asio::co_spawn(context.executors->io,
                       run_admission_pause_task(keep_context_alive(context), context.admission_owner, context.accepting_work, context.native_drain,
                                                std::string(token), pause_limit, context.executors->blocking),
                       asio::detached);
    }
    return admission_granted(true);
}

asio::awaitable<void> run_admission_pause_task([[maybe_unused]] std::shared_ptr<const void> keep_alive, state::AdmissionOwner& admission, std::atomic<bool>& accepting_work,
                                               state::NativeDrainState& drain, std::string token,
                                               std::chrono::steady_clock::duration limit, BlockingExecutor blocking) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // The admission lock may be held across record reads (a pause decision,
    // a queue write): wait for it on the blocking pool.
    auto end_pause = [&admission, &accepting_work, &drain, &token] {
        auto held = admission.lock();
        end_update_pause(held, accepting_work, drain, token);
    };
    co_await run_blocking(blocking, end_pause);
}

http::Reply handle_launch_at_login_toggle(ServiceContext& context) {
    const std::string& policy = context.config.launch_at_login_policy;
    record_daemon_event(context, records::k_launch_at_login_toggle_requested,
                        records::launch_at_login_toggle_requested_metadata(policy));
    return http::lifecycle_reply(200, true, std::string(k_launch_at_login_policy_is) + policy);
}

bool read_auto_check_updates(const std::filesystem::path& state_root) {
    auto text = platform::read_text_file(state::state_layout_for_root(state_root).settings_file,
                                         state::k_settings_file_limit);
    if (!text.ok()) return true;
    auto settings = json::read_document<json::Value>(*text);
    if (!settings.ok() || !settings->is_object()) return true;
    const auto member = settings->find(std::string(k_auto_check_updates));
    if (member == settings->end() || !member->is_boolean()) return true;
    return member->get<bool>();
}

}  // namespace zorla::daemon
