#include "analytics/aggregate.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "analytics/input_files.hpp"
#include "analytics/json_lookup.hpp"
#include "analytics/ordering.hpp"
#include "analytics/recent_errors.hpp"
#include "analytics/usage.hpp"
#include "json/document.hpp"
#include "platform/process.hpp"
#include "state/queue_records.hpp"
#include "state/records.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorla::analytics {

namespace {

namespace fs = std::filesystem;

/// `telemetry.jsonl` is parsed in parts of about this many bytes of whole
/// lines, as many at once as there are threads (at most `k_max_threads`):
/// what a snapshot holds of the file at any time.
constexpr std::size_t k_max_threads = 8;
constexpr std::size_t k_event_part_bytes = 1024 * 1024;

constexpr std::string_view k_created[] = {"createdAt", "created_at"};
constexpr std::string_view k_agent[] = {"agentId", "agent_id"};
constexpr std::string_view k_client_type[] = {"clientType", "client_type"};
constexpr std::string_view k_latest_allowed[] = {"latestAllowedVersion", "latest_allowed_version"};

/// The ranks of the usage records' sources (see `ListPosition`): events
/// first, then runs.
constexpr std::uint8_t k_event_usage = 0;
constexpr std::uint8_t k_run_usage = 1;

/// Lookups by a view into a map of owned texts.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using Counts = std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>>;

/// What the snapshot takes from the runs, counted one run at a time.
struct RunTally {
    std::uint64_t total = 0;
    std::uint64_t running = 0;
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    std::uint64_t rejected = 0;
    /// The agents of the queued or running runs.
    std::set<std::string, std::less<>> agents;
};

/// What the snapshot takes from the queue, counted one item at a time.
struct QueueTally {
    std::uint64_t items = 0;
    std::uint64_t queued = 0;
    std::uint64_t scheduled = 0;
    std::uint64_t active = 0;
};

/// What the snapshot takes from `telemetry.jsonl`, summed up part by part.
struct EventTally {
    std::uint64_t total = 0;
    Counts names;
    Counts client_types;
    Counts surfaces;
    std::optional<std::string> last_timestamp;
    UsageTally usage;
    RecentErrorList errors;
};

/// Record files read whole, one at a time, through one buffer and one
/// document.
struct Inputs {
    std::string text;
    json::Document document;
};

/// `read_json_value`: the whole file as one JSON value of any kind, valid
/// until the next read.
json::View read_json_value(const fs::path& path, Inputs& inputs) {
    auto text = read_input_text(path, k_record_file_limit);
    if (!text) return {};
    inputs.text = std::move(*text);
    if (!inputs.document.parse(inputs.text)) return {};
    return inputs.document.root();
}

std::optional<std::string> owned(const std::optional<std::string_view>& text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

/// The named text of a record file of the state directory.
std::optional<std::string> text_of_file(const fs::path& path, std::string_view key, Inputs& inputs) {
    return owned(text_at(read_json_value(path, inputs), key));
}

/// Runs `work(i)` for every part i below `parts`: part 0 on the calling
/// thread, the others on threads of their own; returns when all are done.
template <class Work>
void run_in_parts(std::size_t parts, const Work& work) {
    std::vector<std::jthread> workers;
    for (std::size_t i = 1; i < parts; ++i) workers.emplace_back([&work, i] { work(i); });
    if (parts > 0) work(0);
}

std::size_t thread_count() {
    return std::max<std::size_t>(1, std::min<std::size_t>(k_max_threads, std::thread::hardware_concurrency()));
}

/// Counts one run record into `runs`, and offers its usage and its error.
void count_run(json::View run, std::uint64_t index, RunTally& runs, UsageTally& usage, RecentErrorList& errors) {
    ++runs.total;
    const ListPosition position{0, owned(first_text_by_keys(run, k_created)), index};
    if (const auto status = text_at(run, "status")) {
        if (*status == "queued" || *status == "running") {
            ++runs.running;
            if (const auto agent = first_text_by_keys(run, k_agent); agent && !runs.agents.contains(*agent)) {
                runs.agents.emplace(*agent);
            }
        } else if (*status == "completed") {
            ++runs.completed;
        } else if (*status == "failed") {
            ++runs.failed;
        } else if (*status == "rejected") {
            ++runs.rejected;
        }
    }
    if (auto item = usage_from_run(run)) {
        ListPosition at_usage = position;
        at_usage.source = k_run_usage;
        usage.add(*item, at_usage);
    }
    if (auto failed = error_from_run(run)) {
        ListPosition at_errors = position;
        at_errors.source = k_run_errors;
        errors.offer(*failed, at_errors);
    }
}

/// `read_run_values`, one file at a time: every run file of the folder
/// that reads and parses counts, its usage and error take their place in
/// the lists as the newest-`createdAt`-first order of the runs puts them.
RunTally read_runs(const fs::path& folder, Inputs& inputs, UsageTally& usage, RecentErrorList& errors) {
    RunTally runs;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return runs;
    std::uint64_t index = 0;
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) break;
        const fs::path& path = entries->path();
        if (path.extension().native() != ".json") continue;
        const json::View run = read_json_value(path, inputs);
        if (run.missing()) continue;
        count_run(run, index++, runs, usage, errors);
    }
    return runs;
}

