/*
 * Runs the daemon's remote operations and turns each into a record that is both returned and
 * stored. Each operation fills a record from a configuration and the client fields, sends one
 * request through `send_remote_request`, and folds the outcome into the record with
 * `apply_outcome`; `check_feature_flags` also reads the answer body. The record is then written
 * whole by `write_remote_record`, and a write failure is logged rather than returned. Operations
 * tied to an owner first obtain an `AdmittedOwnership` from `resolve_status_ownership` and keep it
 * alive until their work ends. `run_remote_step` runs the operations in a fixed order, and
 * `run_remote_loop` repeats that step with a pause between runs.
 */
#include "daemon/remote_step.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>

#include "api/product_api.hpp"
#include "daemon/actions.hpp"
#include "daemon/context/daemon_events.hpp"
#include "daemon/context/messages.hpp"
#include "daemon/runs/work_counters.hpp"
#include "daemon/service.hpp"
#include "install/release_assets.hpp"
#include "install/update_check.hpp"
#include "json/record.hpp"
#include "platform/atomic_file.hpp"
#include "platform/state_files.hpp"
#include "records/events.hpp"
#include "state/config.hpp"
#include "state/daemon_log.hpp"
#include "state/layout.hpp"
#include "state/records.hpp"

namespace zorla::daemon {

namespace {

namespace fs = std::filesystem;
using records::RemoteState;

// The plan state for records that have no verified configuration to take one from: the ping base
// record and every sync record.
constexpr std::string_view k_plan_state_unknown = "unknown";

/// The client fields every record and request body of the remote step
/// carries.
template <class R>
void fill_client_fields(R& record, const ServiceContext& context) {
    // The three descriptive fields come from the fixed daemon recorder and the device id from the
    // service context, so every record type given to this template carries the same four values.
    const records::Recorder& daemon = records::k_daemon_recorder;
    record.client_type = std::string(daemon.client_type);
    record.surface = std::string(daemon.surface);
    record.version = std::string(daemon.version);
    record.device_id = context.device_id;
}

/// The failure's own message, without the messages of its causes: what a
/// record keeps of a failed request ("request /v1/zorla/pings" for a
/// connection that failed, the whole text for an HTTP status).
std::string own_message(const Error& error) {
    // With no context attached, the cause text is all there is; otherwise only the last context
    // entry is kept and the cause's own detail is dropped.
    return error.contexts().empty() ? error.cause_text() : error.contexts().back();
}

// The view borrows the optional's string, so the source must outlive the call that uses it; each
// use here passes a record field that is still alive.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Serialises the record as pretty JSON plus one line feed, after creating its folder with private
// permissions.
template <class R>
Result<void> write_remote_record(const fs::path& path, const R& record) {
    std::string text = json::to_pretty(record);
    text += '\n';
    const fs::path folder = path.parent_path();
    // If the folder cannot be made, the file is left untouched and the error gains "create
    // <folder>".
    if (Result<void> made = platform::make_private_folders(folder); !made.ok()) {
        return std::move(made).context("create " + folder.string());
    }
    // Replaced whole: the status answer and the analytics snapshot read
    // these files while a step or a route rewrites them.
    return platform::replace_file_atomically(path, text);
}

/// Sends one request of a sub-step with a client built from `config`.
Result<api::ApiOutcome> send_remote_request(const state::ZorlaConfig& config, const ServiceContext& context,
                                            std::string_view endpoint, std::string method, std::string url,
                                            std::optional<std::string> body) {
    // The client is built for each request from the configuration passed in, so a ping uses the
    // owner's verified configuration and registration uses the service's cloned one; a build
    // failure returns before anything is sent.
    auto client = api::build_api_client(config, context.device_id);
    if (!client.ok()) return std::move(client).error();
    return api::send_api_request(*client, endpoint, api::ApiRequest{std::move(method), std::move(url), std::move(body), {}});
}

/// Applies the outcome of a request whose answer body is not read. The
/// record starts "failed" with null status and error.
template <class R>
void apply_outcome(R& record, const Result<api::ApiOutcome>& outcome) {
    // A request that failed outright leaves `success` and the state as the caller set them (each
    // caller here sets "failed") and records only the failure's own message.
    if (!outcome.ok()) {
        record.remote_error = own_message(outcome.error());
        return;
    }
    // A full answer gives success, "available" and its status; an unsupported answer gives
    // "unsupported" and its status but leaves `success` false; the remaining alternative gives
    // "disabled" with the status still null.
    std::visit(
        [&record](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, api::ApiAnswer>) {
                record.success = true;
                record.remote_state = RemoteState::available;
                record.remote_status = value.status;
            } else if constexpr (std::is_same_v<T, api::ApiUnsupported>) {
                record.remote_state = RemoteState::unsupported;
                record.remote_status = value.status;
            } else {
                record.remote_state = RemoteState::disabled;
            }
        },
        *outcome);
}

/// The value a flag's `variant` takes from `element`: its "variant" member
/// when present (null unless a string), else a string "value", else null.
std::optional<std::string> variant_of(const json::Value& element) {
    // A "variant" member that is present but not a string gives null and is not replaced by
    // "value": {"variant": 3, "value": "blue"} gives null, while {"value": "blue"} gives "blue".
    if (!element.is_object()) return std::nullopt;
    if (const auto variant = element.find("variant"); variant != element.end()) {
        return variant->is_string() ? std::optional<std::string>(variant->get<std::string>()) : std::nullopt;
    }
    if (const auto value = element.find("value"); value != element.end() && value->is_string()) {
        return value->get<std::string>();
    }
    return std::nullopt;
}

// Only a JSON boolean true counts; the string "true" or the number 1 give false.
bool is_true(const json::Value& value) { return value.is_boolean() && value.get<bool>(); }

// Elements that are not objects, or have no string key, are skipped without error.
void collect_flag_array(const json::Value& list, std::vector<records::FeatureFlag>& flags) {
    for (const auto& element : list) {
        if (!element.is_object()) continue;
        auto key = element.find("key");
        // "flag" is looked at only when "key" is absent, so a non-string "key" drops the element
        // even when "flag" is a string.
        if (key == element.end()) key = element.find("flag");
        if (key == element.end() || !key->is_string()) continue;
        records::FeatureFlag flag;
        flag.key = key->get<std::string>();
        // A present "enabled" wins over "value" even when it is not a boolean (then false).
        // {"key": "a", "value": true} gives enabled true and variant null; {"key": "b", "value":
        // "x"} keeps the default enabled and gives variant "x".
        if (const auto enabled = element.find("enabled"); enabled != element.end()) {
            flag.enabled = is_true(*enabled);
        } else if (const auto value = element.find("value"); value != element.end() && value->is_boolean()) {
            flag.enabled = value->get<bool>();
        }
        flag.variant = variant_of(element);
        flags.push_back(std::move(flag));
    }
}

// Every member becomes a flag whatever its value; {"beta": "on"} keeps the default enabled and a
// null variant, because `variant_of` reads only objects.
void collect_flag_object(const json::Value& object, std::vector<records::FeatureFlag>& flags) {
    // Generic objects keep their members in byte order of their names.
    for (const auto& [name, value] : object.items()) {
        records::FeatureFlag flag;
        flag.key = name;
        if (value.is_boolean()) {
            flag.enabled = value.get<bool>();
        } else if (value.is_object()) {
            const auto enabled = value.find("enabled");
            // An object without "enabled" counts as off.
            flag.enabled = enabled != value.end() && is_true(*enabled);
        }
        flag.variant = variant_of(value);
        flags.push_back(std::move(flag));
    }
}

void log_failure(const ServiceContext& context, std::string_view prefix, const std::optional<std::string>& error) {
    // The prefix is joined to the text directly, so it must carry its own separator; nothing is
    // logged when there is no error.
    if (error) state::log_daemon_message(context.layout, std::string(prefix) + *error);
}

/// A result record that cannot be written does not fail its step (the
/// answer still carries it): the failure goes to the daemon log.
void log_record_failure(const ServiceContext& context, const Result<void>& written) {
    state::log_daemon_failure(context.layout, "remote step record write", written);
}

// Used when telemetry is off or no verified owner exists; the caller returns it without writing
// any file.
records::TelemetryFlushRecord skipped_flush_record(const ServiceContext& context) {
    records::TelemetryFlushRecord record;
    record.flushed_at = state::now_unix_ms_text();
    record.api_base_url = context.config.api_base_url;
    fill_client_fields(record, context);
    record.remote_state = RemoteState::disabled;
    return record;
}

}  // namespace

