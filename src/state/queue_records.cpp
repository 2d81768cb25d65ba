#include "state/queue_records.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <sys/stat.h>

#include "json/reader.hpp"
#include "platform/folder_watch.hpp"
#include "platform/text_file.hpp"
#include "state/daemon_log.hpp"
#include "state/record_cache.hpp"
#include "state/records.hpp"
#include "util/utf8.hpp"

namespace zorla::state {

namespace fs = std::filesystem;

namespace {

/// The id of an item whose file name is not UTF-8 and that names none.
constexpr std::string_view k_fallback_queue_id = "queue-item";

/// The member `key` of `object` when it is a JSON string.
std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

/// A field with a snake_case alias: the camelCase key decides whenever it
/// is present (a value that is not a text makes the field absent).
std::optional<std::string> aliased_member(const json::Value& object, std::string_view key, std::string_view alias) {
    if (object.contains(key)) return string_member(object, key);
    return string_member(object, alias);
}

records::QueueRecord queue_record_from_file(const fs::path& path, std::string_view text) {
    auto parsed = json::read_document<json::Value>(text);
    // Whatever is not an object (invalid JSON included) is an item without keys.
    const json::Value object = parsed.ok() && parsed->is_object() ? std::move(*parsed) : json::Value::object();
    records::QueueRecord item;
    if (auto id = string_member(object, "id")) {
        item.id = std::move(*id);
    } else {
        const std::string stem = path.stem().string();
        item.id = util::is_valid_utf8(stem) ? stem : std::string(k_fallback_queue_id);
    }
    item.status = string_member(object, "status").value_or(std::string(records::k_queue_status_queued));
    item.prompt = string_member(object, "prompt");
    item.workspace = string_member(object, "workspace");
    item.created_at = aliased_member(object, "createdAt", "created_at");
    item.scheduled_for = aliased_member(object, "scheduledFor", "scheduled_for");
    item.channel_id = aliased_member(object, "channelId", "channel_id");
    item.thread_id = aliased_member(object, "threadId", "thread_id");
    return item;
}

}  // namespace

void note_skipped_record(const StateLayout& layout, const fs::path& path, const Error& error) {
    // Files already reported, per process; a folder full of bad files is
    // said once per file, and the memory of it stays bounded.
    static std::mutex lock;
    static std::set<std::string> reported;
    constexpr std::size_t k_reported_limit = 4096;
    {
        const std::lock_guard guard(lock);
        if (reported.size() >= k_reported_limit) reported.clear();
        if (!reported.insert(path.string()).second) return;
    }
    log_daemon_message(layout, "skipping unreadable record " + path.string() + ": " + error.to_string());
}

bool queue_record_before(const records::QueueRecord& a, const records::QueueRecord& b) {
    // std::string compares through char_traits<char>, i.e. as unsigned bytes.
    if (a.created_at != b.created_at) {
        if (!a.created_at) return true;
        if (!b.created_at) return false;
        return *a.created_at < *b.created_at;
    }
    return a.id < b.id;
}

Result<std::vector<std::shared_ptr<const records::QueueRecord>>> list_queue_records(const StateLayout& layout) {
    // What the counts need: the prompt and the other texts of an item are
    // read again by the listings that answer with them.
    static RecordFolderCache<records::QueueRecord> cache(k_state_record_limit,
                                                [](const fs::path& path, std::string_view text) {
                                                    records::QueueRecord item = queue_record_from_file(path, text);
                                                    item.prompt.reset();
                                                    item.workspace.reset();
                                                    item.channel_id.reset();
                                                    item.thread_id.reset();
                                                    return item;
                                                });
    auto listed = cache.list(layout.queue_dir);
    if (!listed.ok()) return std::move(listed).error();
    for (const UnreadableEntry& entry : listed->unreadable) note_skipped_record(layout, entry.path, entry.error);
    return std::move(listed->records);
}

Result<void> for_each_queue_record(const StateLayout& layout, const std::function<void(records::QueueRecord&&)>& f) {
    return read_record_folder(
        layout.queue_dir, k_state_record_limit,
        [&f](const fs::path& path, std::string_view text) { f(queue_record_from_file(path, text)); },
        [&layout](const fs::path& path, const Error& error) { note_skipped_record(layout, path, error); });
}

namespace {

/// The queue items of folders, counted without reading them all again:
/// each folder is listed and read once, and from then on followed through
/// the changes the kernel reports; an entry named in a change is read again
/// (whether it can be read is all that counts: any text is an item). A file
/// with more than one link can change through another name, so it is read
/// again at every count. A folder that is replaced, or whose changes cannot
/// be followed, is listed again.
class QueueItemCounts {
public:
    Result<std::uint64_t> count(const fs::path& folder) {
        std::lock_guard lock(m_mutex);
        struct stat before {};
        if (::stat(folder.c_str(), &before) != 0) {
            m_folders.erase(folder.native());
            return std::uint64_t{0};
        }
        std::optional<Followed>& followed = m_folders[folder.native()];
        if (followed && followed->device == before.st_dev && followed->inode == before.st_ino) {
            std::unordered_set<std::string> changed = followed->linked;
            if (followed->watch->drain(collect_into(changed))) {
                for (const std::string& name : changed) settle(folder, name, *followed);
                return followed->items.size();
            }
        }
        followed.reset();

        // Followed from before the listing on: an entry changed during the
        // listing is read again after it, which leaves it as it is now.
        auto watch = platform::FolderWatch::open(folder);
        struct stat watched {};
        const bool same_folder = watch.ok() && ::stat(folder.c_str(), &watched) == 0 &&
                                 watched.st_dev == before.st_dev && watched.st_ino == before.st_ino;
        auto listing = FolderListing::open(folder, ".json", FolderListing::Versions::skip);
        if (!listing.ok()) return std::move(listing).error();
        Followed fresh;
        for (;;) {
            auto next = listing->next();
            if (!next.ok()) return std::move(next).error();
            if (!*next) break;
            settle(folder, std::string((*next)->name), fresh);
        }
        if (!same_folder) return fresh.items.size();
        std::unordered_set<std::string> changed;
        if (!watch->drain(collect_into(changed))) return fresh.items.size();
        for (const std::string& name : changed) settle(folder, name, fresh);
        fresh.watch = std::move(watch).value();
        fresh.device = static_cast<std::uint64_t>(before.st_dev);
        fresh.inode = static_cast<std::uint64_t>(before.st_ino);
        followed.emplace(std::move(fresh));
        return followed->items.size();
    }

private:
    struct Followed {
        std::optional<platform::FolderWatch> watch;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::unordered_set<std::string> items;   // the names that read as items
        std::unordered_set<std::string> linked;  // the names of files with other links
    };

