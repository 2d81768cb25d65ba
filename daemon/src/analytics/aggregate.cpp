/*
 * Builds one analytics snapshot from a state directory and, when an ownership context is given,
 * from that owner's dataset: run records, the work queue, the live status snapshot,
 * telemetry.jsonl and several record files. Every text read is kept in one Inputs object, and the
 * extracted facts point into it. The finished snapshot copies what it needs into owned strings. A
 * large telemetry file is split on line boundaries, parsed on several threads and merged back in
 * file order. collect_analytics_snapshot wraps the build in an ownership check and falls back to a
 * snapshot without the dataset when the context changed meanwhile.
 */
#include "analytics/aggregate.hpp"

#include <algorithm>
#include <deque>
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
#include "daemon/runs/work_queue.hpp"
#include "json/document.hpp"
#include "platform/process.hpp"
#include "state/records.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorla::analytics {

namespace {

namespace fs = std::filesystem;

/// A large telemetry file is parsed in parts of at least this many bytes,
/// on at most this many threads.
constexpr std::size_t k_max_threads = 8;
constexpr std::size_t k_event_part_bytes = 4 * 1024 * 1024;

// Each pair holds the camel-case and snake-case spelling of one field, and the two are passed
// together to first_text_by_keys.
constexpr std::string_view k_created[] = {"createdAt", "created_at"};
constexpr std::string_view k_agent[] = {"agentId", "agent_id"};
constexpr std::string_view k_client_type[] = {"clientType", "client_type"};
constexpr std::string_view k_latest_allowed[] = {"latestAllowedVersion", "latest_allowed_version"};

/// What the snapshot takes from one run record.
struct RunFacts {
    // These views point into texts held by the Inputs the run was read with, so a RunFacts must
    // not outlive that Inputs.
    std::optional<std::string_view> created;
    std::optional<std::string_view> status;
    std::optional<std::string_view> agent;
    std::optional<UsageItem> usage;
    std::optional<ErrorItem> error;
};

/// What the snapshot takes from `telemetry.jsonl`.
struct EventFacts {
    std::uint64_t total = 0;
    // Keys are views returned by KeptText::keep, one per distinct text; each count is the number
    // of lines that named that text.
    std::unordered_map<std::string_view, std::uint64_t> names;
    std::unordered_map<std::string_view, std::uint64_t> client_types;
    std::unordered_map<std::string_view, std::uint64_t> surfaces;
    // Overwritten by every parsed object line that carries a timestamp, so it ends as the last one
    // seen.
    std::optional<std::string_view> last_timestamp;
    std::vector<UsageItem> usage;
    /// In file order; the list of recent errors takes them last line first.
    std::vector<ErrorItem> errors;
};

/// Everything read from the inputs, alive until the snapshot is written.
struct Inputs {
    KeptText kept;
    // A deque, so adding a text never moves the earlier ones and views into them stay valid.
    std::deque<std::string> texts;
    // Shared by read_json_value and read_runs; each caller takes what it needs from the root
    // before the next file is parsed into it.
    json::Document document;
    /// The texts kept by each part of a telemetry file read in parallel.
    std::deque<KeptText> part_texts;
};

/// `read_json_value`: the whole file as one JSON value of any kind.
json::View read_json_value(const fs::path& path, Inputs& inputs) {
    // When read_input_text gives nothing or the text does not parse, the result is a default view,
    // and lookups on it find nothing.
    auto text = read_input_text(path, k_record_file_limit);
    if (!text) return {};
    inputs.texts.push_back(std::move(*text));
    if (!inputs.document.parse(inputs.texts.back())) return {};
    return inputs.document.root();
}

// Copies a found view into an owned string so the value outlives Inputs; absent stays absent.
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
    // std::jthread joins when destroyed, so leaving this function waits for every worker; part 0
    // runs meanwhile on the calling thread.
    std::vector<std::jthread> workers;
    // work is captured by reference, so it must stay alive until the join, and each part must
    // touch only its own data.
    for (std::size_t i = 1; i < parts; ++i) workers.emplace_back([&work, i] { work(i); });
    if (parts > 0) work(0);
}