// A request context is used as given even if the state root's current context differs; the
// resolver runs only without one, and both its error and its empty answer mean no owner.
std::optional<AdmittedOwnership> resolve_status_ownership(ServiceContext& context,
                                                          const state::OwnershipContext* request_context) {
    std::optional<state::OwnershipContext> ownership;
    if (request_context != nullptr) {
        ownership = *request_context;
    } else if (auto resolved = state::resolve_ownership_context(context.layout); resolved.ok() && resolved->has_value()) {
        ownership = std::move(**resolved);
    }
    if (!ownership) return std::nullopt;
    // The returned slot keeps one unit of work held until the `AdmittedOwnership` is destroyed, so
    // a caller keeps `admitted` alive across all the work it does for the owner.
    auto slot = state::begin_native_work(context.native_drain, context.layout, *ownership, state::unconditional());
    if (!slot) return std::nullopt;
    return AdmittedOwnership{std::move(*ownership), std::move(*slot)};
}

// This record is never sent or written here; callers return it when a ping cannot go ahead.
records::PingRecord new_remote_record_base(const ServiceContext& context) {
    records::PingRecord record;
    record.pinged_at = state::now_unix_ms_text();
    record.api_base_url = context.config.api_base_url;
    fill_client_fields(record, context);
    record.plan_state = std::string(k_plan_state_unknown);
    record.remote_state = RemoteState::disabled;
    return record;
}

