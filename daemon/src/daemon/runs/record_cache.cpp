#include "daemon/runs/record_cache.hpp"

#include <cerrno>
#include <ctime>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace zorla::daemon::runs {

namespace {

/// File times come from a clock that moves in ticks (a few milliseconds at
/// most on Linux): a version whose times lie less than this before a
/// listing began could be followed by a write with the same times.
constexpr std::int64_t k_tick_margin_ns = 25'000'000;
/// File systems that keep whole seconds (no nanoseconds at all) may round
/// to two of them.
constexpr std::int64_t k_whole_second_margin_ns = 2'000'000'000;

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

FileVersion version_of(const struct stat& file) {
    return FileVersion{
        static_cast<std::uint64_t>(file.st_dev), static_cast<std::uint64_t>(file.st_ino),
        static_cast<std::int64_t>(file.st_size), nanoseconds(file.st_mtim), nanoseconds(file.st_ctim),
    };
}

}  // namespace

std::optional<FileVersion> file_version(const std::filesystem::path& path) {
    struct stat file {};
    if (::lstat(path.c_str(), &file) != 0) return std::nullopt;
    return version_of(file);
}

bool has_json_extension(std::string_view name) {
    // The extension of ".json" itself is empty: a leading dot starts no
    // extension.
    return name.size() > 5 && name.ends_with(".json");
}

std::int64_t wall_clock_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

bool version_is_settled(const FileVersion& version, std::int64_t listing_started_ns) {
    const bool whole_seconds = version.modified_ns % 1'000'000'000 == 0 && version.changed_ns % 1'000'000'000 == 0;
    const std::int64_t margin = whole_seconds ? k_whole_second_margin_ns : k_tick_margin_ns;
    const std::int64_t latest = std::max(version.modified_ns, version.changed_ns);
    return latest < listing_started_ns - margin;
}

Result<FolderListing> FolderListing::open(const std::filesystem::path& folder, Versions versions) {
    struct stat metadata {};
    if (::stat(folder.c_str(), &metadata) != 0) return FolderListing(folder, nullptr, versions);
    DIR* stream = ::opendir(folder.c_str());
    if (stream == nullptr) return Error::os(errno).context("read " + folder.string());
    return FolderListing(folder, stream, versions);
}

FolderListing::FolderListing(FolderListing&& other) noexcept
    : m_folder(std::move(other.m_folder)),
      m_stream(std::exchange(other.m_stream, nullptr)),
      m_versions(other.m_versions) {}

FolderListing::~FolderListing() {
    if (m_stream != nullptr) ::closedir(static_cast<DIR*>(m_stream));
}

Result<std::optional<FolderListing::Entry>> FolderListing::next() {
    if (m_stream == nullptr) return std::optional<Entry>();
    DIR* stream = static_cast<DIR*>(m_stream);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) return Error::os(errno).context("read " + m_folder.string());
            return std::optional<Entry>();
        }
        const std::string_view name(entry->d_name);
        if (!has_json_extension(name)) continue;
        Entry listed{name, std::nullopt};
        struct stat file {};
        if (m_versions == Versions::read && ::fstatat(::dirfd(stream), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0) {
            listed.version = version_of(file);
        }
        return std::optional<Entry>(listed);
    }
}

}  // namespace zorla::daemon::runs
