#include "platform/open_file_limit.hpp"

#include <fstream>
#include <optional>

#include <sys/resource.h>

namespace zorla::platform {

namespace {

/// The most descriptors one process may have (fs.nr_open), or nothing.
std::optional<rlim_t> kernel_descriptor_limit() {
    std::ifstream file("/proc/sys/fs/nr_open");
    rlim_t value = 0;
    if (file >> value && value > 0) return value;
    return std::nullopt;
}

}  // namespace

std::uint64_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY) {
        // An unlimited soft limit is refused; the kernel's own ceiling is not.
        wanted = kernel_descriptor_limit().value_or(limit.rlim_cur);
    }
    if (wanted > limit.rlim_cur) {
        const rlimit raised{wanted, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return wanted;
    }
    return limit.rlim_cur;
}

}  // namespace zorla::platform
