#include "platform/bounded_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

namespace zorla::platform {

namespace {

/// The first buffer for a file that reports no size: the kernel's own
/// files (`/proc`) say 0 whatever they hold.
constexpr std::size_t k_unsized_first_read = 4096;

}  // namespace

BoundedRead read_bounded_file(const std::filesystem::path& path, std::size_t limit, const ModifiedCheck& check) {
    BoundedRead result;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        result.os_code = errno;
        // O_NOFOLLOW reports a link at the last component as ELOOP; a socket
        // cannot be opened at all (ENXIO).
        result.failure = result.os_code == ELOOP || result.os_code == ENXIO ? BoundedReadFailure::not_regular
                                                                            : BoundedReadFailure::open_failed;
        return result;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        result.os_code = errno;
        result.failure = BoundedReadFailure::read_failed;
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.failure = BoundedReadFailure::not_regular;
        return result;
    }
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
    // up to limit + 1 if the file is being appended to.
    std::string bytes;
    bytes.resize(info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1
                                  : std::min(limit, k_unsized_first_read) + 1);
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
    result.bytes = std::move(bytes);
    return result;
}

}  // namespace zorla::platform