/// How many parts `total` units of work make, at least `per_part` each.
std::size_t part_count(std::size_t total, std::size_t per_part) {
    // hardware_concurrency may report 0; the outer max keeps at least one thread.
    const std::size_t threads =
        std::max<std::size_t>(1, std::min<std::size_t>(k_max_threads, std::thread::hardware_concurrency()));
    // Example: a 10 MiB file with 4 MiB parts gives 10/4+1 = 3 parts on a machine with 8 or more
    // threads; any file under 4 MiB gives 1.
    return std::min(threads, total / per_part + 1);
}

/// What the snapshot takes from one run record's text.
RunFacts run_facts(json::View run, std::string_view source, KeptText& kept) {
    RunFacts facts;
    // Kept views of this run come from its own text, so the source is switched before any keep.
    kept.set_source(source);
    auto keep = [&](std::optional<std::string_view> found) -> std::optional<std::string_view> {
        if (!found) return std::nullopt;
        return kept.keep(*found);
    };
    facts.created = keep(first_text_by_keys(run, k_created));
    facts.status = keep(text_at(run, "status"));
    facts.agent = keep(first_text_by_keys(run, k_agent));
    // Usage and error items go through keep_usage_item and keep_error_item with the same KeptText
    // as the plain texts.
    if (auto usage = usage_from_run(run)) facts.usage = keep_usage_item(*usage, kept);
    if (auto failed = error_from_run(run)) facts.error = keep_error_item(*failed, kept);
    return facts;
}

/// `read_run_values`, newest `createdAt` first (stable; runs without one
/// last, in listing order), reduced to what the snapshot uses.
std::vector<RunFacts> read_runs(const fs::path& folder, Inputs& inputs) {
    std::vector<RunFacts> runs;
    std::error_code error;
    // A missing or unreadable runs folder gives no runs; an error while advancing ends the listing
    // with what was read so far.
    fs::directory_iterator entries(folder, error);
    if (error) return runs;
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) break;
        const fs::path& path = entries->path();
        // Only .json entries count; unreadable ones and those that fail to parse are skipped
        // without a trace.
        if (path.extension().native() != ".json") continue;
        auto text = read_input_text(path, k_record_file_limit);
        if (!text) continue;
        // The text is stored in inputs.texts before parsing, so views kept from it stay valid
        // after the loop.
        const std::string& source = inputs.texts.emplace_back(std::move(*text));
        if (inputs.document.parse(source)) runs.push_back(run_facts(inputs.document.root(), source, inputs.kept));
    }
    // stable_sort keeps listing order among runs that newer_at does not tell apart.
    std::stable_sort(runs.begin(), runs.end(),
                     [](const RunFacts& a, const RunFacts& b) { return newer_at(a.created, b.created); });
    return runs;
}

void count_text(std::unordered_map<std::string_view, std::uint64_t>& counts, std::optional<std::string_view> text,
                KeptText& kept) {
    if (!text) return;
    // The lookup uses the line's own view, and the text is kept only for a new key, so each
    // distinct text is kept once and the map's keys point at kept storage.
    const auto found = counts.find(*text);
    if (found != counts.end()) {
        ++found->second;
    } else {
        counts.emplace(kept.keep(*text), 1);
    }
}

/// The facts of the lines of one part of `telemetry.jsonl`, in order.
void read_event_lines(std::string_view part, EventFacts& facts, KeptText& kept) {
    // Each call has its own parser, so parts read on separate threads never share one.
    json::Document document;
    for_each_line(part, [&](std::string_view line) {
        if (!document.parse(line)) return;
        const json::View event = document.root();
        // Any line that parses counts as an event, even a non-object; only objects add names,
        // client types, surfaces, usage or errors.
        ++facts.total;
        if (!event.is_object()) return;
        count_text(facts.names, text_at(event, "event"), kept);
        count_text(facts.client_types, first_text_by_keys(event, k_client_type), kept);
        count_text(facts.surfaces, text_at(event, "surface"), kept);
        if (auto timestamp = text_at(event, "timestamp")) facts.last_timestamp = kept.keep(*timestamp);
        if (auto usage = usage_from_event(event)) facts.usage.push_back(keep_usage_item(*usage, kept));
        if (auto error = error_from_event(event)) facts.errors.push_back(keep_error_item(*error, kept));
    });
}

