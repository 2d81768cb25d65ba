#pragma once

// Child processes driven from the asynchronous runtime: started from an
// explicit program, argument vector and environment (never a shell), waited
// for without blocking a thread, and always reaped.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spawn.h>
#include <sys/types.h>

#include <asio.hpp>

#include "util/error.hpp"

namespace zorla::platform {

/// The attributes and file actions of one posix_spawn call, released on
/// every path.
struct SpawnSetup {
    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_t actions{};
    bool attributes_ready = false;
    bool actions_ready = false;

    SpawnSetup() = default;
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup();

    /// Initialises both and asks for default signal dispositions and an
    /// empty signal mask in the child (the daemon ignores SIGPIPE and may
    /// block signals on its threads), with `extra_flags` (for example
    /// POSIX_SPAWN_SETSID). 0 or the error number.
    int init(short extra_flags = 0);
};

/// The pointers to `texts` that an argument or environment vector is made
/// of, ended by a null pointer; valid while `texts` lives unchanged.
std::vector<char*> c_strings(std::vector<std::string>& texts);

/// Where one standard stream of a child goes.
class ChildStream {
public:
    enum class Kind { inherit, pipe, null_device, descriptor };

    /// The child shares this process's stream.
    static ChildStream inherit() { return ChildStream(Kind::inherit, -1); }
    /// A new pipe; this process keeps the other end (see `ChildProcess`).
    static ChildStream pipe() { return ChildStream(Kind::pipe, -1); }
    /// `/dev/null`, opened for reading (input) or writing (output).
    static ChildStream null_device() { return ChildStream(Kind::null_device, -1); }
    /// A copy of `fd`, which stays the caller's and must stay open until
    /// `ChildProcess::start` returns.
    static ChildStream descriptor(int fd) { return ChildStream(Kind::descriptor, fd); }

    Kind kind() const { return m_kind; }
    int fd() const { return m_fd; }

private:
    ChildStream(Kind kind, int fd) : m_kind(kind), m_fd(fd) {}
    Kind m_kind;
    int m_fd;
};

/// What happens to a child that still runs when its handle is dropped.
enum class ChildDrop {
    /// Ended by force (SIGKILL), then reaped.
    kill,
    /// Left to end by itself; reaped in the background when it does.
    reap,
};

/// Everything a child starts with. Nothing else of this process reaches
/// it: every other descriptor of the daemon is close-on-exec, and the child
/// gets default dispositions for every signal and an empty signal mask.
struct ChildCommand {
    /// Run as given (see `search_path`); also the child's argv[0].
    std::filesystem::path program;
    /// When set, a `program` without a slash is looked up in the PATH of
    /// this process (not of `environment`), as a shell finds a command.
    bool search_path = false;
    /// argv[1] onwards.
    std::vector<std::string> arguments;
    /// The whole environment, "NAME=value" each.
    std::vector<std::string> environment;
    /// The child's current folder; absent means this process's.
    std::optional<std::filesystem::path> working_directory;
    ChildStream standard_input = ChildStream::inherit();
    ChildStream standard_output = ChildStream::inherit();
    ChildStream standard_error = ChildStream::inherit();
    /// Further descriptors the child gets, as 3, 4, … in this order: copies
    /// of the caller's, which stay open until `ChildProcess::start`
    /// returns. Any open descriptor will do, a standard stream included.
    std::vector<int> passed_descriptors;
    ChildDrop on_drop = ChildDrop::kill;
};

/// How a child ended.
struct ChildExit {
    /// The exit status, or 128 + n when signal n ended it.
    int code = 0;
    /// The signal that ended it, 0 when it exited by itself.
    int signal = 0;
};

/// One started child. Movable, not copyable. Not safe for concurrent use:
/// one task drives it at a time (its waits must not overlap).
///
/// Dropping the handle closes the pipe ends this process still holds; a
/// child that has not been reaped yet is then ended by force when its
/// command said `ChildDrop::kill`, and in every case reaped, on a detached
/// thread when it has not ended yet, so no zombie is left behind. Drop it
/// on a thread of its executor, or after that executor stopped.
class ChildProcess {
public:
    /// Starts the child; it blocks until the program runs, so it may be
    /// called on a blocking pool: the handle is bound to `executor` whatever
    /// thread starts it. Errors: the system error of creating a pipe,
    /// opening the null device or starting the program (a missing program
    /// or working directory included).
    static Result<ChildProcess> start(const asio::any_io_executor& executor, const ChildCommand& command);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return m_pid; }

