#include "platform/standard_error.hpp"
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace zorla::platform {

void write_error_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    // The last place a failure can be reported: one here has nowhere to go.
    (void)write_all(STDERR_FILENO, line);
}

}  // namespace zorla::platform
