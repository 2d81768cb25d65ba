/*
 * Reads a whole file into memory in 64 KiB chunks and accepts it only if every byte forms valid
 * UTF-8.
 */
#include "platform/text_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"
#include "util/utf8.hpp"

namespace zorla::platform {

Result<std::string> read_text_file(const std::filesystem::path& path) {
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_NONBLOCK
    // means a read that would block (EAGAIN) fails the call instead of waiting.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return Error::os(errno);
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // An interrupted read lost no data, so the same read is simply tried again.
            if (errno == EINTR) continue;
            return Error::os(errno);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!util::is_valid_utf8(text)) return Error::message("not valid UTF-8 text");
    return text;
}

}  // namespace zorla::platform