void count_text(Counts& counts, std::optional<std::string_view> text) {
    if (!text) return;
    const auto found = counts.find(*text);
    if (found != counts.end()) {
        ++found->second;
    } else {
        counts.emplace(std::string(*text), 1);
    }
}

/// Lines of `telemetry.jsonl` gathered for one thread to parse.
struct EventPart {
    std::string bytes;
    std::vector<std::size_t> ends;
    /// The place of the part's first line among all lines of the file.
    std::uint64_t first_line = 0;

    void clear() {
        bytes.clear();
        ends.clear();
    }
};

/// The events of one part, in file order.
void read_event_part(const EventPart& part, EventTally& tally) {
    json::Document document;
    std::size_t start = 0;
    for (std::size_t i = 0; i < part.ends.size(); ++i) {
        const std::string_view line(part.bytes.data() + start, part.ends[i] - start);
        start = part.ends[i];
        if (!document.parse(line)) continue;
        const json::View event = document.root();
        ++tally.total;
        if (!event.is_object()) continue;
        count_text(tally.names, text_at(event, "event"));
        count_text(tally.client_types, first_text_by_keys(event, k_client_type));
        count_text(tally.surfaces, text_at(event, "surface"));
        if (auto timestamp = text_at(event, "timestamp")) tally.last_timestamp = std::string(*timestamp);
        const std::uint64_t line_number = part.first_line + i;
        if (auto usage = usage_from_event(event)) tally.usage.add(*usage, ListPosition{k_event_usage, std::nullopt, line_number});
        // Error events are listed from the last line back to the first.
        if (auto error = error_from_event(event)) {
            tally.errors.offer(*error, ListPosition{k_event_errors, std::nullopt, ~line_number});
        }
    }
}

void merge_counts(Counts& into, Counts& part) {
    for (auto& [key, count] : part) into[key] += count;
    part.clear();
}

/// Adds a part's tally, whose lines follow all counted so far.
void merge_tally(EventTally& into, EventTally& part) {
    into.total += part.total;
    merge_counts(into.names, part.names);
    merge_counts(into.client_types, part.client_types);
    merge_counts(into.surfaces, part.surfaces);
    if (part.last_timestamp) into.last_timestamp = std::move(part.last_timestamp);
    part.last_timestamp.reset();
    part.total = 0;
    into.usage.merge(std::move(part.usage));
    into.errors.merge(std::move(part.errors));
}

/// One pass over `telemetry.jsonl`, line by line: every line that parses
/// as JSON is an event; a line that does not (torn, not UTF-8, too long) is
/// skipped alone. A missing or unreadable file has none. The lines are
/// parsed in parts on threads of their own and summed up in file order, so
/// the memory held is a few parts' worth, whatever the size of the file.
void read_events(const fs::path& path, EventTally& events) {
    const std::size_t threads = thread_count();
    std::vector<EventPart> parts(threads);
    std::vector<EventTally> tallies(threads);
    std::size_t filling = 0;
    std::uint64_t lines = 0;
    auto parse_filled = [&] {
        // The filled parts, and the one being filled when it holds lines.
        const std::size_t count = filling + (filling < parts.size() && !parts[filling].ends.empty() ? 1 : 0);
        run_in_parts(count, [&](std::size_t i) { read_event_part(parts[i], tallies[i]); });
        for (std::size_t i = 0; i < count; ++i) {
            merge_tally(events, tallies[i]);
            parts[i].clear();
        }
        filling = 0;
    };
    for_each_log_line(path, [&](std::string_view line) {
        EventPart& part = parts[filling];
        if (part.ends.empty()) {
            part.first_line = lines;
            // Room for a part and the line that ends it, mostly: a buffer
            // that doubled would hold twice what a part needs.
            part.bytes.reserve(k_event_part_bytes + 64 * 1024);
        }
        part.bytes.append(line);
        part.ends.push_back(part.bytes.size());
        ++lines;
        if (part.bytes.size() < k_event_part_bytes) return;
        if (++filling == parts.size()) parse_filled();
    });
    parse_filled();
}

