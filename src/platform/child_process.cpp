/*
 * Starts child processes with posix_spawn and follows them until they are reaped. A ChildCommand
 * becomes spawn file actions on a SpawnSetup: standard streams first, then passed descriptors,
 * then the working directory. The pipe ends this process keeps become asio stream descriptors on
 * the returned ChildProcess. That handle waits through a pidfd when one could be opened, or by
 * polling every 10 ms otherwise, and stores the exit once waitpid reports it. On destruction it
 * kills a child that was not yet reaped when asked to, and reaps it. run_child waits with a
 * blocking call, start_detached spawns a session leader that logs to a file, and small helpers
 * build environment vectors.
 */
#include "platform/child_process.hpp"
#include "platform/state_files.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/unique_fd.hpp"

// The process environment as POSIX defines it; inherited_environment reads it.
extern char** environ;

namespace zorla::platform {

namespace {

using namespace asio::experimental::awaitable_operators;

/// How often a child is looked at where no pidfd tells us it ended.
constexpr std::chrono::milliseconds k_poll_without_pidfd{10};

// A signal death maps to 128 plus the signal, so SIGKILL (9) gives {137, 9}, while exit(3) gives
// {3, 0}.
ChildExit exit_from_status(int status) {
    if (WIFSIGNALED(status)) return ChildExit{128 + WTERMSIG(status), WTERMSIG(status)};
    return ChildExit{WEXITSTATUS(status), 0};
}

/// Reaps `pid` once it has ended, without making the caller wait for it.
void reap_in_background(pid_t pid) {
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    // Zero means the child still runs, so only then is a waiter needed.
    if (done != 0) return;  // reaped now, or not ours to reap
    // Blocks until the child ends, retrying only on EINTR; any other failure leaves the loop.
    const auto reap = [pid]() {
        int ended = 0;
        while (::waitpid(pid, &ended, 0) < 0 && errno == EINTR) {
        }
    };
    try {
        std::thread(reap).detach();
    } catch (const std::system_error&) {
        // No thread to spare: waiting here is better than leaving a zombie.
        reap();
    }
}

/// Arranges one standard stream of the child; for a pipe, `parent_end`
/// receives this process's end and `child_end` the one to close after the
/// start.
Result<void> arrange_stream(SpawnSetup& setup, const ChildStream& stream, int target, UniqueFd& parent_end,
                            UniqueFd& child_end) {
    // The posix_spawn_file_actions functions return an error number instead of setting errno, so
    // it is kept here and converted once below.
    int code = 0;
    switch (stream.kind()) {
    case ChildStream::Kind::inherit:
        return {};
    case ChildStream::Kind::null_device:
        code = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
        break;
    case ChildStream::Kind::descriptor:
        code = posix_spawn_file_actions_adddup2(&setup.actions, stream.fd(), target);
        break;
    case ChildStream::Kind::pipe: {
        std::array<int, 2> ends{};
        // Both ends are close-on-exec so neither leaks into this or any other child; the copy that
        // dup2 makes onto the target in the child does not carry the flag.
        if (::pipe2(ends.data(), O_CLOEXEC) != 0) return Error::os(errno);
        UniqueFd read_end(ends[0]);
        UniqueFd write_end(ends[1]);
        const bool child_reads = target == STDIN_FILENO;
        code = posix_spawn_file_actions_adddup2(&setup.actions, child_reads ? read_end.get() : write_end.get(),
                                                target);
        parent_end = child_reads ? std::move(write_end) : std::move(read_end);
        // The child's end must stay open until the spawn, because the file action names it by
        // number; the caller closes it afterwards.
        child_end = child_reads ? std::move(read_end) : std::move(write_end);
        break;
    }
    }
    // Only reached for the three kinds that queue an action; inherit returned above.
    if (code != 0) return Error::os(code);
    return {};
}

// A negative descriptor means no pipe was made for that stream; otherwise ownership passes from
// the UniqueFd to the asio descriptor.
std::optional<asio::posix::stream_descriptor> wrap(const asio::any_io_executor& executor, UniqueFd& fd) {
    if (fd.get() < 0) return std::nullopt;
    return asio::posix::stream_descriptor(executor, fd.release());
}

}  // namespace

std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    // One extra slot for the terminating null pointer the exec functions need.
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Each object is destroyed only if its init succeeded, since init can fail after the first one.
SpawnSetup::~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
}

