#include "daemon/work_counters.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "daemon/collections.hpp"
#include "json/record.hpp"
#include "platform/text_file.hpp"
#include "records/run_record.hpp"
#include "state/records.hpp"
#include "util/text.hpp"

namespace zorla::daemon {

namespace fs = std::filesystem;

namespace {

// The two folder readers below follow the listing rules of the queue and
// run readers exactly, keeping only what the counters need: a folder whose
// metadata cannot be read is empty; a folder, entry or ".json" file that
// cannot be read spoils the whole listing (nullopt, counted as empty).

/// What the counters need of one queue item.
struct QueueItemTally {
    std::string status;
    bool scheduled = false;
};

const std::string* string_member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

/// Whether the item has a `scheduledFor`: the camelCase key decides when it
/// is there at all (only a text counts); else the snake_case alias.
bool has_scheduled_for(const json::Value& object) {
    if (object.is_object() && object.contains("scheduledFor")) return string_member(object, "scheduledFor") != nullptr;
    return string_member(object, "scheduled_for") != nullptr;
}

/// The `.json` files of a folder in listing order, or nullopt when the
/// listing fails. A missing folder has none.
std::optional<std::vector<fs::path>> list_json_files(const fs::path& folder) {
    std::error_code error;
    const fs::file_status metadata = fs::status(folder, error);
    if (error || !fs::exists(metadata)) return std::vector<fs::path>{};
    fs::directory_iterator entries(folder, error);
    if (error) return std::nullopt;
    std::vector<fs::path> files;
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) return std::nullopt;
        if (entries->path().extension().native() == ".json") files.push_back(entries->path());
    }
    if (error) return std::nullopt;
    return files;
}

std::optional<std::vector<QueueItemTally>> read_queue_tallies(const state::StateLayout& layout) {
    auto files = list_json_files(layout.queue_dir);
    if (!files) return std::nullopt;
    std::vector<QueueItemTally> items;
    for (const auto& file : *files) {
        auto text = platform::read_text_file(file);
        if (!text.ok()) return std::nullopt;
        // A file that is not JSON is still an item, with no keys.
        auto value = json::read_document<json::Value>(*text);
        const json::Value object = value.ok() ? std::move(*value) : json::Value::object();
        QueueItemTally item;
        const std::string* status = string_member(object, "status");
        item.status = status != nullptr ? *status : std::string("queued");
        item.scheduled = has_scheduled_for(object);
        items.push_back(std::move(item));
    }
    return items;
}

std::optional<std::vector<records::RunRecord>> read_runs(const state::StateLayout& layout) {
    auto files = list_json_files(layout.runs_dir);
    if (!files) return std::nullopt;
    std::vector<records::RunRecord> runs;
    for (const auto& file : *files) {
        auto text = platform::read_text_file(file);
        if (!text.ok()) return std::nullopt;
        if (auto run = records::deserialize_run_record(*text); run.ok()) runs.push_back(std::move(*run));
    }
    return runs;
}

/// The status the correction of stale runs gives: a run that another (or
/// an unknown) daemon left queued or running is no longer active.
void correct_stale_status(records::RunRecord& run, const std::string& instance_id, bool cleanup_confirmed) {
    if (run.status != "queued" && run.status != "running") return;
    if (run.daemon_instance_id && *run.daemon_instance_id == instance_id) return;
    run.status = run.daemon_instance_id && cleanup_confirmed ? "interrupted" : "unknown";
}

}  // namespace

WorkCounters collect_work_counters(const ServiceContext& context, const state::OwnershipContext& ownership) {
    const std::vector<QueueItemTally> queue = read_queue_tallies(ownership.layout).value_or(std::vector<QueueItemTally>{});
    std::vector<records::RunRecord> runs = read_runs(ownership.layout).value_or(std::vector<records::RunRecord>{});
    for (auto& run : runs) correct_stale_status(run, context.instance_id, context.cleanup_confirmed);
    std::optional<records::LiveStatusSnapshot> live = state::read_live_status_snapshot(ownership.layout);

    const std::vector<const records::RunRecord*> active = collect_queued_or_running(runs);
    std::set<std::string> agents;
    for (const auto* run : active) {
        if (run->agent_id && !is_blank(*run->agent_id)) agents.insert(*run->agent_id);
    }
    const std::uint64_t active_runs = active.size();
    const std::uint64_t m = std::max<std::uint64_t>(active_runs, agents.size());

    std::uint64_t queued_items = 0;
    std::uint64_t scheduled_items = 0;
    std::uint64_t running_items = 0;
    for (const auto& item : queue) {
        if (item.status == "queued") ++queued_items;
        if (item.status == "running") ++running_items;
        if (item.scheduled) ++scheduled_items;
    }

    const records::LiveStatusSnapshot none;
    const records::LiveStatusSnapshot& snapshot = live ? *live : none;

    WorkCounters counters;
    counters.members = snapshot.members;
    counters.jobs = snapshot.jobs;
    counters.automations = snapshot.automations;
    // Unsigned arithmetic: the sums wrap rather than fail.
    counters.queue_depth = queue.size() + snapshot.queue_depth;
    counters.queued_jobs = queued_items + snapshot.queued_jobs;
    counters.scheduled_jobs = scheduled_items + snapshot.scheduled_jobs;
    counters.active_work = running_items + snapshot.active_work + active_runs;
    counters.running_sessions = active_runs;
    counters.active_trigger_work = running_items + snapshot.active_work;
    counters.working_agents = std::max(snapshot.working_agents, m);
    counters.online_members = std::max(snapshot.online_members, m);
    counters.run_count = runs.size() + snapshot.total_runs;

    if (!ownership.can_write) {
        const std::uint64_t run_count = counters.run_count;
        auto members = std::move(counters.members);
        for (auto& member : members) {
            member.status = "offline";
            member.working = false;
            member.queued_jobs = 0;
            member.scheduled_jobs = 0;
        }
        counters = WorkCounters{};
        counters.members = std::move(members);
        counters.run_count = run_count;
    }
    return counters;
}

records::PingMetrics ping_metrics_from_status(const WorkCounters& counters) {
    records::PingMetrics metrics;
    metrics.queue_depth = counters.queue_depth;
    metrics.queued_jobs = counters.queued_jobs;
    metrics.scheduled_jobs = counters.scheduled_jobs;
    metrics.active_work = counters.active_work;
    metrics.online_members = counters.online_members;
    metrics.working_agents = counters.working_agents;
    metrics.run_count = counters.run_count;
    return metrics;
}

}  // namespace zorla::daemon
