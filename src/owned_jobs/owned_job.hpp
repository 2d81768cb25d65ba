#pragma once

// Owned jobs: every native run lives in a job that a small supervisor
// process owns and empties with certainty. The supervisor and the launcher
// are this program started in an ownership mode; the daemon speaks to the
// supervisor over its standard streams. On this platform a job is a
// process group (or a delegated cgroup where one is available); see
// docs/owned-job.md.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "util/error.hpp"

namespace zorla::owned_jobs {

/// Every owned job name is this prefix followed by 64 hexadecimal digits.
inline constexpr std::string_view k_owned_job_prefix = "Global\\VarnholtZorla-";
inline constexpr std::size_t k_owned_job_name_size = 85;

/// Set for a supervisor whose job pipe the daemon has already bound: the
/// number of the inherited descriptor that listens on it. The daemon binds
/// the pipe itself so that it can start the launcher while the supervisor
/// is still starting; the launcher's connection then waits in the pipe's
/// backlog until the supervisor accepts it.
inline constexpr std::string_view k_job_pipe_descriptor_variable = "VARNHOLT_ZORLA_JOB_PIPE_FD";

/// Names the job's pipe (`owned_pipe_name`) for the launcher: the pipe it
/// connects to and proves itself on before its command runs.
inline constexpr std::string_view k_job_pipe_variable = "VARNHOLT_ZORLA_WIN_JOB_PIPE";

/// Fails with "Invalid owned job name" unless `job_name` is the prefix (byte
/// for byte) followed by exactly 64 digits `0`-`9`, `a`-`f`, `A`-`F`.
Result<void> check_owned_job_name(std::string_view job_name);

/// The local name of the job's pipe: "VarnholtZorla-" and the 64 digits of
/// a valid job name (the name's errors otherwise). This is what the daemon
/// puts into `k_job_pipe_variable`.
Result<std::string> owned_pipe_name(std::string_view job_name);

enum class OwnedJobStatus {
    /// The job exists and holds at least one process.
    active,
    /// The job exists and holds no process.
    empty,
    /// No job of that name exists.
    missing,
};

/// Where the processes of a job can be found again without its supervisor:
/// what the work intent of its run records.
struct OwnedJobPlace {
    /// The process group its worker (the launcher) led, once admitted.
    std::optional<std::uint32_t> group;
    /// The folder of its cgroup, where its supervisor made one.
    std::optional<std::filesystem::path> cgroup;
};

/// The folder of the cgroup a supervisor started by this process would make
/// for `job_name` (it makes it right below its own cgroup, which it shares
/// with this process): nothing when no cgroup v2 hierarchy is visible or
/// the name is not a job name. Whether one is made is the supervisor's
/// choice; a folder that never came to be just does not exist.
std::optional<std::filesystem::path> owned_job_cgroup(std::string_view job_name);

/// How the job stands, from what is really there: its supervisor's answer
/// when one answers on the job's status name, its cgroup (`place.cgroup`,
/// else `owned_job_cgroup`) and the process group of its worker
/// (`place.group`). `active` when any of them still holds a process that is
/// not a zombie; `empty` when the supervisor answers or the cgroup exists,
/// and holds none; `missing` only when nothing of the job exists and no
/// process of it can remain. Errors: the name's; "Invalid owned job cgroup"
/// for a cgroup folder that is not named after the job or does not lie on a
/// cgroup v2 file system; system errors other than "nobody listens".
/// Blocking (a status question waits at most 2 seconds).
Result<OwnedJobStatus> query_owned_job(std::string_view job_name, const OwnedJobPlace& place = {});

/// Ends whatever is left of the job without its supervisor, as a closed job
/// object would: SIGKILL to its cgroup (cgroup.kill) and its worker's
/// process group, then waits, up to 5 seconds, until nothing but zombies is
/// left ("The owned Windows job has not drained" otherwise) and removes the
/// emptied cgroup folder (unless its supervisor still answers: it removes
/// the folder itself once it drains). A job with nothing left is fine. Errors as
/// `query_owned_job`, and the system's error of a signal that could not be
/// sent. Blocking.
Result<void> end_owned_job(std::string_view job_name, const OwnedJobPlace& place);

/// Milliseconds since the system started (the boot clock: it counts
/// suspended time and restarts at 0 with the system).
std::uint64_t system_uptime_ms();

/// Whether the drain receipt at `receipt` proves that `job_name` was
/// emptied: `version` the integer 1, `jobName` exactly `job_name`, `drained`
/// true. A missing file answers false; other content answers false. The
/// file is read without following a link and checked on the open file.
/// Errors: "Invalid owned drain receipt" (a folder, a link or anything else
/// that is not a regular file, more than 4096 bytes), system errors, and
/// the JSON reader's error for bytes that are not JSON.
Result<bool> read_drain_receipt(const std::filesystem::path& receipt, std::string_view job_name);

/// Writes the receipt for `job_name` (mode 0600) through
/// `<receipt>.drain-pending` (created new and flushed), moved over the
/// receipt; the folder is flushed after the move. Errors: "The owned drain
/// receipt must be absolute" for a relative path, system errors; a
/// temporary file left by a failure is not removed, and one that was there
/// already fails the write with EEXIST.
Result<void> write_drain_receipt(const std::filesystem::path& receipt, std::string_view job_name);

/// Moves `from` over `to` (replacing it) and makes the move durable by
/// flushing the folder: the `--ownership-replace` mode. Both
/// must have the same parent folder, compared component by component, else
/// "Owned metadata replacements must stay in one directory".
Result<void> replace_owned_metadata(const std::filesystem::path& from, const std::filesystem::path& to);

/// Writes `value` as compact JSON and one line feed to standard output in
/// one piece, and flushes it.
Result<void> print_json_line(const json::Value& value);

/// What the ownership modes made of a command line.
struct OwnershipDispatch {
    enum class Outcome { not_a_mode, finished, failed };
    Outcome outcome = Outcome::not_a_mode;
    /// The mode's error when it failed.
    std::optional<Error> error;
};

/// Runs the mode named by `arguments[1]` (`--ownership-job`,
/// `--ownership-uptime`, `--ownership-launch`, `--ownership-replace`,
/// `--ownership-job-status`; exact bytes) to its end. Some modes end the
/// process themselves. `arguments[0]` is the program path.
OwnershipDispatch dispatch_ownership_mode(const std::vector<std::string>& arguments);

}  // namespace zorla::owned_jobs
