#include "platform/append_file.hpp"
#include "platform/state_files.hpp"
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorla::platform {

namespace {

/// Whether the file behind `fd` is empty or ends with a line feed.
bool ends_a_line(int fd) {
    struct stat metadata {};
    if (::fstat(fd, &metadata) != 0 || metadata.st_size <= 0) return true;
    char last = '\n';
    ssize_t n = 0;
    do {
        n = ::pread(fd, &last, 1, metadata.st_size - 1);
    } while (n < 0 && errno == EINTR);
    return n != 1 || last == '\n';
}

}  // namespace

Result<void> append_to_file(const std::filesystem::path& path, std::string_view bytes, AppendPlacement placement,
                            int folder) {
    // O_RDWR rather than O_WRONLY so that `own_line` can look at the last
    // byte. Never through a link, never blocking: a link in a log's place
    // would have our lines appended to another file, a FIFO would hang us.
    Result<UniqueFd> opened = open_regular_file(path, O_RDWR | O_APPEND | O_CREAT, 0600, folder);
    if (!opened.ok()) return std::move(opened).error().context("open " + path.string());
    UniqueFd fd = std::move(opened).value();
    std::string joined;
    if (placement == AppendPlacement::own_line && !ends_a_line(fd.get())) {
        joined.reserve(bytes.size() + 1);
        joined += '\n';
        joined += bytes;
        bytes = joined;
    }
    // One write of the whole text: O_APPEND places it at the end atomically.
    // Only a short write continues, to finish the text rather than leave it
    // cut off.
    if (!write_all(fd.get(), bytes) || !fd.close()) return Error::os(errno).context("write " + path.string());
    return {};
}

}  // namespace zorla::platform
