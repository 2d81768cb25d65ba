#pragma once

// The pieces of the ownership modes that only this module uses: the local
// names of a job and the two long-running modes.

#include <string>
#include <string_view>
#include <vector>

#include "platform/standard_error.hpp"
#include "util/error.hpp"

namespace zorla::owned_jobs {

/// The abstract socket name on which the supervisor answers status
/// questions about its job; also the name that marks the job as taken.
/// `pipe_name` is what `owned_pipe_name` gives.
std::string owned_status_name(std::string_view pipe_name);

/// `--ownership-job <job name> <receipt>`: the supervisor. Ends the process
/// itself on every success path.
Result<void> run_job_supervisor_mode(const std::vector<std::string>& arguments);

/// `--ownership-launch <program> <arguments…>`: the launcher. Ends the
/// process itself with the workload's exit code once the workload ran.
Result<void> run_launch_mode(const std::vector<std::string>& arguments);

using platform::write_error_line;

}  // namespace zorla::owned_jobs