// Non-template entry points, one per record type, over the same folder-then-atomic-replace writer.
Result<void> write_device_registration_record(const fs::path& path, const records::DeviceRegistrationRecord& record) {
    return write_remote_record(path, record);
}

Result<void> write_feature_flags_record(const fs::path& path, const records::FeatureFlagsRecord& record) {
    return write_remote_record(path, record);
}

Result<void> write_ping_record(const fs::path& path, const records::PingRecord& record) {
    return write_remote_record(path, record);
}

Result<void> write_sync_record(const fs::path& path, const records::SyncRecord& record) {
    return write_remote_record(path, record);
}

Result<void> write_telemetry_flush_record(const fs::path& path, const records::TelemetryFlushRecord& record) {
    return write_remote_record(path, record);
}

// Both members are read, "featureFlags" first, so for a key in both the "featureFlags" entry
// survives: [{"key": "x", "enabled": true}] there and {"x": false} under "flags" give one flag x,
// enabled.
std::vector<records::FeatureFlag> parse_feature_flags(const json::Value& reply) {
    std::vector<records::FeatureFlag> flags;
    if (!reply.is_object()) return flags;
    for (const char* member : {"featureFlags", "flags"}) {
        const auto found = reply.find(member);
        if (found == reply.end()) continue;
        if (found->is_array()) {
            collect_flag_array(*found, flags);
        } else if (found->is_object()) {
            collect_flag_object(*found, flags);
        }
    }
    // Sorting must come first because `std::unique` only removes neighbouring duplicates; the
    // stable sort keeps the reading order among equal keys.
    flags = sort_feature_flags(flags);
    // The first flag of each key stays.
    const auto kept = std::unique(flags.begin(), flags.end(), [](const records::FeatureFlag& a,
                                                                const records::FeatureFlag& b) { return a.key == b.key; });
    // `std::unique` only moves the survivors forward; the erase drops the leftover tail.
    flags.erase(kept, flags.end());
    return flags;
}

std::vector<records::FeatureFlag> sort_feature_flags(const std::vector<records::FeatureFlag>& flags) {
    // Sorts a copy, so the caller's vector is unchanged.
    std::vector<records::FeatureFlag> sorted = flags;
    // std::string compares bytes as unsigned char, a prefix first.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const records::FeatureFlag& a, const records::FeatureFlag& b) { return a.key < b.key; });
    return sorted;
}