/// Splits `text` into about `count` parts of whole lines.
std::vector<std::string_view> line_parts(std::string_view text, std::size_t count) {
    std::vector<std::string_view> parts;
    // The +1 keeps step above zero. Example: 10 bytes in 3 parts gives step 4, so the first part
    // runs to the first newline at or after index 3.
    const std::size_t step = text.size() / count + 1;
    while (!text.empty()) {
        std::size_t end = std::min(text.size(), step);
        if (end < text.size()) {
            // Searching from end-1 lets a newline right at the boundary close the part there; with
            // no newline left, the part takes the rest. Long lines can make fewer parts than
            // count, and empty text makes none.
            const std::size_t feed = text.find('\n', end - 1);
            end = feed == std::string_view::npos ? text.size() : feed + 1;
        }
        parts.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return parts;
}

void merge_counts(std::unordered_map<std::string_view, std::uint64_t>& into,
                  const std::unordered_map<std::string_view, std::uint64_t>& part) {
    // A key already present keeps its own view; a new key is inserted as the part's view, which
    // lives in that part's KeptText in inputs.part_texts.
    for (const auto& [key, count] : part) into[key] += count;
}

/// One pass over `telemetry.jsonl`: every line that parses as JSON is an
/// event. A file that is missing, unreadable or not wholly UTF-8 has none.
/// A large file is read in parts on threads of its own, merged in file
/// order.
EventFacts read_events(const fs::path& path, Inputs& inputs) {
    auto text = read_input_text(path, k_log_file_limit);
    if (!text) return {};
    const std::string& source = inputs.texts.emplace_back(std::move(*text));
    // A text under k_event_part_bytes is one part, read on the calling thread only.
    const std::vector<std::string_view> parts = line_parts(source, part_count(source.size(), k_event_part_bytes));
    std::vector<EventFacts> facts(parts.size());
    // Every part's KeptText is created before any thread starts, so the deque does not change
    // while workers use it, and part i finds its own at index i.
    for (std::size_t i = 0; i < parts.size(); ++i) inputs.part_texts.emplace_back().set_source(source);
    run_in_parts(parts.size(), [&](std::size_t i) { read_event_lines(parts[i], facts[i], inputs.part_texts[i]); });
    // Empty text makes no parts and so no events.
    if (facts.empty()) return {};
    EventFacts merged = std::move(facts.front());
    for (std::size_t i = 1; i < facts.size(); ++i) {
        EventFacts& part = facts[i];
        merged.total += part.total;
        merge_counts(merged.names, part.names);
        merge_counts(merged.client_types, part.client_types);
        merge_counts(merged.surfaces, part.surfaces);
        // A later part's timestamp wins, so the result is the last one in file order.
        if (part.last_timestamp) merged.last_timestamp = part.last_timestamp;
        merged.usage.insert(merged.usage.end(), part.usage.begin(), part.usage.end());
        merged.errors.insert(merged.errors.end(), part.errors.begin(), part.errors.end());
    }
    return merged;
}

CountMap ordered(const std::unordered_map<std::string_view, std::uint64_t>& counts) {
    CountMap map;
    for (const auto& [key, count] : counts) map.emplace(std::string(key), count);
    return map;
}

std::uint64_t count_of(const CountMap& counts, const std::string& key) {
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

template <class Record>
std::optional<ServiceRecord> service_record(const Result<std::optional<Record>>& read) {
    // A failed read and a missing record both give no service record.
    if (!read.ok() || !*read) return std::nullopt;
    const Record& record = **read;
    // running is checked against the recorded pid at the time of the snapshot.
    return ServiceRecord{record.pid,        record.host, record.port, record.url,
                         platform::process_is_running(record.pid), record.started_at};
}

ServiceMetrics read_services(const state::StateLayout& root) {
    ServiceMetrics services;
    services.main_daemon = service_record(state::read_daemon_record(root));
    services.analytics_daemon = service_record(state::read_analytics_record(root));
    if (auto web = state::read_web_server_record(root); web.ok() && *web) services.web_server = **web;
    // Only the main and analytics daemons count toward active_daemons; the web server record does
    // not.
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
    // The camel-case key wins when present; otherwise the snake-case one is read.
    const json::View available = update.has("updateAvailable") ? update.get("updateAvailable")
                                                               : update.get("update_available");
    versions.update_available = available.boolean();
    return versions;
}

WorkMetrics count_work(const std::vector<RunFacts>& runs, const std::vector<daemon::runs::QueueRecord>& queue,
                       const records::LiveStatusSnapshot& live) {
    WorkMetrics work;
    std::set<std::string_view> agents;
    for (const RunFacts& run : runs) {
        if (!run.status) continue;
        const std::string_view status = *run.status;
        // Queued and running runs both count as running_runs and name their agents; statuses other
        // than the five compared here are ignored.
        if (status == "queued" || status == "running") {
            ++work.running_runs;
            if (run.agent) agents.insert(*run.agent);
        } else if (status == "completed") {
            ++work.completed_runs;
        } else if (status == "failed") {
            ++work.failed_runs;
        } else if (status == "rejected") {
            ++work.rejected_runs;
        }
    }
    std::uint64_t queued = 0;
    std::uint64_t scheduled = 0;
    std::uint64_t active = 0;
    for (const auto& item : queue) {
        if (item.status == "queued") ++queued;
        // A queued item counts as both queued and active.
        if (item.status == "queued" || item.status == "running") ++active;
        if (item.scheduled_for && !util::is_blank(*item.scheduled_for)) ++scheduled;
    }
    // Local active work is active queue items plus running runs; the live snapshot's values are
    // added on top of each local count.
    const std::uint64_t local_active = active + work.running_runs;
    work.queue_depth = live.queue_depth + queue.size();
    work.queued_jobs = live.queued_jobs + queued;
    work.scheduled_jobs = live.scheduled_jobs + scheduled;
    work.active_work = live.active_work + local_active;
    // Example: 2 distinct agents, 3 local active items and 1 live working agent give 3.
    work.working_agents = std::max({static_cast<std::uint64_t>(agents.size()), local_active, live.working_agents});
    work.online_members = std::max(work.working_agents, live.online_members);
    work.total_runs = live.total_runs + runs.size();
    work.queue_volume = work.queue_depth + work.total_runs;
    const std::uint64_t finished = work.completed_runs + work.failed_runs;
    // Rejected runs stay out of the rate: 3 completed and 1 failed give 0.25, and no finished runs
    // give 0.
    work.failure_rate = finished == 0 ? 0.0 : static_cast<double>(work.failed_runs) / static_cast<double>(finished);
    return work;
}

TelemetryMetrics count_telemetry(const EventFacts& events) {
    TelemetryMetrics telemetry;
    telemetry.total_events = events.total;
    telemetry.event_counts = ordered(events.names);
    telemetry.client_type_counts = ordered(events.client_types);
    telemetry.surface_counts = ordered(events.surfaces);
    telemetry.queue_created = count_of(telemetry.event_counts, "queue.created");
    // Both queue.started and active_work.started count as a start.
    telemetry.queue_started =
        count_of(telemetry.event_counts, "queue.started") + count_of(telemetry.event_counts, "active_work.started");
    telemetry.queue_completed = count_of(telemetry.event_counts, "queue.completed");
    telemetry.queue_failed = count_of(telemetry.event_counts, "queue.failed");
    telemetry.errors = count_of(telemetry.event_counts, "error");
    telemetry.last_event_at = owned(events.last_timestamp);
    return telemetry;
}

}  // namespace

AnalyticsSnapshot build_analytics_snapshot(const state::StateLayout& root, const std::optional<DatasetInput>& dataset,
                                           std::string_view source) {
    // With no context, or a context that may not write, the queue records and the live status are
    // not read.
    const bool can_write = dataset && dataset->can_write;
    Inputs inputs;

    std::vector<daemon::runs::QueueRecord> queue;
    if (can_write) {
        if (auto items = daemon::runs::read_queue_records(dataset->layout); items.ok()) queue = std::move(*items);
    }
    std::vector<RunFacts> runs;
    // Runs and telemetry are read whenever a dataset is given, even a read-only one.
    if (dataset) runs = read_runs(dataset->layout.runs_dir, inputs);
    records::LiveStatusSnapshot live;
    if (can_write) {
        if (auto fresh = state::read_live_status_snapshot(dataset->layout)) live = std::move(*fresh);
    }
    EventFacts events;
    if (dataset) events = read_events(dataset->layout.telemetry_file, inputs);

    AnalyticsSnapshot snapshot;
    snapshot.generated_at = state::now_unix_ms_text();
    snapshot.services = read_services(root);
    snapshot.versions = read_versions(root, inputs);
    snapshot.work = count_work(runs, queue, live);
    snapshot.telemetry = count_telemetry(events);

    // Event usage comes first, then run usage in newest-first run order.
    std::vector<UsageItem> usage = std::move(events.usage);
    for (const RunFacts& run : runs) {
        if (run.usage) usage.push_back(*run.usage);
    }
    snapshot.usage = summarise_usage(usage);

    // A read-only dataset still reports completed, failed and total runs and the failure rate, but
    // every live count is zeroed.
    if (!can_write) {
        WorkMetrics& work = snapshot.work;
        work.queue_depth = work.queued_jobs = work.scheduled_jobs = work.active_work = 0;
        work.online_members = work.working_agents = work.running_runs = 0;
        snapshot.usage.active_sessions = 0;
    }

    RuntimeTimestamps& timestamps = snapshot.timestamps;
    // These root-level timestamps come from the state directory and are read even without a
    // dataset.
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
        std::vector<ErrorItem> errors;
        for (const RunFacts& run : runs) {
            if (run.error) errors.push_back(*run.error);
        }
        // Run errors come newest run first, then telemetry errors from the last line back, then
        // log errors, all before finish_recent_errors.
        errors.insert(errors.end(), events.errors.rbegin(), events.errors.rend());
        append_log_errors(errors, dataset->layout, inputs.kept);
        snapshot.recent_errors = finish_recent_errors(errors);
    }

    snapshot.state_dir = util::utf8_lossy(root.root.native());
    snapshot.source = std::string(source);
    snapshot.success = true;
    return snapshot;
}

AnalyticsSnapshot collect_analytics_snapshot(const state::StateLayout& root,
                                             const std::optional<state::OwnershipContext>& context,
                                             std::string_view source) {
    // Without a context, the snapshot covers only the state directory.
    if (!context) return build_analytics_snapshot(root, std::nullopt, source);
    AnalyticsSnapshot snapshot =
        build_analytics_snapshot(root, DatasetInput{context->layout, context->can_write}, source);
    // A context that changed while the dataset was read may have shown
    // another owner's data: that snapshot is thrown away.
    if (!state::ownership_context_unchanged(root, *context)) {
        // The fallback has no dataset and no ownership field.
        return build_analytics_snapshot(root, std::nullopt, source);
    }
    snapshot.ownership = StatusOwnership{context->generation, context->owner_key, context->dataset_id};
    return snapshot;
}

std::optional<state::OwnershipContext> context_matching_header(std::optional<state::OwnershipContext> context,
                                                               const std::optional<std::string>& generation) {
    // The context is used only when a generation was given and equals the context's exactly;
    // otherwise no dataset is read.
    if (!context || !generation || *generation != context->generation) return std::nullopt;
    return context;
}

}  // namespace zorla::analytics
