/*
 * Builds the answers of the health, status and config endpoints from the service context, an
 * optional ownership context and small state files read afresh on each call.
 * `build_status_response` fills dataset fields only when an ownership context is given, then the
 * service-wide fields, then the timestamps through `read_json_string_field`, which turns any read
 * or parse failure into an absent value. `build_config_response` starts from the effective
 * configuration view and clears its credentials.
 */
#include "daemon/status.hpp"

#include <utility>

#include "daemon/context/messages.hpp"
#include "daemon/runs/work_counters.hpp"
#include "json/record.hpp"
#include "platform/text_file.hpp"
#include "state/drain.hpp"
#include "state/records.hpp"

namespace zorla::daemon {

records::LifecycleResponse health_message() {
    return records::LifecycleResponse{true, std::string(messages::k_health)};
}

std::optional<std::string> read_json_string_field(const std::filesystem::path& path, std::string_view key) {
    // The read is bounded by the state record limit, and every failure below yields nullopt, so a
    // broken file never fails the caller.
    auto text = platform::read_text_file(path, state::k_state_record_limit);
    if (!text.ok()) return std::nullopt;
    auto value = json::read_document<json::Value>(*text);
    if (!value.ok() || !value->is_object()) return std::nullopt;
    const auto member = value->find(key);
    if (member == value->end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
}

records::StatusResponse build_status_response(const ServiceContext& context, const state::OwnershipContext* ownership) {
    records::StatusResponse status;
    // A daemon record that cannot be read leaves `status.daemon` at its default instead of failing
    // the answer.
    auto daemon_record = state::read_daemon_record(context.layout);
    if (daemon_record.ok()) status.daemon = std::move(*daemon_record);

    // Only an ownership context unlocks the dataset counters, lists and ownership fields; with
    // null they keep their defaults.
    if (ownership != nullptr) {
        runs::WorkCounters counters = runs::collect_work_counters(context, *ownership);
        status.queue_depth = counters.queue_depth;
        status.active_runs = counters.active_work;
        status.running_sessions = counters.running_sessions;
        status.active_trigger_work = counters.active_trigger_work;
        status.online_members = counters.online_members;
        status.working_agents = counters.working_agents;
        status.queued_jobs = counters.queued_jobs;
        status.scheduled_jobs = counters.scheduled_jobs;
        status.members = std::move(counters.members);
        status.jobs = std::move(counters.jobs);
        status.automations = std::move(counters.automations);
        auto channels = state::read_channels_state(ownership->layout);
        // The outer result must succeed and the inner optional must hold a state; a missing
        // channels file leaves both counts unset.
        if (channels.ok() && channels->has_value()) {
            status.channels = (*channels)->channels.size();
            status.channel_threads = (*channels)->threads.size();
        }
        status.ownership = records::StatusOwnership{ownership->generation, ownership->owner_key, ownership->dataset_id};
        // An empty actor e-mail leaves the account e-mail unset rather than reporting an empty
        // string.
        if (!ownership->actor.email.empty()) status.account.email = ownership->actor.email;
    }

    status.success = true;
    status.service = std::string(messages::k_service_name);
    status.version = std::string(messages::k_service_version);
    status.url = state::config_local_url(context.config);
    status.state_dir = context.layout.root.string();
    status.device_id = context.device_id;
    // A cleanup that could not be confirmed blocks all work for the life
    // of the process: the answer must not claim otherwise.
    status.accepting_work = context.accepting_work.load() && !state::native_drain_blocks_work(context.native_drain);
    status.account.plan_state = std::string(messages::k_status_plan_state);
    status.launch_at_login_policy = context.config.launch_at_login_policy;
    status.telemetry_policy = context.config.telemetry_policy;

    // Device-wide timestamps come from the service layout, the three dataset ones below from the
    // ownership layout; each is absent when its file or member is missing.
    status.last_device_registration_at =
        read_json_string_field(context.layout.device_registration_file, "registeredAt");
    status.last_feature_flag_check_at = read_json_string_field(context.layout.feature_flags_file, "checkedAt");
    status.last_update_check_at = read_json_string_field(context.layout.update_file, "checkedAt");
    if (ownership != nullptr) {
        status.last_ping_at = read_json_string_field(ownership->layout.ping_file, "pingedAt");
        status.last_telemetry_flush_at = read_json_string_field(ownership->layout.telemetry_flush_file, "flushedAt");
        status.last_sync_at = read_json_string_field(ownership->layout.sync_file, "syncedAt");
    }
    status.web_server_restarts = context.web_server_restarts.load();
    return status;
}

state::ConfigView build_config_response(const ServiceContext& context, const state::OwnershipContext* ownership) {
    state::ConfigView view = state::build_config_view(context.config);
    // The configuration view may carry credentials and an e-mail; all three are cleared first, so
    // only a non-empty ownership e-mail is put back.
    view.api_auth_token.reset();
    view.company_secret.reset();
    view.account_email.reset();
    if (ownership != nullptr && !ownership->actor.email.empty()) view.account_email = ownership->actor.email;
    return view;
}

}  // namespace zorla::daemon
