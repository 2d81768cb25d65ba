#pragma once

// The daemon's side of the work queue of a state directory (one small JSON
// file per queued item in its `queue` folder, read by state/queue_records):
// it only adds items (POST /queue) and lists them; it never changes, removes
// or starts one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "daemon/context/service_context.hpp"
#include "json/record.hpp"
#include "records/queue_record.hpp"
#include "records/work_requests.hpp"
#include "state/layout.hpp"
#include "state/ownership.hpp"
#include "util/error.hpp"

namespace zorla::daemon::runs {

/// What POST /queue answers: the status code and the item.
struct EnqueueOutcome {
    std::uint16_t status = 0;
    records::QueueRecord item;
};

/// The id of a new queue item or run: "unix-ms-<ms since 1970>-<n>", n
/// counting from 1 over every id this process makes (queue items and runs
/// share the counter). Unique within the process; any thread.
std::string new_work_id();

/// POST /queue, after the body was parsed. Under the update admission lock
/// for the checks and the write:
/// - work not accepted: 503 with a rejected item (id and status "rejected",
///   `createdAt` now, the request's texts); nothing written, no event;
/// - no context, one that may not write, or one that changed since it was
///   resolved: 403 with a rejected item, the same way;
/// - otherwise the item (fresh id, "queued", `createdAt` now) replaces
///   `queue/<id>.json` of the context's state directory whole, through a
///   temporary sibling, so a failed write leaves no file that could list;
///   a failure answers 503 with the item marked "failed" and logs
///   "queue write failed: <error chain>" in the dataset's `server.log`;
/// - on success, after the lock, `queue.created` is recorded for the dataset
///   (with the queue depth after the write: `count_queue_items`, 0 when it
///   fails) and the answer is 201.
/// Blocks on files; called on the blocking pool.
EnqueueOutcome enqueue_work_item(ServiceContext& context, const records::EnqueueRequest& request,
                                 const state::OwnershipContext* ownership);

/// GET /queue: `success` true and the items; a listing that fails gives an
/// empty list.
records::ItemsResponse list_queue_items(const state::StateLayout& layout);

}  // namespace zorla::daemon::runs
