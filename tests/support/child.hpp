#pragma once

// A program started by a test, the one way tests start a child process:
// its standard streams go to pipes the test drives, to files, to the null
// device, or stay the test's own; it is killed (when still running) and
// reaped when its handle goes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"

namespace zorla::testing {

/// Where one standard stream of a child goes.
struct ChildStream {
    enum class Kind { pipe, file, null_device, inherit };
    Kind kind = Kind::pipe;
    /// For `file`: read as input, or created (or truncated) as output.
    std::filesystem::path path{};

    static ChildStream pipe() { return {Kind::pipe, {}}; }
    static ChildStream file(std::filesystem::path path) { return {Kind::file, std::move(path)}; }
    static ChildStream null_device() { return {Kind::null_device, {}}; }
    static ChildStream inherit() { return {Kind::inherit, {}}; }
};

struct ChildOptions {
    ChildStream input = ChildStream::pipe();
    ChildStream output = ChildStream::pipe();
    ChildStream error = ChildStream::inherit();
    /// Changes to the test's own environment: a value sets the variable,
    /// nullopt removes it.
    std::map<std::string, std::optional<std::string>> environment{};
    /// When set, exactly these variables ("NAME=value") make the child's
    /// environment, and `environment` is not used.
    std::optional<std::vector<std::string>> exact_environment{};
    /// The working folder; the test's own when unset.
    std::optional<std::filesystem::path> cwd{};
    /// A copy of this descriptor becomes the child's descriptor 3.
    std::optional<int> descriptor_3{};
    /// The child leads a new process group of its own.
    bool own_process_group = false;
    /// The child's soft and hard limit of open files (RLIMIT_NOFILE), set
    /// before its program starts (by `ulimit -n` of /bin/sh, which then
    /// executes the program in its place: the pid is the program's).
    std::optional<std::uint64_t> open_file_limit{};
};

/// What a program wrote to its two output pipes.
struct ChildOutput {
    std::string out;
    std::string err;
};

/// One started program. Dropping the handle closes the test's pipe ends,
/// kills the child (SIGKILL) when it has not been reaped, and reaps it.
class Child {
public:
    /// Starts `argv` (argv[0] is searched on PATH when it holds no '/')
    /// with default signal dispositions and an empty signal mask, whatever
    /// the test runner set. A start that fails is reported as a failure of
    /// the running test; the handle then has no process (`pid()` is -1).
    /// With an input pipe, the test ignores SIGPIPE from then on, so that a
    /// child that ends early cannot end the test.
    explicit Child(std::vector<std::string> argv, ChildOptions options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }
    bool started() const { return m_pid > 0; }

    /// Writes all of `bytes` to the input pipe; false when there is none or
    /// the child stopped reading.
    bool write(std::string_view bytes);
    /// Closes the input pipe: the child reads the end of its input.
    void close_input();

    /// The next line of the output pipe with its line feed, or what was
    /// left when the output ended or `limit` passed.
    std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// The rest of the output pipe up to its end (or until `limit` passed
    /// with no new line).
    std::string read_rest(std::chrono::milliseconds limit = std::chrono::seconds(10));

    /// Writes `input` to the input pipe and closes it while reading the
    /// output and error pipes to their ends, so that no side waits on a
    /// full pipe. Blocks until the child closed both.
    ChildOutput communicate(std::string_view input = {});

    /// What the output or error file holds so far (empty for other kinds).
    std::string output_text() const;
    std::string error_text() const;

    /// Waits up to `limit` for the child to end: its exit status, or 128 +
    /// the signal that ended it; nullopt while it still runs (and for a
    /// child that never started).
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// Blocks until the child ends: its status as `wait` gives it, or -1
    /// for a child that never started.
    int wait_to_end();
    /// The status once reaped, else nullopt.
    std::optional<int> status() const { return m_status; }
    /// The signal that ended the child, once reaped; nullopt when it exited.
    std::optional<int> end_signal() const { return m_signal; }

    /// Sends signal `number` unless the child has been reaped.
    void signal(int number);

private:
    /// Reaps the child when it has ended; whether it has.
    bool try_reap();
    void record_status(int status);

    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::optional<int> m_signal;
    platform::UniqueFd m_input;
    platform::UniqueFd m_output;
    platform::UniqueFd m_error;
    std::string m_buffer;
    std::filesystem::path m_output_file;
    std::filesystem::path m_error_file;
};

/// The test process's own environment, by name.
std::map<std::string, std::string> own_environment();

/// The pid written into `file` by a process, once it is there and positive;
/// 0 when it did not come within `limit`.
pid_t wait_for_pid_file(const std::filesystem::path& file,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

/// The id of a process that has ended and been reaped: one nothing runs
/// under (until the system hands the id out again).
pid_t ended_process_id();

}  // namespace zorla::testing
