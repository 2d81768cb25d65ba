#pragma once

// What holds the processes of one owned job: a cgroup of its own where the
// system lets this user make one (it also holds processes that start a new
// session or process group), else the process group that the admitted
// worker leads. Either way every member can be ended with one call and the
// job can be asked whether anything but zombies is left in it.

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/error.hpp"

namespace zorla::platform {

class JobContainer {
public:
    enum class Kind { automatic, process_group };

    /// Makes the container for the job named `name` (a plain file name).
    /// `automatic` makes a cgroup named `name` below this process's own
    /// cgroup when the unified hierarchy is mounted and writable there, and
    /// falls back to the process group otherwise. A cgroup of that name
    /// that exists and holds processes fails with EEXIST.
    static Result<JobContainer> create(std::string_view name, Kind kind = Kind::automatic);

    /// The job as it was recorded, found again after its supervisor may be
    /// gone: its cgroup folder (empty for none) and the process group its
    /// worker led (0 for none). Nothing is made or checked here; `kill_all`,
    /// `has_live_members`, `remove` and `ensure_job_drained` act on what
    /// is there.
    static JobContainer recorded(std::filesystem::path cgroup, pid_t group);

    JobContainer() = default;
    JobContainer(JobContainer&& other) noexcept;
    JobContainer& operator=(JobContainer&& other) noexcept;
    JobContainer(const JobContainer&) = delete;
    JobContainer& operator=(const JobContainer&) = delete;

    bool uses_cgroup() const { return !m_cgroup.empty(); }
    /// The cgroup folder; empty for a process-group job.
    const std::filesystem::path& cgroup() const { return m_cgroup; }
    /// The admitted worker's process group, 0 before admission.
    pid_t group() const { return m_group.load(); }

    /// Puts `pid` into the job. The process must lead its own process group
    /// (else "The waiting worker does not lead its own process group"); with
    /// a cgroup it is also moved there (a failure is the system error).
    /// Admits once; a second call fails.
    Result<void> admit(pid_t pid);

    /// Sends SIGKILL to every member: the whole cgroup first (cgroup.kill,
    /// forks in flight included), then the process group. Nothing to kill
    /// is not an error; neither is a cgroup folder that is gone.
    Result<void> kill_all();

    /// Whether a member that is not a zombie is left. Safe from any thread
    /// while another thread admits or kills.
    bool has_live_members() const;

    /// Whether the job's cgroup folder still exists (empty or not).
    bool cgroup_exists() const;

    /// Removes the cgroup folder once it is empty (best effort; nothing for
    /// a process-group job). Call after the job drained.
    void remove();

private:
    std::filesystem::path m_cgroup;
    std::atomic<pid_t> m_group{0};
};

/// The unified (v2) hierarchy's folder of this process's own cgroup, or
/// nothing when there is none this process can see. The job cgroups this
/// process makes lie right below it.
std::optional<std::filesystem::path> current_cgroup_folder();

/// Whether `folder` is a folder of a cgroup v2 file system (a missing one
/// is not).
bool is_cgroup2_folder(const std::filesystem::path& folder);

/// Removes the empty cgroups in `parent` (where this process makes its job
/// cgroups) whose names start with `prefix`, that are older than a minute
/// and that `still_owned` does not claim: what supervisors that were killed
/// outright left behind. A cgroup that still holds processes is never
/// removed.
void remove_stale_job_cgroups(const std::filesystem::path& parent, std::string_view prefix,
                              const std::function<bool(const std::string&)>& still_owned);

/// Ends every member of `job` and waits, polling every 20 ms for up to
/// 5 seconds, until no member but zombies is left; then "The owned Windows
/// job has not drained". A job that never admitted a worker is empty.
Result<void> ensure_job_drained(JobContainer& job);

}  // namespace zorla::platform
