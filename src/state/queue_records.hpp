#pragma once

// The reader of the work queue of a state directory: one small JSON file
// per queued item in its `queue` folder, read tolerantly by the daemon,
// the analytics service and the command-line tool alike.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "records/queue_record.hpp"
#include "state/layout.hpp"
#include "util/error.hpp"

namespace zorla::state {

/// Every item of the `queue` folder of `layout`, tolerantly:
/// - a folder whose metadata cannot be read (missing among others) has none;
/// - only names whose extension is exactly "json" count; the folder or an
///   entry that cannot be listed fails the whole listing with
///   "read <path>"; such an entry that cannot be read as a record file (a
///   folder or a link named so, bytes that are not UTF-8, more than
///   `k_state_record_limit` bytes) is left out and said once in the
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
Result<std::vector<records::QueueRecord>> read_queue_records(const state::StateLayout& layout);

/// The items of `read_queue_records` in listing order, unsorted and shared
/// with the queue reader's cache, as far as the counts need them: `id`,
/// `status`, `createdAt` and `scheduledFor`; `prompt`, `workspace`,
/// `channelId` and `threadId` are left out. Only queue files that are new
/// or changed since the last listing of the folder are read (see
/// record_cache.hpp). The same entries are left out and said in the log;
/// same errors. Any thread.
Result<std::vector<std::shared_ptr<const records::QueueRecord>>> list_queue_records(const state::StateLayout& layout);

/// Calls f(item) for every item `read_queue_records` would give, in listing
/// order and unsorted, reading each file afresh and keeping none: for a
/// reader that only counts, whatever the size of the queue. The same
/// entries are left out and said in the log; same errors (items given
/// before a failed listing stand). Any thread.
Result<void> for_each_queue_record(const state::StateLayout& layout, const std::function<void(records::QueueRecord&&)>& f);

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

/// Whether `a` lists before `b` (the order of `read_queue_records`).
bool queue_record_before(const records::QueueRecord& a, const records::QueueRecord& b);

/// Says in the daemon log of `layout` that the record file `path` was left
/// out of a listing, and why: "skipping unreadable record <path>: <error>",
/// once per file for the life of the process (the listings run on every
/// status answer). Any thread.
void note_skipped_record(const state::StateLayout& layout, const std::filesystem::path& path, const Error& error);

}  // namespace zorla::state
