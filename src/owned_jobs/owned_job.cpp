/*
 * Checks owned job names and turns them into the pipe and status names that key both the
 * supervisor's status socket and the job's cgroup folder. query_owned_job asks the supervisor over
 * that socket first, then falls back to the recorded cgroup and process group that recorded_job
 * rebuilds. end_owned_job drains that same record and removes the cgroup folder only when no
 * supervisor answers. Drain receipts are written by atomic replacement and read back with strict
 * field checks. dispatch_ownership_mode routes a command line to the uptime, replace, status,
 * supervisor or launcher mode, and print_json_line serializes their output lines.
 */
#include "owned_jobs/owned_job.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <mutex>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "owned_jobs/owned_modes.hpp"
#include "platform/job_socket.hpp"
#include "platform/atomic_file.hpp"
#include "platform/bounded_file.hpp"
#include "platform/job_container.hpp"
#include "platform/unique_fd.hpp"
#include "util/utf8.hpp"

namespace zorla::owned_jobs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_pipe_prefix = "VarnholtZorla-";
constexpr std::string_view k_status_suffix = ".status";
// Larger receipt files come back from the bounded read as too_large, which read_drain_receipt
// reports as an invalid receipt rather than reading them.
constexpr std::size_t k_receipt_limit = 4096;
/// How long a status question waits for the supervisor's answer.
constexpr std::uint32_t k_status_timeout_ms = 2000;

constexpr std::string_view k_mode_job = "--ownership-job";
constexpr std::string_view k_mode_uptime = "--ownership-uptime";
constexpr std::string_view k_mode_launch = "--ownership-launch";
constexpr std::string_view k_mode_replace = "--ownership-replace";
constexpr std::string_view k_mode_job_status = "--ownership-job-status";

// Both letter cases pass, and owned_pipe_name copies the digits unchanged, so names that differ
// only in case map to different pipe names.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Compares component by component without normalizing, so "/d/./r" and "/d/r" differ because "."
// is a component of its own.
bool same_components(const fs::path& left, const fs::path& right) {
    auto l = left.begin();
    auto r = right.begin();
    for (; l != left.end() && r != right.end(); ++l, ++r) {
        if (l->native() != r->native()) return false;
    }
    // Both iterators must end together, so "/x" against "/x/y" is unequal even though every shared
    // component matches.
    return l == left.end() && r == right.end();
}

Result<void> run_uptime_mode() {
    json::Value line = json::Value::object();
    line["uptimeMs"] = system_uptime_ms();
    return print_json_line(line);
}

Result<void> run_replace_mode(const std::vector<std::string>& arguments) {
    // Program path, mode, source and target: exactly four arguments.
    if (arguments.size() != 4) return Error::message("Expected metadata paths");
    return replace_owned_metadata(arguments[2], arguments[3]);
}

Result<void> run_job_status_mode(const std::vector<std::string>& arguments) {
    if (arguments.size() != 3) return Error::message("Expected job name");
    // Only the encoding is checked here; query_owned_job rejects names of the wrong shape itself.
    if (!util::is_valid_utf8(arguments[2])) return Error::message("Invalid job name");
    Result<OwnedJobStatus> status = query_owned_job(arguments[2]);
    if (!status) return std::move(status).error();
    json::Value line = json::Value::object();
    // An active job prints both flags false, so a reader tells active apart only by neither flag
    // being set.
    line["empty"] = *status == OwnedJobStatus::empty;
    line["missing"] = *status == OwnedJobStatus::missing;
    line["uptimeMs"] = system_uptime_ms();
    return print_json_line(line);
}

}  // namespace

// The argument is not validated here; callers pass what owned_pipe_name returned.
std::string owned_status_name(std::string_view pipe_name) {
    std::string name(pipe_name);
    name += k_status_suffix;
    return name;
}

