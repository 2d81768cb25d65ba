#pragma once

// The parsed records of a record folder (`queue`, `runs`), kept between
// listings. Every listing still reads the folder and asks the file system
// for each entry's version (device, inode, size, modification and change
// times to the nanosecond); only a file that is new, changed, or written
// too recently to be told apart from a later write in the same clock tick
// is read and parsed again. So a listing gives exactly what reading every
// file afresh would give, also after another program edits a file in
// place, replaces it or removes it; nothing expires with time.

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

#include "platform/text_file.hpp"
#include "util/error.hpp"

namespace zorla::daemon::runs {

/// What tells one version of a file's contents from another without
/// reading it. The change time moves with every write, rename or change of
/// times and cannot be set by a program, so a file written again is a new
/// version even when its size and modification time were kept.
struct FileVersion {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;

    bool operator==(const FileVersion&) const = default;
};

/// One ".json" entry of a folder listing: its name, and its version unless
/// it could not be stat'ed (it went away, or is a dangling link).
struct ListedName {
    std::string name;
    std::optional<FileVersion> version;
};

/// Every entry of `folder` whose extension is exactly "json" (byte for
/// byte: a name ending in ".json" that is more than the extension), in
/// listing order, with its version (links followed, as a read does). A
/// folder that cannot be stat'ed (missing among others) has none. Error:
/// "read <folder>" over the system error when it cannot be listed.
Result<std::vector<ListedName>> list_json_names(const std::filesystem::path& folder);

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

/// One ".json" entry of a listing with its record, or the error of
/// reading it ("read <path>" over the reader's error).
template <class Record>
struct ListedRecord {
    std::filesystem::path path;
    Result<std::shared_ptr<const Record>> record;
};

/// The parsed records of every folder listed through it, one lock per
/// folder (listings of one folder run one at a time; different folders in
/// parallel). `Parse` turns a file's path and text into its record; it must
/// not fail (a text that is not a record is the parser's own answer). Any
/// thread.
template <class Record>
class RecordFolderCache {
public:
    using Parse = std::function<Record(const std::filesystem::path& path, std::string_view text)>;

    explicit RecordFolderCache(Parse parse) : m_parse(std::move(parse)) {}
    RecordFolderCache(const RecordFolderCache&) = delete;
    RecordFolderCache& operator=(const RecordFolderCache&) = delete;

    /// The entries of `list_json_names(folder)`, in its order, each with its
    /// record: reused when its version is the one last parsed and settled,
    /// else read (as UTF-8 text) and parsed now. An entry that cannot be
    /// read keeps its error and is read again next time. Errors: those of
    /// `list_json_names`.
    Result<std::vector<ListedRecord<Record>>> list(const std::filesystem::path& folder) {
        Folder& state = folder_state(folder);
        std::lock_guard lock(state.mutex);
        // Taken before the first stat: a write after it stamps a change
        // time later than any settled version's.
        const std::int64_t started_ns = wall_clock_ns();
        auto names = list_json_names(folder);
        if (!names.ok()) return std::move(names).error();

        ++state.generation;
        std::size_t kept = 0;
        std::vector<ListedRecord<Record>> listed;
        listed.reserve(names->size());
        for (ListedName& entry : *names) {
            std::filesystem::path path = folder / entry.name;
            auto cached = state.files.find(entry.name);
            if (cached != state.files.end() && entry.version && cached->second.settled &&
                cached->second.version == *entry.version) {
                cached->second.seen = state.generation;
                ++kept;
                listed.push_back(ListedRecord<Record>{std::move(path), cached->second.record});
                continue;
            }
            auto text = platform::read_text_file(path);
            if (!text.ok()) {
                if (cached != state.files.end()) state.files.erase(cached);
                Error error = std::move(text).error().context("read " + path.string());
                listed.push_back(ListedRecord<Record>{std::move(path), std::move(error)});
                continue;
            }
            auto record = std::make_shared<const Record>(m_parse(path, *text));
            if (entry.version) {
                Cached fresh{*entry.version, version_is_settled(*entry.version, started_ns), record,
                             state.generation};
                state.files.insert_or_assign(std::move(entry.name), std::move(fresh));
                ++kept;
            } else if (cached != state.files.end()) {
                state.files.erase(cached);
            }
            listed.push_back(ListedRecord<Record>{std::move(path), std::move(record)});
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
    };

    Folder& folder_state(const std::filesystem::path& folder) {
        std::lock_guard lock(m_mutex);
        auto& state = m_folders[folder.native()];
        if (!state) state = std::make_unique<Folder>();
        return *state;
    }

    Parse m_parse;
    std::mutex m_mutex;
    // Folders are never dropped: a service lists the few of its datasets.
    std::unordered_map<std::string, std::unique_ptr<Folder>> m_folders;  // guarded by m_mutex
};

}  // namespace zorla::daemon::runs
