// Temporary stand-ins until the owned-job modes land; every function here is
// replaced by its real implementation.
#include "owned_windows/owned_job.hpp"

namespace zorla::owned_windows {

// Rejects every name, whatever its text, with the same message that owned_pipe_name below gives.
Result<void> check_owned_job_name(std::string_view) { return Error::message("Invalid owned job name"); }
Result<std::string> owned_pipe_name(std::string_view) { return Error::message("Invalid owned job name"); }
// Reports every job as missing without looking it up, and system_uptime_ms always gives 0.
Result<OwnedJobStatus> query_owned_job(std::string_view) { return OwnedJobStatus::missing; }
std::uint64_t system_uptime_ms() { return 0; }
// Finds no receipt for any path and answers false; writing a receipt, replacing metadata and
// printing a line each fail with "unavailable".
Result<bool> read_drain_receipt(const std::filesystem::path&, std::string_view) { return false; }
Result<void> write_drain_receipt(const std::filesystem::path&, std::string_view) {
    return Error::message("unavailable");
}
Result<void> replace_owned_metadata(const std::filesystem::path&, const std::filesystem::path&) {
    return Error::message("unavailable");
}
Result<void> print_json_line(const json::Value&) { return Error::message("unavailable"); }
// Returns a default-constructed dispatch for any arguments, empty or not.
OwnershipDispatch dispatch_ownership_mode(const std::vector<std::string>&) { return {}; }

}  // namespace zorla::owned_windows
