#pragma once

// The work queue of a state directory: one small JSON file per queued item
// in its `queue` folder. The daemon only adds items (POST /queue) and lists
// them; it never changes, removes or starts one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "daemon/service_context.hpp"
#include "json/record.hpp"
#include "records/work_requests.hpp"
#include "state/layout.hpp"
#include "state/ownership.hpp"
#include "util/error.hpp"

namespace zorla::daemon::runs {

/// One queue item: `queue/<id>.json` (pretty, one line feed after it) and
/// the body of the POST /queue answer (compact). `prompt`, `createdAt`,
/// `scheduledFor` and `workspace` are written as null when absent,
/// `channelId` and `threadId` left out.
struct QueueRecord {
    std::string id;
    /// "queued" in every stored item; "rejected" and "failed" only appear in
    /// answers.
    std::string status;
    std::optional<std::string> prompt;
    std::optional<std::string> created_at;
    std::optional<std::string> scheduled_for;
    std::optional<std::string> workspace;
    std::optional<std::string> channel_id;
    std::optional<std::string> thread_id;
};

/// The answer of GET /queue.
struct ItemsResponse {
    bool success = false;
    std::vector<QueueRecord> items;
};

/// What POST /queue answers: the status code and the item.
struct EnqueueOutcome {
    std::uint16_t status = 0;
    QueueRecord item;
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

/// Every item of the `queue` folder of `layout`, tolerantly:
/// - a folder whose metadata cannot be read (missing among others) has none;
/// - only names whose extension is exactly "json" count; the folder or an
///   entry that cannot be listed fails the whole listing with
///   "read <path>"; such an entry that cannot be read as a record file (a
///   folder or a link named so, bytes that are not UTF-8, more than
///   `state::k_state_record_limit` bytes) is left out and said once in the
///   daemon log (`note_skipped_record`), so that one bad entry never hides
///   the good ones;
/// - a file that is not JSON (or not an object) is an item without keys;
/// - a field counts only as a JSON string: `id` (else the file name
///   without extension when it is UTF-8, else "queue-item"), `status`
///   (else "queued"), `prompt`, `workspace`; for `createdAt`,
///   `scheduledFor`, `channelId` and `threadId` the camelCase key decides
///   whenever it is present, and only without it the snake_case alias
///   (`created_at`, ...) is read.
/// Sorted stably: items without `createdAt` first, then by `createdAt`,
/// then by `id`, texts compared byte by byte. Every file is read afresh,
/// nothing kept. Any thread, no lock.
Result<std::vector<QueueRecord>> read_queue_records(const state::StateLayout& layout);

/// The items of `read_queue_records` in listing order, unsorted and shared
/// with the queue reader's cache, as far as the counts need them: `id`,
/// `status`, `createdAt` and `scheduledFor`; `prompt`, `workspace`,
/// `channelId` and `threadId` are left out. Only queue files that are new
/// or changed since the last listing of the folder are read (see
/// record_cache.hpp). The same entries are left out and said in the log;
/// same errors. Any thread.
Result<std::vector<std::shared_ptr<const QueueRecord>>> list_queue_records(const state::StateLayout& layout);

/// Calls f(item) for every item `read_queue_records` would give, in listing
/// order and unsorted, reading each file afresh and keeping none: for a
/// reader that only counts, whatever the size of the queue. The same
/// entries are left out and said in the log; same errors (items given
/// before a failed listing stand). Any thread.
Result<void> for_each_queue_record(const state::StateLayout& layout, const std::function<void(QueueRecord&&)>& f);

/// The number of items `read_queue_records` would give for `layout` (its
/// ".json" entries that can be read as record files): 0 for a folder that
/// cannot be stat'ed; "read <folder>" when it cannot be listed. The folder
/// is listed and read once and then followed through the changes the
/// kernel reports (platform/folder_watch.hpp): only entries named in a
/// change since the last count, and files with more than one link, are
/// read again, so a count costs what changed. (A link made to an entry
/// from another folder later, and writes through it, are not reported to
/// the folder: such an entry counts as it was when last read.) Any
/// thread.
Result<std::uint64_t> count_queue_items(const state::StateLayout& layout);

/// GET /queue: `success` true and the items; a listing that fails gives an
/// empty list.
ItemsResponse list_queue_items(const state::StateLayout& layout);

/// Whether `a` lists before `b` (the order of `read_queue_records`).
bool queue_record_before(const QueueRecord& a, const QueueRecord& b);

/// Says in the daemon log of `layout` that the record file `path` was left
/// out of a listing, and why: "skipping unreadable record <path>: <error>",
/// once per file for the life of the process (the listings run on every
/// status answer). Any thread.
void note_skipped_record(const state::StateLayout& layout, const std::filesystem::path& path, const Error& error);

}  // namespace zorla::daemon::runs

namespace zorla::json {

template <>
struct RecordInfo<daemon::runs::QueueRecord> {
    using R = daemon::runs::QueueRecord;
    static constexpr std::string_view name = "QueueRecord";
    static constexpr auto fields = std::tuple{
        required("id", &R::id),
        required("status", &R::status),
        optional("prompt", &R::prompt),
        optional("createdAt", &R::created_at),
        optional("scheduledFor", &R::scheduled_for),
        optional("workspace", &R::workspace),
        defaulted("channelId", &R::channel_id).omit_when_absent(),
        defaulted("threadId", &R::thread_id).omit_when_absent(),
    };
};

template <>
struct RecordInfo<daemon::runs::ItemsResponse> {
    using R = daemon::runs::ItemsResponse;
    static constexpr std::string_view name = "ItemsResponse";
    static constexpr auto fields = std::tuple{
        required("success", &R::success),
        required("items", &R::items),
    };
};

}  // namespace zorla::json
