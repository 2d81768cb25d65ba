/*
 * Takes the start lock for one state directory. The state folders are created first so the lock
 * file has somewhere to live, then the lock is waited for at most `start_lock_wait()`. A lock that
 * stays held comes back as a plain message; any other failure is wrapped in the state-directory
 * context.
 */
#include "cli/start_lock.hpp"

#include <algorithm>
#include <cerrno>

#include "cli/service_probes.hpp"
#include "platform/state_files.hpp"

namespace zorla::cli {

std::chrono::milliseconds start_lock_wait() {
    // Capping at a quarter of the largest count keeps the multiplication by four from overflowing;
    // a 30 s window, for example, gives 120 s.
    constexpr auto k_longest_window = std::chrono::milliseconds::max() / 4;
    return 4 * std::min(ready_timeout(), k_longest_window);
}

Result<StartLock> take_start_lock(const state::StateLayout& layout) {
    if (auto created = state::ensure_state_dirs(layout); !created) {
        return state_directory_error(layout, std::move(created).error());
    }
    const auto path = state::start_lock_file(layout);
    Result<platform::UniqueFd> locked = platform::lock_file_exclusively_within(path, start_lock_wait());
    if (!locked) {
        if (locked.error().os_code() == EWOULDBLOCK) {
            return Error::message("Another zorla start, stop or restart is still running for the state directory " +
                                  layout.root.string() + "; try again once it has finished");
        }
        return state_directory_error(layout, std::move(locked).error().context("open " + path.string()));
    }
    return StartLock(std::move(locked).value());
}

Error state_directory_error(const state::StateLayout& layout, Error cause) {
    return std::move(cause).context("cannot use the state directory " + layout.root.string() +
                                    " (set VARNHOLT_ZORLA_HOME to a writable folder to choose another)");
}

}  // namespace zorla::cli
