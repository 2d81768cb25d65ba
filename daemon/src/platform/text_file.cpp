#include "platform/text_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "util/text.hpp"

namespace zorla::platform {

Result<std::string> read_text_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return Error::os(errno);
    std::string text;
    char buffer[65536];
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (error != 0) return Error::os(error);
    if (!is_valid_utf8(text)) return Error::message("not valid UTF-8 text");
    return text;
}

}  // namespace zorla::platform
