#include "memory_index/memory_ids.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/atomic_file.hpp"
#include "util/sha256.hpp"

namespace zorla::memory_index {

namespace {

/// Whether the UTF-8 id holds U+0000 to U+001F or U+007F to U+009F. The
/// C1 controls are the two-byte sequences C2 80 to C2 9F.
bool has_control_character(std::string_view id) {
    for (std::size_t i = 0; i < id.size(); ++i) {
        const auto byte = static_cast<unsigned char>(id[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        if (byte == 0xC2 && i + 1 < id.size()) {
            const auto next = static_cast<unsigned char>(id[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

std::uint64_t memory_vector_id(std::string_view memory_id) {
    const Sha256Digest digest = sha256_digest(memory_id);
    std::uint64_t id = 0;
    for (int b = 7; b >= 0; --b) id = id << 8 | digest[static_cast<std::size_t>(b)];
    return id;
}

Result<std::pair<MemoryCollection, VectorIdTable>> collect_memory_documents_with_ids(std::vector<Document> documents) {
    std::vector<Document> taken = std::move(documents);
    if (taken.size() > k_max_documents) return Error::message("memory collection exceeds 20000 documents");
    MemoryCollection collection;
    std::uint64_t total = 0;
    for (Document& document : taken) {
        if (document.id.empty() || document.id.size() > k_max_id_bytes || has_control_character(document.id)) {
            return Error::message("memory ID must contain 1-256 bytes without control characters");
        }
        if (document.text.size() > k_max_text_bytes) {
            return Error::message("memory " + document.id + " exceeds 32768 text bytes");
        }
        const std::uint64_t size = document.id.size() + document.text.size();
        total = total > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max()
                                                                         : total + size;
        if (total > k_max_collection_bytes) return Error::message("memory collection text exceeds 16777216 bytes");
        // Ids usually come sorted: appending at the end costs no search.
        const auto hint = collection.empty() || collection.rbegin()->first < document.id ? collection.end()
                                                                                          : collection.lower_bound(document.id);
        if (hint != collection.end() && hint->first == document.id) {
            return Error::message("duplicate memory ID " + document.id);
        }
        collection.emplace_hint(hint, std::move(document.id), std::move(document.text));
    }
    auto table = assign_memory_vector_ids(collection);
    if (!table.ok()) return std::move(table).error();
    return std::pair{std::move(collection), std::move(*table)};
}

Result<MemoryCollection> collect_memory_documents(std::vector<Document> documents) {
    auto collected = collect_memory_documents_with_ids(std::move(documents));
    if (!collected.ok()) return std::move(collected).error();
    return std::move(collected->first);
}

Result<VectorIdTable> assign_memory_vector_ids(const MemoryCollection& collection) {
    VectorIdTable table;
    table.reserve(collection.size());
    for (const auto& [id, text] : collection) {
        if (!table.emplace(memory_vector_id(id), id).second) {
            return Error::message("memory IDs have a vector hash collision");
        }
    }
    return table;
}

Result<std::string> read_memory_cache_file(const std::filesystem::path& path, std::uint64_t limit) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return Error::os(errno);
    if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return Error::message("memory cache must be a regular file");
    if (static_cast<std::uint64_t>(info.st_size) > limit) return Error::message("memory cache exceeds its size limit");
    // O_NOFOLLOW closes the window in which the path could become a link
    // after the check; O_NONBLOCK keeps a FIFO from stalling the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return Error::os(errno);
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(info.st_size, limit)) + 1);
    std::size_t used = 0;
    int error = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (used > limit) break;
            bytes.resize(std::min<std::uint64_t>(bytes.size() * 2, limit + 1));
        }
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (error != 0) return Error::os(error);
    if (used > limit) return Error::message("memory cache grew beyond its size limit");
    bytes.resize(used);
    return bytes;
}

namespace {

/// The sibling ".<name>.<pid>.<ns since 1970>.tmp" of `directory`/`name`.
Result<std::filesystem::path> temporary_sibling(const std::filesystem::path& directory, std::string_view name) {
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return Error::os(errno);
    if (now.tv_sec < 0) return Error::message("system clock is set before 1970");
    const unsigned long long nanoseconds =
        static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(now.tv_nsec);
    return directory / ("." + std::string(name) + "." + std::to_string(::getpid()) + "." +
                        std::to_string(nanoseconds) + ".tmp");
}

}  // namespace

Result<void> write_cache_file_atomically(const std::filesystem::path& directory, std::string_view name,
                                         std::string_view bytes) {
    auto temporary = temporary_sibling(directory, name);
    if (!temporary.ok()) return std::move(temporary).error();
    const int fd = ::open(temporary->c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return Error::os(errno);
    int error = 0;
    for (std::size_t done = 0; done < bytes.size() && error == 0;) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno != EINTR) error = errno;
            continue;
        }
        done += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::rename(temporary->c_str(), (directory / std::string(name)).c_str()) != 0) error = errno;
    ::close(fd);
    if (error != 0) {
        (void)::unlink(temporary->c_str());
        return Error::os(error);
    }
    return {};
}

Result<void> write_file_atomically(const std::filesystem::path& directory, std::string_view name,
                                   std::string_view bytes) {
    auto sibling = temporary_sibling(directory, name);
    if (!sibling.ok()) return std::move(sibling).error();
    const std::filesystem::path& temporary = *sibling;
    const std::filesystem::path target = directory / std::string(name);

    if (auto written = platform::write_then_rename(temporary, target, bytes); !written.ok()) return written;
    // The rename itself reaches the disk with the folder.
    const int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
    return {};
}

}  // namespace zorla::memory_index
