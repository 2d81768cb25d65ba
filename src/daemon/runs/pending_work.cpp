#include "daemon/runs/pending_work.hpp"

#include <algorithm>

#include "daemon/runs/runs.hpp"
#include "daemon/runs/work_queue.hpp"
#include "state/queue_records.hpp"

namespace zorla::daemon::runs {

bool has_pending_work(const state::StateLayout& dataset, std::string_view instance_id, bool cleanup_confirmed) {
    // A runs folder that cannot be listed says nothing either way; the queue
    // still decides.
    if (auto runs = read_run_records(dataset, instance_id, cleanup_confirmed); runs.ok()) {
        const bool running = std::any_of(runs->begin(), runs->end(), [](const records::RunRecord& run) {
            return run.status == k_run_running || run.status == k_run_queued;
        });
        if (running) return true;
    }
    // A queue that cannot be read may hold work: an update must not cut it off.
    auto items = state::read_queue_records(dataset);
    if (!items.ok()) return true;
    return std::any_of(items->begin(), items->end(), [](const records::QueueRecord& item) {
        return item.status == "pending" || item.status == "running" || item.status == "queued";
    });
}

}  // namespace zorla::daemon::runs
