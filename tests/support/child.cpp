/*
 * Starts a test's child program with posix_spawnp, wiring each standard stream to a pipe, a file,
 * the null device or the test's own, and then drives and reaps it. The constructor builds the
 * spawn file actions and the environment, and keeps this process's pipe ends in m_input, m_output
 * and m_error. read_line and read_rest pull output through the shared m_buffer, and communicate
 * first hands over whatever that buffer still holds, so the two styles can be mixed. The exit
 * status is recorded once by record_status, and later waits, signals and the destructor check
 * m_status so a reaped pid is not waited on or signalled again.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

// The process's own null-terminated "NAME=value" list, walked by own_environment.
extern char** environ;

namespace zorla::testing {

namespace {

/// The test's environment with `changes`, as "NAME=value" texts.
std::vector<std::string> changed_environment(const std::map<std::string, std::optional<std::string>>& changes) {
    // Starts from the test's variables so untouched ones pass through; the map keeps names sorted
    // and unique. Example: environment {B=x, C=y} with changes {A:"1", B:nullopt} gives A=1, C=y.
    std::map<std::string, std::string> merged = own_environment();
    for (const auto& [name, value] : changes) {
        if (value) {
            merged[name] = *value;
        } else {
            // Erasing a name that is not set does nothing.
            merged.erase(name);
        }
    }
    std::vector<std::string> texts;
    texts.reserve(merged.size());
    for (const auto& [name, value] : merged) texts.push_back(name + "=" + value);
    return texts;
}

/// Connects the child's descriptor `target` as `stream` says; for a pipe,
/// `ours` receives this process's end. 0 or an error number.
int connect_stream(platform::SpawnSetup& setup, int target, const ChildStream& stream, platform::UniqueFd& ours,
                   platform::UniqueFd& theirs) {
    // Only descriptor 0 is opened for reading; 1, 2 and any other target are opened for writing.
    const bool input = target == 0;
    switch (stream.kind) {
        case ChildStream::Kind::inherit:
            return 0;
        case ChildStream::Kind::null_device:
            return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", input ? O_RDONLY : O_WRONLY,
                                                    0);
        case ChildStream::Kind::file:
            return posix_spawn_file_actions_addopen(&setup.actions, target, stream.path.c_str(),
                                                    input ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
        case ChildStream::Kind::pipe: {
            int ends[2];
            // Both ends are close-on-exec; the dup2 action gives the child a copy at `target`
            // without that flag, so after exec the child holds only its own end and never the
            // test's.
            if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
            // For input the test writes into ends[1]; for output it reads from ends[0].
            ours = platform::UniqueFd(input ? ends[1] : ends[0]);
            theirs = platform::UniqueFd(input ? ends[0] : ends[1]);
            return posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), target);
        }
    }
    // Reached only for a kind value outside the enumeration.
    return EINVAL;
}

/// Reads what is there into `sink`; false (and the descriptor closed) at
/// the end of the stream or on an error.
bool read_into(platform::UniqueFd& fd, std::string& sink) {
    char buffer[65536];
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // An interrupted read is not an end of stream; the caller polls and reads again.
    if (n < 0 && errno == EINTR) return true;
    // Zero bytes means end of stream; closing the descriptor here is how callers see it through
    // valid().
    if (n <= 0) {
        fd.reset();
        return false;
    }
    sink.append(buffer, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

Child::Child(std::vector<std::string> argv, ChildOptions options) {
    // The file paths are kept before the argv check, so output_text and error_text still name the
    // files for a start that failed.
    if (options.output.kind == ChildStream::Kind::file) m_output_file = options.output.path;
    if (options.error.kind == ChildStream::Kind::file) m_error_file = options.error.path;
    if (argv.empty()) {
        ADD_FAILURE() << "no program to start";
        return;
    }

    platform::SpawnSetup setup;
    // POSIX_SPAWN_SETPGROUP with group 0 makes the child's pid its own process group id.
    int failure = setup.init(options.own_process_group ? POSIX_SPAWN_SETPGROUP : 0);
    if (failure == 0 && options.own_process_group) failure = posix_spawnattr_setpgroup(&setup.attributes, 0);
    // These hold the child's pipe ends only until the constructor returns; closing this process's
    // copies then is what lets reads see end of file once the child exits.
    platform::UniqueFd input_theirs;
    platform::UniqueFd output_theirs;
    platform::UniqueFd error_theirs;
    // Each step runs only while failure is still 0, so the first error number is the one reported.
    if (failure == 0) failure = connect_stream(setup, 0, options.input, m_input, input_theirs);
    if (failure == 0) failure = connect_stream(setup, 1, options.output, m_output, output_theirs);
    if (failure == 0) failure = connect_stream(setup, 2, options.error, m_error, error_theirs);
    if (failure == 0 && options.descriptor_3) {
        // dup2 leaves the test's own descriptor open and gives the child a copy at 3 without
        // close-on-exec.
        failure = posix_spawn_file_actions_adddup2(&setup.actions, *options.descriptor_3, 3);
    }
    if (failure == 0 && options.cwd) {
        // File actions run in order, so relative stream paths opened above resolve against the
        // test's folder, while the program then runs in cwd.
        failure = posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str());
    }

    if (options.open_file_limit) {
        // The shell gets the limit as $0 and the original argv as "$@", and exec replaces it so
        // the pid stays the program's. Example: limit 64 with {"prog", "-x"} runs ulimit -n 64,
        // then exec prog -x.
        argv.insert(argv.begin(), {"/bin/sh", "-c", "ulimit -n \"$0\" && exec \"$@\"",
                                   std::to_string(*options.open_file_limit)});
    }
    // An exact environment takes priority, and `environment` changes are then ignored.
    std::vector<std::string> variables =
        options.exact_environment ? *options.exact_environment : changed_environment(options.environment);
    std::vector<char*> env_pointers = platform::c_strings(variables);
    std::vector<char*> arg_pointers = platform::c_strings(argv);
    if (failure == 0) {
        // posix_spawnp returns an error number rather than setting errno, so it fits the same
        // failure chain.
        failure = ::posix_spawnp(&m_pid, argv[0].c_str(), &setup.actions, &setup.attributes, arg_pointers.data(),
                                 env_pointers.data());
    }
    // On failure this process's pipe ends close, and m_pid -1 makes waits, signals and the
    // destructor do nothing.
    if (failure != 0) {
        m_pid = -1;
        m_input.reset();
        m_output.reset();
        m_error.reset();
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(failure);
        return;
    }
    // Ignoring SIGPIPE turns a write to a child that has gone into an EPIPE failure of write()
    // instead of a signal that ends the test process.
    if (m_input.valid()) ::signal(SIGPIPE, SIG_IGN);
}

// Closing the pipes first lets a child blocked on them see end of file or EPIPE; a child not yet
// reaped is killed and reaped, so no zombie outlives the handle.
Child::~Child() {
    m_input.reset();
    m_output.reset();
    m_error.reset();
    if (m_pid <= 0 || m_status) return;
    ::kill(m_pid, SIGKILL);
    wait_to_end();
}

bool Child::write(std::string_view bytes) { return m_input.valid() && platform::write_all(m_input.get(), bytes); }

void Child::close_input() { m_input.reset(); }

// A whole line already buffered is returned at once; otherwise the output pipe is polled for at
// most the time left before the deadline. Example: with m_buffer "ab\ncd" it returns "ab\n" and
// keeps "cd".
std::string Child::read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto feed = m_buffer.find('\n');
        if (feed != std::string::npos) {
            std::string line = m_buffer.substr(0, feed + 1);
            m_buffer.erase(0, feed + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !m_output.valid()) break;
        pollfd ready{m_output.get(), POLLIN, 0};
        // A poll that times out, is interrupted or fails loops back, so the deadline check decides
        // when to stop.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        if (!read_into(m_output, m_buffer)) break;
    }
    // At end of stream or deadline the partial line, without a line feed, is handed over and the
    // buffer emptied; empty means nothing was pending.
    return std::exchange(m_buffer, {});
}

// Stops on an empty text or one without a line feed, which read_line gives only at end of stream
// or deadline; `limit` applies to each line, so the whole call can take longer.
std::string Child::read_rest(std::chrono::milliseconds limit) {
    std::string all;
    for (;;) {
        std::string line = read_line(limit);
        if (line.empty()) return all;
        all += line;
        if (line.back() != '\n') return all;
    }
}

ChildOutput Child::communicate(std::string_view input) {
    ChildOutput output;
    // Leftovers from earlier read_line calls come first in `out`.
    output.out = std::exchange(m_buffer, {});
    // With nothing to write, the child gets end of input at once instead of waiting on an open
    // pipe.
    if (input.empty()) close_input();
    // Only the two reading pipes keep the loop going, and poll with -1 waits without a time limit.
    while (m_output.valid() || m_error.valid()) {
        pollfd ready[3];
        nfds_t count = 0;
        if (m_output.valid()) ready[count++] = pollfd{m_output.get(), POLLIN, 0};
        if (m_error.valid()) ready[count++] = pollfd{m_error.get(), POLLIN, 0};
        if (m_input.valid()) ready[count++] = pollfd{m_input.get(), POLLOUT, 0};
        if (::poll(ready, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (ready[i].revents == 0) continue;
            if (ready[i].fd == m_input.get()) {
                const ssize_t n = ::write(m_input.get(), input.data(), input.size());
                if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
                // Input closes after a write error other than EINTR, or once every byte has been
                // sent.
                if ((n < 0 && errno != EINTR) || input.empty()) close_input();
            } else if (ready[i].fd == m_output.get()) {
                read_into(m_output, output.out);
            } else if (ready[i].fd == m_error.get()) {
                read_into(m_error, output.err);
            }
        }
    }
    // Closes input in every case, such as when both output pipes ended before all input was
    // written.
    close_input();
    return output;
}

// Rereads the file on each call, so the text reflects what the child has written so far.
std::string Child::output_text() const { return m_output_file.empty() ? std::string() : read_file(m_output_file); }

std::string Child::error_text() const { return m_error_file.empty() ? std::string() : read_file(m_error_file); }

// With WNOHANG, waitpid gives 0 while the child runs; EINTR is retried, and any other result
// counts as not ended.
bool Child::try_reap() {
    if (m_status) return true;
    if (m_pid <= 0) return false;
    int status = 0;
    pid_t done = 0;
    do {
        done = ::waitpid(m_pid, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done != m_pid) return false;
    record_status(status);
    return true;
}

// Death by a signal follows the shell convention: signal 9 records status 137 and end_signal 9. A
// normal exit records its code and leaves m_signal empty.
void Child::record_status(int status) {
    if (WIFSIGNALED(status)) {
        m_signal = WTERMSIG(status);
        m_status = 128 + *m_signal;
    } else {
        m_status = WEXITSTATUS(status);
    }
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    if (m_pid <= 0) return std::nullopt;
    // try_reap is polled until it reports the child reaped or the limit passes; m_status stays
    // nullopt while the child runs.
    eventually([this] { return try_reap(); }, limit);
    return m_status;
}

int Child::wait_to_end() {
    if (m_pid <= 0) return -1;
    if (!m_status) {
        int status = 0;
        // A blocking waitpid, retried on EINTR; any other error gives -1 and records no status.
        while (::waitpid(m_pid, &status, 0) < 0) {
            if (errno != EINTR) return -1;
        }
        record_status(status);
    }
    return *m_status;
}

void Child::signal(int number) {
    // The m_status check keeps a signal from reaching a reaped pid the system may already have
    // given to another process.
    if (m_pid > 0 && !m_status) ::kill(m_pid, number);
}

std::map<std::string, std::string> own_environment() {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        // Splits at the first '=', so values may contain '='; entries without '=' are skipped.
        if (equals != std::string_view::npos) variables[std::string(text.substr(0, equals))] = text.substr(equals + 1);
    }
    return variables;
}

pid_t wait_for_pid_file(const std::filesystem::path& file, std::chrono::milliseconds limit) {
    pid_t pid = 0;
    eventually(
        [&] {
            std::ifstream in(file);
            // An absent, empty or partly written file fails the parse and is tried again until a
            // positive pid appears.
            return static_cast<bool>(in >> pid) && pid > 0;
        },
        limit);
    // After a timeout, pid may hold a non-positive value, so only a positive one is returned.
    return pid > 0 ? pid : 0;
}

pid_t ended_process_id() {
    // /bin/true exits at once; after wait_to_end reaps it, its pid names neither a running process
    // nor a zombie.
    Child child({"/bin/true"}, {.input = ChildStream::null_device(), .output = ChildStream::null_device()});
    child.wait_to_end();
    return child.pid();
}

}  // namespace zorla::testing