    /// This process's end of a stream the command asked a pipe for; each
    /// can be taken once (absent afterwards, and for streams without a
    /// pipe). Closing the input pipe is how the child sees end of input.
    std::optional<asio::posix::stream_descriptor> take_stdin();
    std::optional<asio::posix::stream_descriptor> take_stdout();
    std::optional<asio::posix::stream_descriptor> take_stderr();

    /// The child's end when it has ended, reaping it; absent while it runs.
    /// Never blocks. Error: the system error of `waitpid`.
    Result<std::optional<ChildExit>> try_wait();

    /// Waits, without blocking a thread, until the child ends.
    asio::awaitable<Result<ChildExit>> wait();

    /// `wait`, giving up after `limit`: absent when the child still runs.
    asio::awaitable<Result<std::optional<ChildExit>>> wait_for(std::chrono::steady_clock::duration limit);

    /// Ends the child by force (SIGKILL). Does nothing once it was reaped.
    void kill();

private:
    friend Result<ChildExit> run_child(const ChildCommand& command);

    ChildProcess(pid_t pid, int pidfd, const asio::any_io_executor& executor, ChildDrop on_drop);
    asio::awaitable<void> wait_until_ended();

    asio::any_io_executor m_executor;
    pid_t m_pid = -1;
    ChildDrop m_on_drop = ChildDrop::kill;
    /// Readable once the child has ended; absent where pidfds are
    /// unavailable, and the waits then poll.
    std::optional<asio::posix::stream_descriptor> m_pidfd;
    std::optional<asio::posix::stream_descriptor> m_stdin;
    std::optional<asio::posix::stream_descriptor> m_stdout;
    std::optional<asio::posix::stream_descriptor> m_stderr;
    std::optional<ChildExit> m_exit;
};

/// Starts `command` and blocks this thread until the child ends, for a
/// program with no event loop of its own (pipes are of no use here: ask
/// for none). Errors: those of `ChildProcess::start`, then the system
/// error of waiting.
Result<ChildExit> run_child(const ChildCommand& command);

/// A service started to outlive this process.
struct DetachedCommand {
    /// Run as given (no search of PATH).
    std::filesystem::path program;
    /// The whole argument vector, argv[0] included.
    std::vector<std::string> arguments;
    /// The whole environment, "NAME=value" each.
    std::vector<std::string> environment;
    /// The child's current folder; absent means this process's.
    std::optional<std::filesystem::path> working_directory;
    /// Standard output and standard error are both appended to this file,
    /// created (0644) when missing and never truncated.
    std::filesystem::path log_file;
};

/// Starts `command` as the leader of a new session (so no terminal signal
/// of ours reaches it), with the null device as standard input, default
/// signal dispositions and an empty signal mask. Nothing waits for it but a
/// detached thread that reaps it while this process lives; it keeps
/// running after this process ends. Gives its process id.
/// Errors, in the order of the steps: "open <log file>" over the system
/// error; the bare system error of duplicating the log descriptor or of
/// starting the program (the caller names the program); "start reaper"
/// over the system error, after the child was ended.
Result<pid_t> start_detached(const DetachedCommand& command);

/// This process's environment as "NAME=value" entries.
std::vector<std::string> inherited_environment();

/// Removes every entry of `name` from `environment`.
void remove_environment_variable(std::vector<std::string>& environment, std::string_view name);

/// Sets `name` to `value`, replacing any entry of that name.
void set_environment_variable(std::vector<std::string>& environment, std::string_view name,
                              std::string_view value);

}  // namespace zorla::platform
