// The launcher: proves itself to the job's supervisor, waits for the
// daemon's go-ahead, then runs the workload as its own child and ends with
// the workload's exit code.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "owned_jobs/owned_job.hpp"
#include "owned_jobs/owned_modes.hpp"
#include "platform/child_process.hpp"
#include "platform/job_container.hpp"
#include "platform/job_socket.hpp"
#include "util/utf8.hpp"

namespace zorla::owned_jobs {

namespace {

// The variable's name is a literal, so its view ends in a null character.
const char* const k_pipe_variable = k_job_pipe_variable.data();
constexpr std::size_t k_proof_size = 16;

Result<std::string> job_pipe_binding() {
    const char* value = std::getenv(k_pipe_variable);
    if (value == nullptr) {
        return Error::message("environment variable not found").context("Missing native job binding");
    }
    std::string name(value);
    if (!util::is_valid_utf8(name)) {
        return Error::message("environment variable was not valid unicode").context("Missing native job binding");
    }
    return name;
}

/// The worker side of the proof: the 16 bytes back as they came.
Result<void> answer_proof(int connection) {
    unsigned char proof[k_proof_size];
    if (Result<void> read = platform::receive_exact(connection, proof, sizeof proof); !read) return read;
    return platform::send_all(connection, std::string_view(reinterpret_cast<const char*>(proof), sizeof proof));
}

/// Once admitted, this process is in the job: in the job's cgroup, where
/// the supervisor made one, and leading the job's process group. Should the
/// supervisor die without emptying the job (killed outright), its end of
/// the connection closes, and the job is ended from here, as a closed job
/// object ends its processes: the whole cgroup (so also what left the
/// group), then the group, this process included.
void hold_lifeline(int connection, std::string pipe_name) {
    char byte = 0;
    for (;;) {
        const ssize_t n = ::recv(connection, &byte, 1, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    std::filesystem::path cgroup;
    // Only the job's own cgroup: a supervisor that died before it moved us
    // there leaves us in our daemon's, which is not ours to end.
    if (const auto own = platform::current_cgroup_folder(); own && own->filename().native() == pipe_name) {
        cgroup = *own;
    }
    platform::JobContainer job = platform::JobContainer::recorded(std::move(cgroup), ::getpid());
    if (Result<void> killed = job.kill_all(); !killed) {
        write_error_line("Owned job lifeline failed: " + killed.error().to_string());
    }
    ::kill(-::getpid(), SIGKILL);
    std::_Exit(137);
}

/// The go-ahead must be exactly "start" and a line feed; anything that
/// cannot be that stops reading at once.
Result<bool> read_go_ahead() {
    constexpr std::string_view expected = "start\n";
    std::string line;
    while (line.size() < expected.size()) {
        char byte = 0;
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::os(errno);
        }
        if (n == 0) break;
        line.push_back(byte);
        if (byte == '\n') break;
    }
    return line == expected;
}

/// Runs the workload (found in PATH) with standard input on the null
/// device, default signal dispositions and an empty mask; everything else
/// is inherited.
Result<int> run_workload(const std::vector<std::string>& command) {
    platform::ChildCommand workload;
    workload.program = command.front();
    workload.search_path = true;
    workload.arguments.assign(command.begin() + 1, command.end());
    workload.environment = platform::inherited_environment();
    workload.standard_input = platform::ChildStream::null_device();
    Result<platform::ChildExit> ended = platform::run_child(workload);
    if (!ended) return std::move(ended).error();
    return ended->code;
}

}  // namespace

Result<void> run_launch_mode(const std::vector<std::string>& arguments) {
    if (arguments.size() < 3) return Error::message("Expected workload");
    Result<std::string> pipe_name = job_pipe_binding();
    if (!pipe_name) return std::move(pipe_name).error();
    ::unsetenv(k_pipe_variable);

    // The job is this process group: lead it before the supervisor looks.
    if (::getpgrp() != ::getpid() && ::setpgid(0, 0) != 0) return Error::os(errno);

    Result<platform::UniqueFd> connection = platform::connect_abstract(*pipe_name);
    if (!connection) return std::move(connection).error();
    if (Result<void> answered = answer_proof(connection->get()); !answered) return answered;

    try {
        std::thread(hold_lifeline, connection->release(), *pipe_name).detach();
    } catch (const std::exception& error) {
        return Error::message(error.what());
    }

    Result<bool> go = read_go_ahead();
    if (!go) return std::move(go).error();
    if (!*go) return Error::message("Launch was not admitted");

    const std::vector<std::string> command(arguments.begin() + 2, arguments.end());
    Result<int> code = run_workload(command);
    if (!code) return std::move(code).error();
    std::_Exit(*code);
}

}  // namespace zorla::owned_jobs
