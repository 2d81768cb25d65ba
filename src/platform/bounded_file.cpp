#include "platform/bounded_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/state_files.hpp"
#include "platform/unique_fd.hpp"

namespace zorla::platform {

namespace {

/// The first buffer for a file that reports no size: the kernel's own
/// files (`/proc`) say 0 whatever they hold.
constexpr std::size_t k_unsized_first_read = 4096;

/// Opens a regular file for reading and reads its metadata; on failure an
/// empty descriptor, with the failure in `result`.
UniqueFd open_for_reading(const std::filesystem::path& path, struct stat& info, BoundedRead& result) {
    Result<OpenedForReading> opened = open_regular_file_for_reading(path);
    if (!opened.ok()) {
        // A link keeps its ELOOP and a folder its EISDIR; a FIFO, socket or
        // device carries no system error.
        result.failure =
            is_refused_file(opened.error()) ? BoundedReadFailure::not_regular : BoundedReadFailure::open_failed;
        result.os_code = opened.error().os_code();
        return UniqueFd();
    }
    info = opened->info;
    return std::move(opened->fd);
}

/// Reads `size` bytes at `offset` into `data`, or fewer when the file was
/// cut short by someone else meanwhile: how many. Nothing on a failed read,
/// with the failure in `result`.
std::optional<std::size_t> read_at(const UniqueFd& fd, char* data, std::size_t size, std::uint64_t offset,
                                   BoundedRead& result) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t n = ::pread(fd.get(), data + filled, size - filled, static_cast<off_t>(offset + filled));
        if (n < 0) {
            if (errno == EINTR) continue;
            result.os_code = errno;
            result.failure = BoundedReadFailure::read_failed;
            return std::nullopt;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

}  // namespace

BoundedRead read_bounded_file(const std::filesystem::path& path, std::size_t limit, const ModifiedCheck& check) {
    std::string bytes;
    BoundedRead result = read_bounded_file_into(path, limit, bytes, check);
    if (result.failure == BoundedReadFailure::none) result.bytes = std::move(bytes);
    return result;
}

BoundedRead read_bounded_file_into(const std::filesystem::path& path, std::size_t limit, std::string& bytes,
                                   const ModifiedCheck& check) {
    BoundedRead result;
    struct stat info {};
    const UniqueFd fd = open_for_reading(path, info, result);
    if (!fd.valid()) return result;
    if (static_cast<std::uint64_t>(info.st_size) > limit) {
        result.failure = BoundedReadFailure::too_large;
        return result;
    }
    if (check) {
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        if (!check(modified)) {
            result.failure = BoundedReadFailure::rejected;
            return result;
        }
    }
    // Room for what fstat saw plus one byte, so growth shows; it may grow
    // up to limit + 1 if the file is being appended to. What `bytes` held
    // is overwritten rather than cleared (only what lies beyond its old
    // length is filled before the read), and dropped rather than copied
    // when it has too little room.
    const std::size_t room = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1
                                              : std::min(limit, k_unsized_first_read) + 1;
    if (room > bytes.capacity()) std::string().swap(bytes);
    bytes.resize(room);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() > limit) break;
            bytes.resize(std::min(limit + 1, bytes.size() * 2));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.os_code = errno;
            result.failure = BoundedReadFailure::read_failed;
            return result;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > limit) {
        result.failure = BoundedReadFailure::grew;
        return result;
    }
    bytes.resize(filled);
    return result;
}

BoundedRead read_bounded_tail(const std::filesystem::path& path, std::size_t limit) {
    BoundedRead result;
    struct stat info {};
    const UniqueFd fd = open_for_reading(path, info, result);
    if (!fd.valid()) return result;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t start = size > limit ? size - limit : 0;
    // What was there when we looked: appends made meanwhile are left for the
    // next reader.
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    const std::optional<std::size_t> filled = read_at(fd, bytes.data(), bytes.size(), start, result);
    if (!filled) return result;
    bytes.resize(*filled);
    result.bytes = std::move(bytes);
    return result;
}

BoundedRead read_blocks(const std::filesystem::path& path, std::size_t block_size, const BlockReceiver& receive) {
    BoundedRead result;
    struct stat info {};
    const UniqueFd fd = open_for_reading(path, info, result);
    if (!fd.valid()) return result;
    std::string block(std::max<std::size_t>(block_size, 1), '\0');
    for (;;) {
        const ssize_t n = ::read(fd.get(), block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            result.os_code = errno;
            result.failure = BoundedReadFailure::read_failed;
            return result;
        }
        if (n == 0 || !receive(std::string_view(block.data(), static_cast<std::size_t>(n)))) return result;
    }
}

BoundedRead read_blocks_backwards(const std::filesystem::path& path, std::size_t block_size,
                                  const BlockReceiver& receive) {
    BoundedRead result;
    struct stat info {};
    const UniqueFd fd = open_for_reading(path, info, result);
    if (!fd.valid()) return result;
    std::string block(std::max<std::size_t>(block_size, 1), '\0');
    auto end = static_cast<std::uint64_t>(info.st_size);
    while (end > 0) {
        const std::uint64_t start = end > block.size() ? end - block.size() : 0;
        const auto wanted = static_cast<std::size_t>(end - start);
        const std::optional<std::size_t> filled = read_at(fd, block.data(), wanted, start, result);
        if (!filled || !receive(std::string_view(block.data(), *filled))) return result;
        end = start;
    }
    return result;
}

}  // namespace zorla::platform
