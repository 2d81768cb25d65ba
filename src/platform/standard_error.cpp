#include "platform/standard_error.hpp"
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace zorla::platform {

namespace {

void write_line(int fd, std::string_view text) {
    std::string line(text);
    line += '\n';
    // The last place a failure can be reported: one here has nowhere to go.
    (void)write_all(fd, line);
}

}  // namespace

void write_error_line(std::string_view text) { write_line(STDERR_FILENO, text); }

void write_output_line(std::string_view text) { write_line(STDOUT_FILENO, text); }

}  // namespace zorla::platform
