#include "support/without_access_override.hpp"

#include <cerrno>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace zorla::testing {

int run_without_access_override(const std::function<void()>& work) {
    int error = 0;
    std::thread worker([&] {
        // These calls act on the calling thread alone. Permitted and
        // inheritable stay as they are; effective becomes empty.
        __user_cap_header_struct header{};
        header.version = _LINUX_CAPABILITY_VERSION_3;
        header.pid = 0;
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (::syscall(SYS_capget, &header, data) != 0) {
            error = errno;
            return;
        }
        for (auto& word : data) word.effective = 0;
        if (::syscall(SYS_capset, &header, data) != 0) {
            error = errno;
            return;
        }
        work();
    });
    worker.join();
    return error;
}

}  // namespace zorla::testing