    /// Collects the ".json" names of the changes reported.
    static std::function<void(platform::FolderWatch::Change, std::string_view)> collect_into(
        std::unordered_set<std::string>& names) {
        return [&names](platform::FolderWatch::Change, std::string_view name) {
            if (has_json_extension(name)) names.emplace(name);
        };
    }

    /// Reads the entry `name` as the queue reader would, and keeps it among
    /// the items exactly when that read succeeds.
    static void settle(const fs::path& folder, const std::string& name, Followed& followed) {
        const fs::path path = folder / name;
        struct stat entry {};
        if (::lstat(path.c_str(), &entry) == 0 && S_ISREG(entry.st_mode) && entry.st_nlink > 1) {
            followed.linked.insert(name);
        } else {
            followed.linked.erase(name);
        }
        if (platform::read_text_file(path, k_state_record_limit).ok()) {
            followed.items.insert(name);
        } else {
            followed.items.erase(name);
        }
    }

    std::mutex m_mutex;
    std::unordered_map<std::string, std::optional<Followed>> m_folders;  // guarded by m_mutex
};

}  // namespace

Result<std::uint64_t> count_queue_items(const StateLayout& layout) {
    static QueueItemCounts counts;
    return counts.count(layout.queue_dir);
}

Result<std::vector<records::QueueRecord>> read_queue_records(const StateLayout& layout) {
    std::vector<records::QueueRecord> items;
    auto read = for_each_queue_record(layout, [&items](records::QueueRecord&& item) { items.push_back(std::move(item)); });
    if (!read.ok()) return std::move(read).error();
    std::stable_sort(items.begin(), items.end(), queue_record_before);
    return items;
}

}  // namespace zorla::state