// The two sets only take effect because their flags are added to extra_flags on the last step; the
// first failing call's error number is returned.
int SpawnSetup::init(short extra_flags) {
    if (const int code = posix_spawn_file_actions_init(&actions); code != 0) return code;
    actions_ready = true;
    if (const int code = posix_spawnattr_init(&attributes); code != 0) return code;
    attributes_ready = true;
    sigset_t every_signal;
    sigfillset(&every_signal);
    sigset_t no_signal;
    sigemptyset(&no_signal);
    if (const int code = posix_spawnattr_setsigdefault(&attributes, &every_signal); code != 0) return code;
    if (const int code = posix_spawnattr_setsigmask(&attributes, &no_signal); code != 0) return code;
    const short flags = static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags);
    return posix_spawnattr_setflags(&attributes, flags);
}

Result<ChildProcess> ChildProcess::start(const asio::any_io_executor& executor, const ChildCommand& command) {
    SpawnSetup setup;
    // Any early return below releases the setup through its destructor.
    if (const int code = setup.init(); code != 0) return Error::os(code);

    std::array<UniqueFd, 3> parent_ends;
    std::array<UniqueFd, 3> child_ends;
    const std::array<const ChildStream*, 3> streams{&command.standard_input, &command.standard_output,
                                                    &command.standard_error};
    // The loop index doubles as the descriptor number, since 0, 1 and 2 are the standard input,
    // output and error numbers.
    for (int target = 0; target < 3; ++target) {
        const auto index = static_cast<std::size_t>(target);
        auto arranged = arrange_stream(setup, *streams[index], target, parent_ends[index], child_ends[index]);
        if (!arranged.ok()) return std::move(arranged).error();
    }
    // Copies are made in order, after the standard streams: a source among
    // the standard streams or the targets before its own would already be
    // overwritten when its turn comes, so such a source is first copied
    // above every target.
    const int first_free = 3 + static_cast<int>(command.passed_descriptors.size());
    // These copies must outlive the spawn because the file actions refer to them by number; they
    // close when start returns.
    std::vector<UniqueFd> lifted;
    int target = 3;
    for (int fd : command.passed_descriptors) {
        // Example with passed descriptors {4, 3}: first_free is 5; 4 goes straight onto 3, then 3
        // (already overwritten in the child) is first duplicated to 5 or higher and that copy goes
        // onto 4.
        if (fd < target) {
            lifted.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, first_free));
            if (lifted.back().get() < 0) return Error::os(errno);
            fd = lifted.back().get();
        }
        if (const int code = posix_spawn_file_actions_adddup2(&setup.actions, fd, target); code != 0) {
            return Error::os(code);
        }
        ++target;
    }
    if (command.working_directory) {
        const int code =
            posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_directory->c_str());
        if (code != 0) return Error::os(code);
    }

    std::vector<std::string> argv_texts;
    argv_texts.reserve(command.arguments.size() + 1);
    argv_texts.push_back(command.program.string());
    argv_texts.insert(argv_texts.end(), command.arguments.begin(), command.arguments.end());
    // Copied because c_strings needs mutable strings and the command is const.
    std::vector<std::string> environment_texts = command.environment;
    std::vector<char*> argv = c_strings(argv_texts);
    std::vector<char*> envp = c_strings(environment_texts);

    pid_t pid = -1;
    // posix_spawnp searches PATH for a program without a slash; posix_spawn uses the path as
    // given.
    const auto spawn = command.search_path ? ::posix_spawnp : ::posix_spawn;
    const int spawned =
        spawn(&pid, command.program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (spawned != 0) return Error::os(spawned);
    // Closing the child's pipe ends here leaves the child as the only holder, so reading its
    // output sees end of file once it exits.
    for (UniqueFd& end : child_ends) end.reset();

    // The child is not reaped before this handle does it, so its id cannot
    // be taken by another process in between.
    // Through syscall(): this C library's <sys/pidfd.h> lacks C linkage.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
    ChildProcess child(pid, pidfd, executor, command.on_drop);
    child.m_stdin = wrap(executor, parent_ends[0]);
    child.m_stdout = wrap(executor, parent_ends[1]);
    child.m_stderr = wrap(executor, parent_ends[2]);
    return child;
}

