#pragma once

// A folder's entries one by one, with what tells one version of a file
// from another without reading it.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace zorla::platform {

/// A file time in nanoseconds since 1970.
std::int64_t nanoseconds_of(const timespec& time);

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

/// The listing of a folder, entry by entry and without copies: opened by
/// `open`, read with `next`. Closed when it goes.
class FolderListing {
public:
    /// Whether `next` asks for each entry's version (one stat call each).
    enum class Versions { read, skip };

    /// Opens `folder`: nothing to list (and no error) when the folder
    /// cannot be stat'ed (missing among others); "read <folder>" over the
    /// system error when it cannot be opened, or over "<folder> is a link,
    /// not a folder of the state directory" when a link stands at its own
    /// name (one further up is followed).
    static Result<FolderListing> open(const std::filesystem::path& folder, std::string_view suffix,
                                      Versions versions = Versions::read);

    FolderListing(FolderListing&& other) noexcept;
    FolderListing& operator=(FolderListing&&) = delete;
    ~FolderListing();

    /// One entry of the listing: its name (valid until the next call) and
    /// its version, of the entry itself (a link is not followed, as a read
    /// does not follow it); no version when it could not be stat'ed (gone)
    /// or was not asked for.
    struct Entry {
        std::string_view name;
        std::optional<FileVersion> version;
    };

    /// The next entry whose name ends in the suffix given to `open` (byte
    /// for byte) and is longer than it, in listing order; nothing at the
    /// end. Error: "read <folder>" when the listing breaks off.
    Result<std::optional<Entry>> next();

private:
    FolderListing(std::filesystem::path folder, std::string_view suffix, void* stream, Versions versions)
        : m_folder(std::move(folder)), m_suffix(suffix), m_stream(stream), m_versions(versions) {}

    std::filesystem::path m_folder;
    std::string m_suffix;
    void* m_stream = nullptr;  // DIR*
    Versions m_versions = Versions::read;
};

/// The version of the entry at `path` (a link is not followed); nothing
/// when it cannot be stat'ed.
std::optional<FileVersion> file_version(const std::filesystem::path& path);

}  // namespace zorla::platform