CountMap ordered(const Counts& counts) {
    CountMap map;
    for (const auto& [key, count] : counts) map.emplace(key, count);
    return map;
}

std::uint64_t count_of(const CountMap& counts, const std::string& key) {
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

template <class Record>
std::optional<ServiceRecord> service_record(const Result<std::optional<Record>>& read) {
    if (!read.ok() || !*read) return std::nullopt;
    const Record& record = **read;
    return ServiceRecord{record.pid,        record.host, record.port, record.url,
                         platform::process_is_running(record.pid), record.started_at};
}

ServiceMetrics read_services(const state::StateLayout& root) {
    ServiceMetrics services;
    services.main_daemon = service_record(state::read_daemon_record(root));
    services.analytics_daemon = service_record(state::read_analytics_record(root));
    if (auto web = state::read_web_server_record(root); web.ok() && *web) services.web_server = **web;
    for (const auto* service : {&services.main_daemon, &services.analytics_daemon}) {
        if (*service && (*service)->running) ++services.active_daemons;
    }
    return services;
}

VersionMetrics read_versions(const state::StateLayout& root, Inputs& inputs) {
    VersionMetrics versions;
    versions.runtime_version = std::string(k_runtime_version);
    if (auto install = state::read_install_record(root); install.ok() && *install) {
        versions.installed_version = (*install)->version;
        versions.installed_channel = (*install)->channel;
        versions.installed_at = (*install)->installed_at;
    }
    const json::View update = read_json_value(root.update_file, inputs);
    versions.update_channel = owned(text_at(update, "channel"));
    versions.latest_allowed_version = owned(first_text_by_keys(update, k_latest_allowed));
    const json::View available = update.has("updateAvailable") ? update.get("updateAvailable")
                                                               : update.get("update_available");
    versions.update_available = available.boolean();
    return versions;
}

WorkMetrics count_work(const RunTally& runs, const QueueTally& queue, const records::LiveStatusSnapshot& live) {
    WorkMetrics work;
    work.running_runs = runs.running;
    work.completed_runs = runs.completed;
    work.failed_runs = runs.failed;
    work.rejected_runs = runs.rejected;
    const std::uint64_t local_active = queue.active + work.running_runs;
    work.queue_depth = live.queue_depth + queue.items;
    work.queued_jobs = live.queued_jobs + queue.queued;
    work.scheduled_jobs = live.scheduled_jobs + queue.scheduled;
    work.active_work = live.active_work + local_active;
    work.working_agents = std::max({static_cast<std::uint64_t>(runs.agents.size()), local_active, live.working_agents});
    work.online_members = std::max(work.working_agents, live.online_members);
    work.total_runs = live.total_runs + runs.total;
    work.queue_volume = work.queue_depth + work.total_runs;
    const std::uint64_t finished = work.completed_runs + work.failed_runs;
    work.failure_rate = finished == 0 ? 0.0 : static_cast<double>(work.failed_runs) / static_cast<double>(finished);
    return work;
}

/// The queue of `dataset`, counted one item at a time; a queue that cannot
/// be listed as a whole counts as empty.
QueueTally count_queue(const state::StateLayout& dataset) {
    QueueTally tally;
    const Result<void> listed = state::for_each_queue_record(dataset, [&](records::QueueRecord&& item) {
        ++tally.items;
        if (item.status == "queued") ++tally.queued;
        if (item.status == "queued" || item.status == "running") ++tally.active;
        if (item.scheduled_for && !util::is_blank(*item.scheduled_for)) ++tally.scheduled;
    });
    if (!listed.ok()) return QueueTally{};
    return tally;
}

TelemetryMetrics count_telemetry(const EventTally& events) {
    TelemetryMetrics telemetry;
    telemetry.total_events = events.total;
    telemetry.event_counts = ordered(events.names);
    telemetry.client_type_counts = ordered(events.client_types);
    telemetry.surface_counts = ordered(events.surfaces);
    telemetry.queue_created = count_of(telemetry.event_counts, "queue.created");
    telemetry.queue_started =
        count_of(telemetry.event_counts, "queue.started") + count_of(telemetry.event_counts, "active_work.started");
    telemetry.queue_completed = count_of(telemetry.event_counts, "queue.completed");
    telemetry.queue_failed = count_of(telemetry.event_counts, "queue.failed");
    telemetry.errors = count_of(telemetry.event_counts, "error");
    telemetry.last_event_at = events.last_timestamp;
    return telemetry;
}

}  // namespace