ChildProcess::ChildProcess(pid_t pid, int pidfd, const asio::any_io_executor& executor, ChildDrop on_drop)
    : m_executor(executor), m_pid(pid), m_on_drop(on_drop) {
    if (pidfd >= 0) m_pidfd.emplace(executor, pidfd);
}

// The source's pid becomes -1 so its destructor neither kills nor reaps the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_executor(std::move(other.m_executor)),
      m_pid(std::exchange(other.m_pid, -1)),
      m_on_drop(other.m_on_drop),
      m_pidfd(std::move(other.m_pidfd)),
      m_stdin(std::move(other.m_stdin)),
      m_stdout(std::move(other.m_stdout)),
      m_stderr(std::move(other.m_stderr)),
      m_exit(other.m_exit) {
    // A moved-from std::optional stays engaged, so each is reset explicitly.
    other.m_pidfd.reset();
    other.m_stdin.reset();
    other.m_stdout.reset();
    other.m_stderr.reset();
}

// Descriptors close first; m_exit set means the child was already reaped and its pid may belong to
// another process by now.
ChildProcess::~ChildProcess() {
    m_stdin.reset();
    m_stdout.reset();
    m_stderr.reset();
    m_pidfd.reset();
    if (m_pid <= 0 || m_exit) return;
    if (m_on_drop == ChildDrop::kill) ::kill(m_pid, SIGKILL);
    reap_in_background(m_pid);
}

// Leaves nullopt behind, so a second take returns nothing.
std::optional<asio::posix::stream_descriptor> ChildProcess::take_stdin() { return std::exchange(m_stdin, std::nullopt); }
std::optional<asio::posix::stream_descriptor> ChildProcess::take_stdout() {
    return std::exchange(m_stdout, std::nullopt);
}
std::optional<asio::posix::stream_descriptor> ChildProcess::take_stderr() {
    return std::exchange(m_stderr, std::nullopt);
}

Result<std::optional<ChildExit>> ChildProcess::try_wait() {
    // Once reaped, the cached exit is returned and waitpid is never called again for that pid.
    if (m_exit || m_pid <= 0) return m_exit;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(m_pid, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done < 0) return Error::os(errno);
    if (done == 0) return std::optional<ChildExit>{};
    m_exit = exit_from_status(status);
    // The pidfd is of no further use once the child has been reaped.
    m_pidfd.reset();
    return m_exit;
}

