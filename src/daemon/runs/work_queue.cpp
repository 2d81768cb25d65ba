#include "daemon/runs/work_queue.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "daemon/context/daemon_events.hpp"
#include "platform/atomic_file.hpp"
#include "platform/state_files.hpp"
#include "records/events.hpp"
#include "state/daemon_log.hpp"
#include "state/queue_records.hpp"
#include "state/records.hpp"

namespace zorla::daemon::runs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_rejected = "rejected";
constexpr std::string_view k_failed = "failed";

std::atomic<std::uint64_t> g_work_counter{1};

records::QueueRecord item_from_request(const records::EnqueueRequest& request, std::string id,
                                       std::string_view status) {
    records::QueueRecord item;
    item.id = std::move(id);
    item.status = std::string(status);
    item.prompt = request.prompt;
    item.created_at = state::now_unix_ms_text();
    item.scheduled_for = request.scheduled_for;
    item.workspace = request.workspace;
    item.channel_id = request.channel_id;
    item.thread_id = request.thread_id;
    return item;
}

/// Replaces `queue/<id>.json` whole: a reader, or a later listing after a
/// failed write, never meets a part of it.
Result<void> write_queue_record(const state::StateLayout& layout, const records::QueueRecord& item) {
    if (auto created = state::ensure_state_dirs(layout); !created.ok()) return created;
    const fs::path path = layout.queue_dir / (item.id + ".json");
    auto folder = state::open_layout_folder(layout, layout.queue_dir);
    if (!folder.ok()) return std::move(folder).error().context("create " + layout.queue_dir.string());
    std::string text = json::to_pretty(item);
    text += '\n';
    platform::ReplaceOptions options;
    options.folder = folder->get();
    return platform::replace_file_atomically(path, text, options);
}

}  // namespace

std::string new_work_id() {
    std::string id = state::now_unix_ms_text();
    std::replace(id.begin(), id.end(), ':', '-');
    return id + "-" + std::to_string(g_work_counter.fetch_add(1));
}

records::ItemsResponse list_queue_items(const state::StateLayout& layout) {
    records::ItemsResponse response;
    response.success = true;
    if (auto items = state::read_queue_records(layout); items.ok()) response.items = std::move(*items);
    return response;
}

EnqueueOutcome enqueue_work_item(ServiceContext& context, const records::EnqueueRequest& request,
                                 const state::OwnershipContext* ownership) {
    records::QueueRecord item;
    {
        // Held for the checks and the write: a queue write is serialised
        // with run starts and with changes of update admission, so none
        // lands after a pause or a stop was admitted.
        auto admission = context.admission_owner.lock();
        if (!context.accepting_work.load()) {
            return EnqueueOutcome{503, item_from_request(request, std::string(k_rejected), k_rejected)};
        }
        if (ownership == nullptr || !ownership->can_write ||
            !state::ownership_context_unchanged(context.layout, *ownership)) {
            return EnqueueOutcome{403, item_from_request(request, std::string(k_rejected), k_rejected)};
        }

        item = item_from_request(request, new_work_id(), records::k_queue_status_queued);
        if (auto written = write_queue_record(ownership->layout, item); !written.ok()) {
            state::log_daemon_message(ownership->layout, "queue write failed: " + written.error().to_string());
            item.status = std::string(k_failed);
            return EnqueueOutcome{503, std::move(item)};
        }
    }

    // The depth is kept up to date from the changes to the folder: only
    // entries changed since the last count are read.
    auto depth = state::count_queue_items(ownership->layout);
    record_context_event(context, *ownership, records::k_queue_created,
                         records::queue_created_metadata(item.id, request.workspace, request.scheduled_for,
                                                        request.channel_id, request.thread_id,
                                                        depth.ok() ? *depth : 0));
    return EnqueueOutcome{201, std::move(item)};
}

}  // namespace zorla::daemon::runs
