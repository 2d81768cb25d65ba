/*
 * Lists one folder's entries through a directory stream and gives each kept entry a FileVersion
 * built from its stat data. `open` stats the folder, opens it without following a link at its own
 * name, and hands the descriptor to the stream, which the listing then owns until its destructor
 * closes it. `next` filters names by suffix and, when asked to, stats each kept entry relative to
 * that same stream.
 */
#include "platform/folder_listing.hpp"

#include <cerrno>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/state_files.hpp"
#include "platform/unique_fd.hpp"

namespace zorla::platform {

std::int64_t nanoseconds_of(const timespec& time) {
    // Seconds are scaled and the sub-second part is added: 2 s and 5 ns give 2'000'000'005.
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

namespace {

FileVersion version_of(const struct stat& file) {
    return FileVersion{
        static_cast<std::uint64_t>(file.st_dev), static_cast<std::uint64_t>(file.st_ino),
        static_cast<std::int64_t>(file.st_size), nanoseconds_of(file.st_mtim), nanoseconds_of(file.st_ctim),
    };
}

}  // namespace

std::optional<FileVersion> file_version(const std::filesystem::path& path) {
    struct stat file {};
    if (::lstat(path.c_str(), &file) != 0) return std::nullopt;
    return version_of(file);
}

Result<FolderListing> FolderListing::open(const std::filesystem::path& folder, std::string_view suffix,
                                           Versions versions) {
    struct stat metadata {};
    // With a null stream, `next` reports the end on its first call.
    if (::stat(folder.c_str(), &metadata) != 0) return FolderListing(folder, suffix, nullptr, versions);
    // The folder's own name is not followed: a link in its place would list
    // another folder's files as its own.
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        // ELOOP is what O_NOFOLLOW gives for a link at the final name; on ENOTDIR, lstat tells a
        // link apart from a plain file.
        if (error == ELOOP || (error == ENOTDIR && ::lstat(folder.c_str(), &metadata) == 0 && S_ISLNK(metadata.st_mode))) {
            return Error::message(folder.string() + std::string(k_linked_folder)).context("read " + folder.string());
        }
        return Error::os(error).context("read " + folder.string());
    }
    DIR* stream = ::fdopendir(fd.get());
    if (stream == nullptr) return Error::os(errno).context("read " + folder.string());
    // Once fdopendir succeeds, the stream owns the descriptor; without release, closedir and
    // UniqueFd would both close it.
    fd.release();
    return FolderListing(folder, suffix, stream, versions);
}

FolderListing::FolderListing(FolderListing&& other) noexcept
    : m_folder(std::move(other.m_folder)),
      m_suffix(std::move(other.m_suffix)),
      m_stream(std::exchange(other.m_stream, nullptr)),
      m_versions(other.m_versions) {}

FolderListing::~FolderListing() {
    if (m_stream != nullptr) ::closedir(static_cast<DIR*>(m_stream));
}

Result<std::optional<FolderListing::Entry>> FolderListing::next() {
    if (m_stream == nullptr) return std::optional<Entry>();
    DIR* stream = static_cast<DIR*>(m_stream);
    for (;;) {
        // readdir returns null both at the end and on failure; clearing errno first is the only
        // way to tell them apart.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) return Error::os(errno).context("read " + m_folder.string());
            return std::optional<Entry>();
        }
        const std::string_view name(entry->d_name);
        // `<=` also drops a name that is the suffix alone, such as ".json" for the suffix ".json".
        if (name.size() <= m_suffix.size() || !name.ends_with(m_suffix)) continue;
        Entry listed{name, std::nullopt};
        struct stat file {};
        // A failed stat (the entry removed meanwhile) only leaves the version empty; it is not an
        // error.
        if (m_versions == Versions::read && ::fstatat(::dirfd(stream), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0) {
            listed.version = version_of(file);
        }
        return std::optional<Entry>(listed);
    }
}

}  // namespace zorla::platform