// Errors are ignored because every caller checks with try_wait afterwards; this only chooses when
// to look again.
asio::awaitable<void> ChildProcess::wait_until_ended() {
    std::error_code ignored;
    if (m_pidfd) {
        co_await m_pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ignored));
    } else {
        asio::steady_timer pause(m_executor, k_poll_without_pidfd);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

asio::awaitable<Result<ChildExit>> ChildProcess::wait() {
    for (;;) {
        auto ended = try_wait();
        if (!ended.ok()) co_return std::move(ended).error();
        if (*ended) co_return **ended;
        // Wakes when the pidfd turns readable, or after one 10 ms pause without one, then loops
        // back to try_wait.
        co_await wait_until_ended();
    }
}

asio::awaitable<Result<std::optional<ChildExit>>> ChildProcess::wait_for(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The timer is set to an absolute deadline, so repeated loop passes do not extend the limit.
    asio::steady_timer timer(m_executor, deadline);
    for (;;) {
        auto ended = try_wait();
        if (!ended.ok() || *ended) co_return ended;
        if (std::chrono::steady_clock::now() >= deadline) co_return std::optional<ChildExit>{};
        // Named locals: GCC 12 mishandles temporaries handed to a coroutine
        // inside a co_await expression.
        std::error_code ignored;
        auto child_ended = wait_until_ended();
        auto time_is_up = timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        // The asio || operator finishes when either side does and cancels the other. With a 50 ms
        // limit and no pidfd, this takes about five 10 ms polls before the deadline check returns
        // absent.
        co_await (std::move(child_ended) || std::move(time_is_up));
    }
}

void ChildProcess::kill() {
    // No signal after reaping, since the pid could then be reused.
    if (m_pid > 0 && !m_exit) ::kill(m_pid, SIGKILL);
}

Result<ChildExit> run_child(const ChildCommand& command) {
    // Only holds the handle's descriptors: nothing runs on it.
    asio::io_context io;
    Result<ChildProcess> child = ChildProcess::start(io.get_executor(), command);
    if (!child) return std::move(child).error();
    int status = 0;
    // Blocking waitpid on this thread, retried only on EINTR.
    while (::waitpid(child->m_pid, &status, 0) < 0) {
        if (errno != EINTR) return Error::os(errno);
    }
    // Recording the exit stops the handle's destructor from killing or reaping the child again.
    child->m_exit = exit_from_status(status);
    return *child->m_exit;
}

std::vector<std::string> inherited_environment() {
    std::vector<std::string> entries;
    // environ can be null, so it is checked before its entries.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

namespace {

bool names_variable(std::string_view entry, std::string_view name) {
    // "PATH=/bin" names PATH; "PATHX=1" does not, because the character at index 4 is 'X'; "PATH"
    // with no '=' does not, because it is not longer than the name.
    return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
}

}  // namespace

void remove_environment_variable(std::vector<std::string>& environment, std::string_view name) {
    std::erase_if(environment, [name](const std::string& entry) { return names_variable(entry, name); });
}

void set_environment_variable(std::vector<std::string>& environment, std::string_view name,
                              std::string_view value) {
    // Removing first leaves exactly one entry of that name, placed at the end.
    remove_environment_variable(environment, name);
    std::string entry(name);
    entry += '=';
    entry += value;
    environment.push_back(std::move(entry));
}

Result<pid_t> start_detached(const DetachedCommand& command) {
    const std::string log_path = command.log_file.string();
    // The log is never a link, FIFO or device someone put in its place.
    Result<UniqueFd> opened =
        command.log_file == "/dev/null"
            ? Result<UniqueFd>(UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)))
            : open_regular_file(command.log_file, O_WRONLY | O_APPEND | O_CREAT);
    // For the null device an invalid descriptor means open failed, and errno still holds its
    // error.
    if (opened && !opened->valid()) return Error::os(errno).context("open " + log_path);
    if (!opened) return std::move(opened).error().context("open " + log_path);
    const UniqueFd first_open = std::move(opened).value();
    // Both log descriptors sit above the standard streams: `dup2` onto the
    // same number would leave close-on-exec set and the child without it.
    const UniqueFd log(::fcntl(first_open.get(), F_DUPFD_CLOEXEC, 3));
    if (!log.valid()) return Error::os(errno);
    // Standard output and standard error each get their own source descriptor; all three
    // descriptors close in this process when the function returns.
    const UniqueFd second_log(::fcntl(log.get(), F_DUPFD_CLOEXEC, 3));
    if (!second_log.valid()) return Error::os(errno);

    SpawnSetup setup;
    // POSIX_SPAWN_SETSID makes the child leader of a new session, and so of a process group whose
    // id is its pid.
    if (const int rc = setup.init(POSIX_SPAWN_SETSID); rc != 0) return Error::os(rc);
    posix_spawn_file_actions_t* actions = &setup.actions;
    if (const int rc = posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0); rc != 0) {
        return Error::os(rc);
    }
    if (const int rc = posix_spawn_file_actions_adddup2(actions, log.get(), STDOUT_FILENO); rc != 0) {
        return Error::os(rc);
    }
    if (const int rc = posix_spawn_file_actions_adddup2(actions, second_log.get(), STDERR_FILENO); rc != 0) {
        return Error::os(rc);
    }
    if (command.working_directory) {
        if (const int rc = posix_spawn_file_actions_addchdir_np(actions, command.working_directory->c_str()); rc != 0) {
            return Error::os(rc);
        }
    }
    std::vector<std::string> arguments = command.arguments;
    std::vector<std::string> environment = command.environment;
    std::vector<char*> argv = c_strings(arguments);
    std::vector<char*> envp = c_strings(environment);
    pid_t pid = -1;
    if (const int rc = posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                                   envp.data());
        rc != 0) {
        return Error::os(rc);
    }
    // Reaping only; the exit status is discarded.
    const auto reap = [pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    };
    try {
        std::thread(reap).detach();
    } catch (const std::system_error& error) {
        // Without a reaper the child would end as a zombie nobody waits
        // for: end it now rather than leave it unsupervised.
        ::kill(-pid, SIGKILL);
        reap();
        return Error::os(error.code().value()).context("start reaper");
    }
    return pid;
}

}  // namespace zorla::platform