Result<void> check_owned_job_name(std::string_view job_name) {
    // Once the length and prefix checks pass, only the fixed-size tail after the prefix remains,
    // and each of its characters must be a hex digit.
    if (job_name.size() != k_owned_job_name_size || !job_name.starts_with(k_owned_job_prefix)) {
        return Error::message("Invalid owned job name");
    }
    for (const char c : job_name.substr(k_owned_job_prefix.size())) {
        if (!is_hex_digit(c)) return Error::message("Invalid owned job name");
    }
    return {};
}

Result<std::string> owned_pipe_name(std::string_view job_name) {
    if (Result<void> valid = check_owned_job_name(job_name); !valid) return std::move(valid).error();
    std::string name(k_pipe_prefix);
    // Drops the job-name prefix and keeps only the hex tail, so two valid names share a pipe name
    // exactly when their digits match.
    name += job_name.substr(k_owned_job_prefix.size());
    return name;
}

namespace {

/// What the supervisor of the job says on its status name: nothing when
/// nobody answers there.
Result<std::optional<OwnedJobStatus>> ask_supervisor(const std::string& pipe_name) {
    using Answer = std::optional<OwnedJobStatus>;
    Result<platform::UniqueFd> socket = platform::connect_abstract(owned_status_name(pipe_name));
    if (!socket) {
        const int code = socket.error().os_code();
        // A refused connection or an unbound name means nobody listens, so this is "no answer" and
        // not an error; any other connect failure is passed on.
        if (code == ECONNREFUSED || code == ENOENT) return Answer();
        return std::move(socket).error();
    }
    // Without a receive timeout, a supervisor that accepts but never writes would block this
    // caller in recv indefinitely.
    if (Result<void> timed = platform::set_receive_timeout(socket->get(), k_status_timeout_ms); !timed) {
        return std::move(timed).error();
    }
    // The answer is one short line; the supervisor closes after it.
    std::string answer;
    char buffer[64];
    for (;;) {
        const ssize_t n = ::recv(socket->get(), buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A supervisor that ends while answering empties its job first.
            if (errno == ECONNRESET) return Answer();
            return Error::os(errno);
        }
        if (n == 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
        // Once more than 64 bytes have arrived, the text can no longer equal either valid reply,
        // so reading stops and ends in the invalid-reply error.
        if (answer.size() > 64) break;
    }
    if (answer == "active\n") return Answer(OwnedJobStatus::active);
    if (answer == "empty\n") return Answer(OwnedJobStatus::empty);
    // A supervisor that closes without writing counts the same as no supervisor.
    if (answer.empty()) return Answer();
    return Error::message("Invalid owned job status reply");
}

/// The job's processes as `place` records them, the cgroup checked to be
/// the job's own before anything is done with it.
Result<platform::JobContainer> recorded_job(const std::string& pipe_name, std::string_view job_name,
                                            const OwnedJobPlace& place) {
    // A cgroup in the record takes precedence; otherwise the folder is derived from this process's
    // own cgroup.
    std::optional<fs::path> cgroup = place.cgroup ? place.cgroup : owned_job_cgroup(job_name);
    if (cgroup) {
        // A record names the folder; it must be this job's cgroup and
        // nothing else, since everything in it is about to be ended.
        struct stat info {};
        // lstat does not follow links, so a symlink at the path fails the directory test below.
        const bool present = ::lstat(cgroup->c_str(), &info) == 0;
        if (!present && errno != ENOENT) return Error::os(errno);
        if (!cgroup->is_absolute() || cgroup->filename().native() != pipe_name ||
            (present && (!S_ISDIR(info.st_mode) || !platform::is_cgroup2_folder(*cgroup)))) {
            return Error::message("Invalid owned job cgroup");
        }
        if (!present) cgroup.reset();
    }
    // Never our own group: a record that names it is not a job of ours.
    std::uint32_t group = place.group.value_or(0);
    // Group 0 stands for "no group". Values above INT32_MAX cannot be a pid_t, and this process's
    // own group is cleared too, so the container never includes the caller.
    if (group > static_cast<std::uint32_t>(INT32_MAX) || static_cast<pid_t>(group) == ::getpgrp()) group = 0;
    return platform::JobContainer::recorded(cgroup.value_or(fs::path()), static_cast<pid_t>(group));
}

}  // namespace

std::optional<fs::path> owned_job_cgroup(std::string_view job_name) {
    Result<std::string> pipe = owned_pipe_name(job_name);
    if (!pipe) return std::nullopt;
    std::optional<fs::path> own = platform::current_cgroup_folder();
    if (!own) return std::nullopt;
    return *own / *pipe;
}

Result<OwnedJobStatus> query_owned_job(std::string_view job_name, const OwnedJobPlace& place) {
    Result<std::string> pipe = owned_pipe_name(job_name);
    if (!pipe) return std::move(pipe).error();
    Result<std::optional<OwnedJobStatus>> told = ask_supervisor(*pipe);
    if (!told) return std::move(told).error();
    // Only an "active" answer is final. "Empty" or no answer still checks the record, because
    // processes can outlive the supervisor in the group or cgroup.
    if (*told == OwnedJobStatus::active) return OwnedJobStatus::active;
    Result<platform::JobContainer> job = recorded_job(*pipe, job_name, place);
    if (!job) return std::move(job).error();
    if (job->has_live_members()) return OwnedJobStatus::active;
    // Example: the supervisor said empty, there is no cgroup and there are no live members, so the
    // result is empty. With no answer, no folder and no members, the result is missing.
    if (told->has_value() || job->cgroup_exists()) return OwnedJobStatus::empty;
    return OwnedJobStatus::missing;
}

Result<void> end_owned_job(std::string_view job_name, const OwnedJobPlace& place) {
    Result<std::string> pipe = owned_pipe_name(job_name);
    if (!pipe) return std::move(pipe).error();
    Result<platform::JobContainer> job = recorded_job(*pipe, job_name, place);
    if (!job) return std::move(job).error();
    // On a failed drain the function returns before asking the supervisor, so the folder is never
    // removed while members may remain.
    if (Result<void> drained = platform::ensure_job_drained(*job); !drained) return drained;
    // A supervisor that still lives removes its own cgroup once it drains;
    // the folder must be there for it until then.
    Result<std::optional<OwnedJobStatus>> told = ask_supervisor(*pipe);
    // The folder is removed only when the question succeeded and nobody answered; an error or any
    // answer leaves it in place.
    if (told.ok() && !told->has_value()) job->remove();
    return {};
}

std::uint64_t system_uptime_ms() {
    timespec now{};
    // If the clock read fails, the result is 0 rather than an error.
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
    // Example: 12 s and 345,678,901 ns give 12000 + 345 = 12345 ms, with sub-millisecond time
    // truncated.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u;
}

Result<bool> read_drain_receipt(const fs::path& receipt, std::string_view job_name) {
    platform::BoundedRead read = platform::read_bounded_file(receipt, k_receipt_limit);
    switch (read.failure) {
        case platform::BoundedReadFailure::none: break;
        case platform::BoundedReadFailure::not_regular:
        case platform::BoundedReadFailure::too_large:
        case platform::BoundedReadFailure::grew: return Error::message("Invalid owned drain receipt");
        case platform::BoundedReadFailure::open_failed:
            // A missing receipt means "not drained" (false). Other open failures keep their system
            // error.
            if (read.os_code == ENOENT) return false;
            return Error::os(read.os_code);
        case platform::BoundedReadFailure::read_failed:
        case platform::BoundedReadFailure::rejected: return Error::os(read.os_code);
    }
    const std::string& bytes = *read.bytes;

    Result<json::Value> document = json::read_document<json::Value>(bytes);
    if (!document) return std::move(document).error();
    const json::Value& value = *document;
    // Well-formed JSON of the wrong shape answers false; only bytes that are not JSON give an
    // error.
    if (!value.is_object()) return false;
    const auto version = value.find("version");
    const auto name = value.find("jobName");
    const auto drained = value.find("drained");
    if (version == value.end() || name == value.end() || drained == value.end()) return false;
    // Accepts 1 whether the reader stored it as an unsigned or a signed integer. A floating 1.0
    // fails both tests.
    const bool version_one = (version->is_number_unsigned() && version->get<std::uint64_t>() == 1) ||
                             (version->is_number_integer() && !version->is_number_unsigned() &&
                              version->get<std::int64_t>() == 1);
    if (!version_one) return false;
    if (!name->is_string() || name->get_ref<const std::string&>() != job_name) return false;
    return drained->is_boolean() && drained->get<bool>();
}

Result<void> write_drain_receipt(const fs::path& receipt, std::string_view job_name) {
    if (!receipt.is_absolute()) return Error::message("The owned drain receipt must be absolute");
    fs::path temporary = receipt;
    // "/d/r.json" gets the temporary "/d/r.drain-pending"; a receipt without an extension gets
    // ".drain-pending" appended.
    temporary.replace_extension("drain-pending");

    json::Value document = json::Value::object();
    document["drained"] = true;
    document["jobName"] = std::string(job_name);
    document["version"] = 1;
    const std::string bytes = json::to_compact(document);

    platform::ReplaceOptions options;
    options.mode = 0600;
    options.durability = platform::Durability::file_and_folder;
    options.temporary = std::move(temporary);
    options.failed_temporary = platform::FailedTemporary::keep;
    return platform::replace_file_atomically(receipt, bytes, options);
}

Result<void> replace_owned_metadata(const fs::path& from, const fs::path& to) {
    // Requiring one parent keeps the rename inside a single folder, so flushing that one folder
    // makes the move durable.
    if (!same_components(from.parent_path(), to.parent_path())) {
        return Error::message("Owned metadata replacements must stay in one directory");
    }
    // rename replaces an existing target in one step. Its errno is reported before any flush is
    // attempted.
    if (::rename(from.c_str(), to.c_str()) != 0) return Error::os(errno);
    return platform::sync_folder(to.parent_path());
}

Result<void> print_json_line(const json::Value& value) {
    // One lock, shared by every thread that prints, keeps lines from interleaving; the text is
    // built before locking so the lock is held only for the write.
    static std::mutex output_lock;
    std::string line = json::to_compact(value);
    line += '\n';
    const std::lock_guard guard(output_lock);
    if (!platform::write_all(STDOUT_FILENO, line)) return Error::os(errno);
    return {};
}

OwnershipDispatch dispatch_ownership_mode(const std::vector<std::string>& arguments) {
    // Fewer than two arguments, or a mode that is not valid UTF-8, gives not_a_mode without
    // running anything.
    if (arguments.size() < 2 || !util::is_valid_utf8(arguments[1])) return {};
    const std::string_view mode = arguments[1];
    Result<void> result;
    if (mode == k_mode_job) {
        result = run_job_supervisor_mode(arguments);
    } else if (mode == k_mode_uptime) {
        result = run_uptime_mode();
    } else if (mode == k_mode_launch) {
        result = run_launch_mode(arguments);
    } else if (mode == k_mode_replace) {
        result = run_replace_mode(arguments);
    } else if (mode == k_mode_job_status) {
        result = run_job_status_mode(arguments);
    } else {
        // An unrecognized mode returns not_a_mode, never failed.
        return {};
    }
    // Only a mode that returns reaches these lines; one that ends the process itself never
    // produces a dispatch result.
    if (!result) return {OwnershipDispatch::Outcome::failed, std::move(result).error()};
    return {OwnershipDispatch::Outcome::finished, std::nullopt};
}

}  // namespace zorla::owned_jobs
