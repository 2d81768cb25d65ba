#pragma once

// Helpers of the owned-job tests: fresh job names and their pipes, drain
// receipts, the control lines of the job supervisor, and the supervisor
// itself (the daemon program in its `--ownership-job` mode) as a child
// whose standard streams the test drives.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/child.hpp"

namespace zorla::testing {

/// A job name no other test uses: "Global\VarnholtZorla-" and 64 random
/// lowercase hex digits.
std::string fresh_job_name();
/// The pipe name of a job name ("VarnholtZorla-" and its digits).
std::string pipe_of(const std::string& job_name);

/// The drain receipt the supervisor of `job_name` writes.
std::string receipt_bytes(const std::string& job_name);

/// The supervisor's control lines.
inline constexpr const char* k_ready = "{\"ready\":true,\"success\":true}\n";
inline constexpr const char* k_drained = "{\"drained\":true,\"success\":true}\n";
std::string attached_line(pid_t pid);

/// The job supervisor for `job_name` with its drain receipt at `receipt`:
/// control lines on its standard input and output, standard error to
/// `error_file`.
std::unique_ptr<Child> start_supervisor(const std::string& job_name, const std::filesystem::path& receipt,
                                        const std::filesystem::path& error_file);

}  // namespace zorla::testing