AnalyticsSnapshot build_analytics_snapshot(const state::StateLayout& root, const std::optional<DatasetInput>& dataset,
                                           std::string_view source) {
    const bool can_write = dataset && dataset->can_write;
    Inputs inputs;

    QueueTally queue;
    if (can_write) queue = count_queue(dataset->layout);
    UsageTally usage;
    RecentErrorList errors;
    RunTally runs;
    if (dataset) runs = read_runs(dataset->layout.runs_dir, inputs, usage, errors);
    records::LiveStatusSnapshot live;
    if (can_write) {
        if (auto fresh = state::read_live_status_snapshot(dataset->layout)) live = std::move(*fresh);
    }
    EventTally events;
    if (dataset) read_events(dataset->layout.telemetry_file, events);

    AnalyticsSnapshot snapshot;
    snapshot.generated_at = state::now_unix_ms_text();
    snapshot.services = read_services(root);
    snapshot.versions = read_versions(root, inputs);
    snapshot.work = count_work(runs, queue, live);
    snapshot.telemetry = count_telemetry(events);

    usage.merge(std::move(events.usage));
    snapshot.usage = std::move(usage).finish();

    if (!can_write) {
        WorkMetrics& work = snapshot.work;
        work.queue_depth = work.queued_jobs = work.scheduled_jobs = work.active_work = 0;
        work.online_members = work.working_agents = work.running_runs = 0;
        snapshot.usage.active_sessions = 0;
    }

    RuntimeTimestamps& timestamps = snapshot.timestamps;
    timestamps.last_device_registration_at = text_of_file(root.device_registration_file, "registeredAt", inputs);
    timestamps.last_feature_flag_check_at = text_of_file(root.feature_flags_file, "checkedAt", inputs);
    timestamps.last_update_check_at = text_of_file(root.update_file, "checkedAt", inputs);
    if (dataset) {
        timestamps.last_ping_at = text_of_file(dataset->layout.ping_file, "pingedAt", inputs);
        timestamps.last_telemetry_flush_at = text_of_file(dataset->layout.telemetry_flush_file, "flushedAt", inputs);
        timestamps.last_sync_at = text_of_file(dataset->layout.sync_file, "syncedAt", inputs);
    }
    timestamps.last_snapshot_at = snapshot.generated_at;

    if (dataset) {
        errors.merge(std::move(events.errors));
        append_log_errors(errors, dataset->layout);
        snapshot.recent_errors = std::move(errors).finish();
    }

    snapshot.state_dir = util::utf8_lossy(root.root.native());
    snapshot.source = std::string(source);
    snapshot.success = true;
    return snapshot;
}

AnalyticsSnapshot collect_analytics_snapshot(const state::StateLayout& root,
                                             const std::optional<state::OwnershipContext>& context,
                                             std::string_view source) {
    if (!context) return build_analytics_snapshot(root, std::nullopt, source);
    AnalyticsSnapshot snapshot =
        build_analytics_snapshot(root, DatasetInput{context->layout, context->can_write}, source);
    // A context that changed while the dataset was read may have shown
    // another owner's data: that snapshot is thrown away.
    if (!state::ownership_context_unchanged(root, *context)) {
        return build_analytics_snapshot(root, std::nullopt, source);
    }
    snapshot.ownership = records::StatusOwnership{context->generation, context->owner_key, context->dataset_id};
    return snapshot;
}

std::optional<state::OwnershipContext> context_matching_header(std::optional<state::OwnershipContext> context,
                                                               const std::optional<std::string>& generation) {
    if (!context || !generation || *generation != context->generation) return std::nullopt;
    return context;
}

}  // namespace zorla::analytics