records::DeviceRegistrationRecord register_device(ServiceContext& context) {
    // One copy of the service configuration feeds the record, the request and the client.
    const state::ZorlaConfig config = clone_service_config(context);
    const install::Platform platform = install::running_platform();

    records::DeviceRegistrationRecord record;
    record.registered_at = state::now_unix_ms_text();
    record.api_base_url = config.api_base_url;
    fill_client_fields(record, context);
    record.os = std::string(platform.platform);
    record.arch = std::string(platform.arch);
    record.host = config.host;
    record.port = config.port;
    record.open_url = config.open_url;
    record.account_email = config.account_email;
    record.plan_state = config.plan_state;
    record.update_channel = config.update_channel;
    record.launch_at_login_policy = config.launch_at_login_policy;
    record.telemetry_policy = config.telemetry_policy;
    // Starts as "failed"; `apply_outcome` raises it to "available", "unsupported" or "disabled",
    // or leaves it failed with an error message.
    record.remote_state = RemoteState::failed;

    // The request is built from the record's own fields, so the body sent and the file written
    // carry the same values.
    const records::DeviceRegistrationRequest request{
        record.client_type, record.surface,       record.version,    record.device_id,
        record.os,          record.arch,          record.host,       record.port,
        record.open_url,    record.account_email, record.plan_state, record.update_channel,
        record.launch_at_login_policy,            record.telemetry_policy,
    };
    const std::string_view endpoint = api::k_endpoint_device_register;
    apply_outcome(record, send_remote_request(config, context, endpoint, "POST",
                                              api::build_remote_api_url(config, endpoint), json::to_compact(request)));

    // The record is written whatever the outcome, so the file always reflects the latest attempt,
    // and the event follows even when the write failed.
    log_record_failure(context, write_device_registration_record(context.layout.device_registration_file, record));
    record_daemon_event(context, records::k_device_registered,
                        records::device_registered_metadata(records::to_json_text(record.remote_state),
                                                           record.remote_status, view(record.remote_error),
                                                           record.api_base_url));
    return record;
}

records::FeatureFlagsRecord check_feature_flags(ServiceContext& context) {
    const state::ZorlaConfig config = clone_service_config(context);

    records::FeatureFlagsRecord record;
    record.checked_at = state::now_unix_ms_text();
    record.api_base_url = config.api_base_url;
    fill_client_fields(record, context);
    record.remote_state = RemoteState::failed;

    const std::string_view endpoint = api::k_endpoint_feature_flags;
    // The device id is the one value that is not fixed; it is encoded so
    // that an unusual one cannot add or change query keys.
    const std::string path = std::string(endpoint) + "?clientType=" + record.client_type +
                             "&surface=" + record.surface + "&deviceId=" + api::encode_query_value(record.device_id) +
                             "&version=" + record.version;
    auto outcome = send_remote_request(config, context, endpoint, "GET", api::build_remote_api_url(config, path),
                                       std::nullopt);
    // Only a full answer has a body to read; unsupported, disabled and failed requests go through
    // `apply_outcome`.
    if (outcome.ok() && std::holds_alternative<api::ApiAnswer>(*outcome)) {
        api::ApiAnswer& answer = std::get<api::ApiAnswer>(*outcome);
        // The status is stored before the body is read, so a body or JSON failure still shows it
        // while the state stays "failed".
        record.remote_status = answer.status;
        // The URL is copied before the answer is moved into the body reader, because the decode
        // message needs it afterwards.
        const std::string url = answer.url;
        auto body = api::read_api_response_body(std::move(answer));
        if (!body.ok()) {
            record.remote_error = std::string(messages::k_parse_feature_flags) + body.error().to_string();
        } else if (auto reply = json::read_document<json::Value>(*body); !reply.ok()) {
            // The decode message ends with the URL and a closing parenthesis; the parser's own
            // detail is not included.
            record.remote_error = std::string(messages::k_parse_feature_flags) +
                                  std::string(messages::k_error_decoding_body) + url + ")";
        } else {
            record.success = true;
            record.remote_state = RemoteState::available;
            // Flags are set only here, so on any failure the record and the event's key list are
            // empty.
            record.flags = parse_feature_flags(*reply);
        }
    } else {
        apply_outcome(record, outcome);
    }

    log_record_failure(context, write_feature_flags_record(context.layout.feature_flags_file, record));
    std::vector<std::string> keys;
    keys.reserve(record.flags.size());
    for (const auto& flag : record.flags) keys.push_back(flag.key);
    record_daemon_event(context, records::k_feature_flags_checked,
                        records::feature_flags_checked_metadata(records::to_json_text(record.remote_state),
                                                               record.remote_status, view(record.remote_error), keys));
    return record;
}

