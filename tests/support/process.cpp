#include "support/process.hpp"

#include "platform/child_process.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace zorla::testing {

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::string program_path(const std::string& name) { return std::string(ZORLA_BIN_DIR) + "/" + name; }

ProcessResult run_program(const std::vector<std::string>& argv, const std::string& input,
                          const std::map<std::string, std::string>& environment) {
    // A closed reader must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);

    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // The test may ignore SIGPIPE; the child gets the defaults back.
    platform::SpawnSetup setup;
    int spawned = setup.init();
    if (spawned == 0) spawned = posix_spawn_file_actions_adddup2(&setup.actions, in_pipe[0], 0);
    if (spawned == 0) spawned = posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], 1);
    if (spawned == 0) spawned = posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], 2);

    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : environment) merged[name] = value;
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : merged) env_texts.push_back(name + "=" + value);
    std::vector<char*> env_pointers = platform::c_strings(env_texts);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_pointers = platform::c_strings(args);

    pid_t pid = 0;
    if (spawned == 0) {
        spawned = ::posix_spawn(&pid, args[0].c_str(), &setup.actions, &setup.attributes, arg_pointers.data(),
                                env_pointers.data());
    }
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    ProcessResult result;
    if (spawned != 0) {
        close_fd(in_pipe[1]);
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
        result.err = std::string("spawn failed: ") + std::strerror(spawned);
        return result;
    }

    std::size_t written = 0;
    if (input.empty()) close_fd(in_pipe[1]);
    while (out_pipe[0] >= 0 || err_pipe[0] >= 0) {
        pollfd fds[3];
        int count = 0;
        auto add = [&](int fd, short events) {
            if (fd >= 0) fds[count++] = pollfd{fd, events, 0};
        };
        add(out_pipe[0], POLLIN);
        add(err_pipe[0], POLLIN);
        add(in_pipe[1], POLLOUT);
        if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in_pipe[1]) {
                const ssize_t n = ::write(in_pipe[1], input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                if (n < 0 || written == input.size()) close_fd(in_pipe[1]);
                continue;
            }
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            std::string& sink = fds[i].fd == out_pipe[0] ? result.out : result.err;
            if (n > 0) {
                sink.append(buffer, static_cast<std::size_t>(n));
            } else {
                if (fds[i].fd == out_pipe[0]) close_fd(out_pipe[0]);
                else close_fd(err_pipe[0]);
            }
        }
    }
    close_fd(in_pipe[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

pid_t spawn_with_output_files(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                              const std::filesystem::path& out, const std::filesystem::path& err) {
    std::vector<std::string> arguments = argv;
    std::vector<char*> arg_pointers = platform::c_strings(arguments);
    std::vector<std::string> variables = environment;
    std::vector<char*> env_pointers = platform::c_strings(variables);

    // The test may ignore SIGPIPE; the child gets the defaults back.
    platform::SpawnSetup setup;
    int spawned = setup.init();
    posix_spawn_file_actions_t* actions = &setup.actions;
    posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (spawned == 0) {
        spawned = ::posix_spawnp(&pid, arguments[0].c_str(), actions, &setup.attributes, arg_pointers.data(),
                                 env_pointers.data());
    }
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << arguments[0] << ": " << std::strerror(spawned);
        return -1;
    }
    return pid;
}

}  // namespace zorla::testing
