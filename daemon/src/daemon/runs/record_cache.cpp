#include "daemon/runs/record_cache.hpp"

#include <cerrno>
#include <ctime>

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

/// Closes the folder however the listing ends.
struct FolderStream {
    DIR* stream = nullptr;
    ~FolderStream() {
        if (stream != nullptr) ::closedir(stream);
    }
};

}  // namespace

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

Result<std::vector<ListedName>> list_json_names(const std::filesystem::path& folder) {
    std::vector<ListedName> names;
    struct stat metadata {};
    if (::stat(folder.c_str(), &metadata) != 0) return names;
    FolderStream listing{::opendir(folder.c_str())};
    if (listing.stream == nullptr) return Error::os(errno).context("read " + folder.string());
    const int descriptor = ::dirfd(listing.stream);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.stream);
        if (entry == nullptr) {
            if (errno != 0) return Error::os(errno).context("read " + folder.string());
            break;
        }
        const std::string_view name(entry->d_name);
        if (!has_json_extension(name)) continue;
        ListedName listed{std::string(name), std::nullopt};
        struct stat file {};
        if (::fstatat(descriptor, entry->d_name, &file, 0) == 0) {
            listed.version = FileVersion{
                static_cast<std::uint64_t>(file.st_dev), static_cast<std::uint64_t>(file.st_ino),
                static_cast<std::int64_t>(file.st_size), nanoseconds(file.st_mtim), nanoseconds(file.st_ctim),
            };
        }
        names.push_back(std::move(listed));
    }
    return names;
}

}  // namespace zorla::daemon::runs