records::PingRecord send_remote_ping(ServiceContext& context, const state::OwnershipContext& ownership) {
    const std::optional<state::ZorlaConfig> verified =
        state::verified_config_for_owner(context.layout, context.config, ownership);
    // Without a verified configuration for this owner nothing is sent or written.
    if (!verified) return new_remote_record_base(context);
    const runs::WorkCounters counters = runs::collect_work_counters(context, ownership);
    // The context is checked again after counting, so counts are never sent for an owner that
    // stopped being current meanwhile.
    if (!state::ownership_context_unchanged(context.layout, ownership)) return new_remote_record_base(context);

    records::PingRecord record;
    record.pinged_at = state::now_unix_ms_text();
    record.api_base_url = verified->api_base_url;
    fill_client_fields(record, context);
    record.metrics = runs::ping_metrics_from_status(counters);
    record.plan_state = verified->plan_state;
    record.remote_state = RemoteState::failed;

    const records::PingRequest request{record.client_type, record.surface, record.version,
                                       record.device_id,   record.metrics, record.plan_state};
    const std::string_view endpoint = api::k_endpoint_pings;
    apply_outcome(record, send_remote_request(*verified, context, endpoint, "POST",
                                              api::build_remote_api_url(*verified, endpoint),
                                              json::to_compact(request)));
    // Written in the owner's dataset layout, not the service's state root.
    log_record_failure(context, write_ping_record(ownership.layout.ping_file, record));
    return record;
}

records::SyncRecord sync_with_remote(ServiceContext& context, const state::OwnershipContext* request_context) {
    std::optional<AdmittedOwnership> admitted = resolve_status_ownership(context, request_context);
    runs::WorkCounters counters;
    // Without admission the counters stay default-constructed, the zero counters the record then
    // reports.
    if (admitted) counters = runs::collect_work_counters(context, admitted->context);

    records::SyncRecord record;
    // Set whatever the ping does; a remote failure shows only in `remote_error` and
    // `remote_status`.
    record.success = true;
    record.synced_at = state::now_unix_ms_text();
    record.api_base_url = context.config.api_base_url;
    fill_client_fields(record, context);
    record.queue_depth = counters.queue_depth;
    record.queued_jobs = counters.queued_jobs;
    record.scheduled_jobs = counters.scheduled_jobs;
    record.active_work = counters.active_work;
    record.online_members = counters.online_members;
    // Stays "unknown" even when the ping used the owner's plan state; it is not copied from the
    // ping.
    record.plan_state = std::string(k_plan_state_unknown);
    record.run_count = counters.run_count;
    // Without admission nothing is sent, written or recorded.
    if (!admitted) return record;

    // If the owner's configuration fails verification or the context changed, the ping is the base
    // record, so status and error stay null.
    const records::PingRecord ping = send_remote_ping(context, admitted->context);
    record.remote_status = ping.remote_status;
    record.remote_error = ping.remote_error;
    log_record_failure(context, write_sync_record(admitted->context.layout.sync_file, record));
    record_context_event(context, admitted->context, records::k_api_sync,
                         records::api_sync_metadata(record.api_base_url, record.queue_depth, record.active_work,
                                                   record.remote_status, view(record.remote_error)));
    return record;
}

records::TelemetryFlushRecord flush_telemetry(ServiceContext& context, const state::OwnershipContext* request_context) {
    std::optional<AdmittedOwnership> admitted = resolve_status_ownership(context, request_context);
    std::optional<state::ZorlaConfig> verified;
    // `verified` is only ever set while `admitted` holds, so the later uses of `admitted` rely on
    // it being present.
    if (admitted) verified = state::verified_config_for_owner(context.layout, context.config, admitted->context);
    // The service configuration's policy is checked here; the owner's verified policy is checked
    // again below.
    if (!state::telemetry_enabled(context.config) || !verified) return skipped_flush_record(context);

    // Reads at most the last `k_telemetry_flush_line_limit` lines and leaves the file as it is.
    const std::vector<records::TelemetryEvent> events =
        state::read_telemetry_events(admitted->context.layout, k_telemetry_flush_line_limit);

    records::TelemetryFlushRecord record;
    record.flushed_at = state::now_unix_ms_text();
    record.api_base_url = verified->api_base_url;
    fill_client_fields(record, context);
    record.remote_state = RemoteState::failed;

    // Here a turned-off owner policy, or a base URL that fails `api_base_url_is_http`, still
    // writes a "disabled" record, unlike the early return above.
    if (state::telemetry_enabled(*verified) && api::api_base_url_is_http(*verified)) {
        // No events means success and "idle" without any request.
        if (events.empty()) {
            record.success = true;
            record.remote_state = RemoteState::idle;
        } else {
            const records::TelemetryBatch batch{record.client_type, record.surface, record.version, record.device_id,
                                                events};
            const std::string_view endpoint = api::k_endpoint_telemetry;
            apply_outcome(record, send_remote_request(*verified, context, endpoint, "POST",
                                                      api::build_remote_api_url(*verified, endpoint),
                                                      json::to_compact(batch)));
            // Only an "available" answer counts the events as sent; an unsupported or failed one
            // leaves the count at its default.
            if (record.remote_state == RemoteState::available) record.events_sent = events.size();
        }
    } else {
        record.remote_state = RemoteState::disabled;
    }

    log_record_failure(context, write_telemetry_flush_record(admitted->context.layout.telemetry_flush_file, record));
    return record;
}

