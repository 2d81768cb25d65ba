#pragma once

// The parsed records of a record folder (`queue`, `runs`), kept between
// listings. Every listing still reads the folder and asks the file system
// for each entry's version (device, inode, size, modification and change
// times to the nanosecond); only a file that is new, changed, or written
// too recently to be told apart from a later write in the same clock tick
// is read and parsed again. So a listing gives exactly what reading every
// file afresh would give, also after another program edits a file in
// place, replaces it or removes it; nothing expires with time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/folder_listing.hpp"
#include "platform/text_file.hpp"
#include "util/error.hpp"

namespace zorla::state {

using platform::FileVersion;
using platform::FolderListing;
using platform::file_version;

/// Whether `name` counts as a record file ("<something>.json").
bool has_json_extension(std::string_view name);

/// The wall clock in nanoseconds, as file times are kept.
std::int64_t wall_clock_ns();

/// Whether a parse of `version`, read at or after `listing_started_ns`, may
/// be reused while the version stays the same: only when both of its times
/// lie far enough before the listing began that any later write must give
/// a later change time (file systems stamp files from a clock that moves in
/// ticks; one that keeps whole seconds only is given two of them).
bool version_is_settled(const FileVersion& version, std::int64_t listing_started_ns);

/// A ".json" entry that could not be read, and the reader's error (without
/// context: see `platform::read_text_file`).
struct UnreadableEntry {
    std::filesystem::path path;
    Error error;
};

/// What a listing found, each part in listing order: the records of the
/// entries that could be read, and the entries that could not.
template <class Record>
struct ListedRecords {
    std::vector<std::shared_ptr<const Record>> records;
    std::vector<UnreadableEntry> unreadable;
};

/// At most this many entries of one folder are kept; the entries listed
/// after them are read and parsed at every listing.
inline constexpr std::size_t k_cached_entry_limit = 50'000;
/// A file larger than this is read and parsed at every listing, never kept.
inline constexpr std::size_t k_cached_file_limit = 64 * 1024;

/// The parsed records of every folder listed through it, one lock per
/// folder (listings of one folder run one at a time; different folders in
/// parallel). Files are read as `platform::read_text_file` reads them, at
/// most `limit` bytes each. `Parse` turns a file's path and text into its
/// record; it must not fail (a text that is not a record is the parser's
/// own answer, which the record type can carry). What it keeps is what the
/// cache holds: callers give it what their listings need, not the file's
/// text. Of each folder, at most `k_cached_entry_limit` records of files
/// of at most `k_cached_file_limit` bytes are kept. Any thread.
template <class Record>
class RecordFolderCache {
public:
    using Parse = std::function<Record(const std::filesystem::path& path, std::string_view text)>;

    RecordFolderCache(std::size_t limit, Parse parse) : m_limit(limit), m_parse(std::move(parse)) {}
    RecordFolderCache(const RecordFolderCache&) = delete;
    RecordFolderCache& operator=(const RecordFolderCache&) = delete;

    /// The ".json" entries of `folder` (see `FolderListing`), each with its
    /// record: reused when its version is the one last parsed and settled,
    /// else read and parsed now. An entry that cannot be read (a folder, a
    /// link, too large, not UTF-8, gone) is listed as unreadable and tried
    /// again next time. Errors: those of `FolderListing`.
    Result<ListedRecords<Record>> list(const std::filesystem::path& folder) {
        Folder& state = folder_state(folder);
        std::lock_guard lock(state.mutex);
        // Taken before the first stat: a write after it stamps a change
        // time later than any settled version's.
        const std::int64_t started_ns = wall_clock_ns();
        auto listing = FolderListing::open(folder, ".json");
        if (!listing.ok()) return std::move(listing).error();

        ++state.generation;
        std::size_t kept = 0;
        ListedRecords<Record> listed;
        listed.records.reserve(state.files.size());
        for (;;) {
            auto next = listing->next();
            if (!next.ok()) return std::move(next).error();
            if (!*next) break;
            const FolderListing::Entry& entry = **next;
            // One key buffer for every lookup: no allocation per entry.
            state.key.assign(entry.name);
            auto cached = state.files.find(state.key);
            if (cached != state.files.end() && entry.version && cached->second.settled &&
                cached->second.version == *entry.version) {
                cached->second.seen = state.generation;
                ++kept;
                listed.records.push_back(cached->second.record);
                continue;
            }
            std::filesystem::path path = folder / entry.name;
            auto text = platform::read_text_file(path, m_limit);
            if (!text.ok()) {
                if (cached != state.files.end()) state.files.erase(cached);
                listed.unreadable.push_back(UnreadableEntry{std::move(path), std::move(text).error()});
                continue;
            }
            auto record = std::make_shared<const Record>(m_parse(path, *text));
            const bool keepable = text->size() <= k_cached_file_limit &&
                                  (cached != state.files.end() || state.files.size() < k_cached_entry_limit);
            if (entry.version && keepable) {
                Cached fresh{*entry.version, version_is_settled(*entry.version, started_ns), record,
                             state.generation};
                state.files.insert_or_assign(state.key, std::move(fresh));
                ++kept;
            } else if (cached != state.files.end()) {
                state.files.erase(cached);
            }
            listed.records.push_back(std::move(record));
        }
        // Files that are gone are forgotten.
        if (state.files.size() > kept) {
            std::erase_if(state.files, [&state](const auto& file) { return file.second.seen != state.generation; });
        }
        return listed;
    }

private:
    struct Cached {
        FileVersion version;
        bool settled = false;
        std::shared_ptr<const Record> record;
        std::uint64_t seen = 0;
    };
    struct Folder {
        std::mutex mutex;
        std::uint64_t generation = 0;  // guarded by mutex
        std::unordered_map<std::string, Cached> files;  // guarded by mutex
        std::string key;  // guarded by mutex
    };

    Folder& folder_state(const std::filesystem::path& folder) {
        std::lock_guard lock(m_mutex);
        auto& state = m_folders[folder.native()];
        if (!state) state = std::make_unique<Folder>();
        return *state;
    }

    std::size_t m_limit;
    Parse m_parse;
    std::mutex m_mutex;
    // Folders are never dropped: a service lists the few of its datasets.
    std::unordered_map<std::string, std::unique_ptr<Folder>> m_folders;  // guarded by m_mutex
};

/// The ".json" entries of `folder` as `RecordFolderCache::list` finds
/// them, each file read now and nothing kept: `take(path, text)` for each
/// one that reads, `skip(path, error)` for each that does not, in listing
/// order. For the listings that answer with whole records, and for readers
/// that only count. Same errors as the cache's (entries given before a
/// failed listing stand).
template <class Take, class Skip>
Result<void> read_record_folder(const std::filesystem::path& folder, std::size_t limit, const Take& take,
                                const Skip& skip) {
    auto listing = FolderListing::open(folder, ".json", FolderListing::Versions::skip);
    if (!listing.ok()) return std::move(listing).error();
    for (;;) {
        auto next = listing->next();
        if (!next.ok()) return std::move(next).error();
        if (!*next) return {};
        const std::filesystem::path path = folder / (*next)->name;
        auto text = platform::read_text_file(path, limit);
        if (text.ok()) {
            take(path, std::string_view(*text));
        } else {
            skip(path, text.error());
        }
    }
}

}  // namespace zorla::state