install::UpdateSnapshot build_update_snapshot(ServiceContext& context) {
    // Uses the service configuration, not an owner's, as does the event that follows.
    install::UpdateSnapshot snapshot = install::run_update_check(context.config, context.device_id);
    log_record_failure(context, install::write_update_snapshot(context.layout, snapshot));
    record_daemon_event(context, records::k_update_checked,
                        records::update_checked_metadata(snapshot.channel, snapshot.current_version,
                                                        view(snapshot.latest_allowed_version),
                                                        snapshot.update_available, snapshot.source,
                                                        view(snapshot.error)));
    return snapshot;
}

records::LifecycleResponse send_heartbeat(ServiceContext& context, const state::OwnershipContext& request_context) {
    std::optional<AdmittedOwnership> admitted = resolve_status_ownership(context, &request_context);
    // Without an admitted owner no event, ping or log entry happens.
    if (!admitted) return records::LifecycleResponse{false, std::string(messages::k_no_verified_owner)};
    const runs::WorkCounters counters = runs::collect_work_counters(context, admitted->context);
    // The heartbeat event is recorded before the ping, so it stays recorded when the ping fails.
    record_context_event(context, admitted->context, records::k_daemon_heartbeat,
                         records::heartbeat_metadata(counters.queue_depth, counters.active_work));
    const records::PingRecord ping = send_remote_ping(context, admitted->context);
    log_failure(context, messages::k_heartbeat_ping_failed, ping.remote_error);
    // The answer is positive even when the ping failed; the failure only reaches the daemon log.
    return records::LifecycleResponse{true, std::string(messages::k_heartbeat_recorded)};
}

void run_remote_step(ServiceContext& context) {
    // Re-read before each sub-step, so a stop fired mid-step skips the rest.
    const auto stopping = [&context] { return context.stop.fired(); };

    if (stopping()) return;
    log_failure(context, messages::k_device_registration_failed, register_device(context).remote_error);
    if (stopping()) return;
    log_failure(context, messages::k_feature_flag_check_failed, check_feature_flags(context).remote_error);
    if (stopping()) return;
    log_failure(context, messages::k_ping_failed, sync_with_remote(context, nullptr).remote_error);
    if (stopping()) return;
    // The setting is read from the state root on every step, so a change takes effect on the next
    // step.
    if (read_auto_check_updates(context.layout.root)) {
        log_failure(context, messages::k_version_check_failed, build_update_snapshot(context).error);
    }
    if (stopping()) return;
    log_failure(context, messages::k_telemetry_flush_failed, flush_telemetry(context, nullptr).remote_error);
}

asio::awaitable<void> run_remote_loop(std::shared_ptr<ServiceContext> context) {
    // The executors are copied once, so the loop keeps using the same pools for its whole life.
    const TaskExecutors executors = *context->executors;
    // One timer is reused for every pause.
    asio::steady_timer pause(executors.io);
    while (!context->stop.fired()) {
        // The job holds its own share of the context: a runtime that stops
        // drops this task at its suspension while the job may still run.
        // The job is a named local, never a temporary, because GCC 12
        // mishandles temporaries passed to a coroutine inside co_await.
        auto step = [held = context]() { run_remote_step(*held); };
        co_await run_blocking(executors.blocking, step);
        // Checked again after the step so a stop does not wait through a pause first.
        if (context->stop.fired()) break;
        pause.expires_after(k_remote_step_pause);
        // A cancelled or failed wait is ignored; the loop condition decides whether to continue.
        std::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

}  // namespace zorla::daemon
