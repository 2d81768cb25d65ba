/*
 * Exercises ChildProcess and run_child: spawning a ChildCommand, wiring its standard streams as
 * pipes, the null device or borrowed descriptors, passing extra descriptors, and waiting with or
 * without a time limit. It also checks killing, what dropping the handle does, and how start
 * failures and exit statuses are reported. Each asynchronous case runs one coroutine on a fresh
 * io_context through run, which stores the result via store. output_of reads a piped standard
 * output to its end before waiting for the child. The environment helpers at the end are checked
 * on a plain vector of NAME=value strings.
 */
#include "platform/child_process.hpp"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace zorla::platform {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::read_file;
using testing::TempDir;

// co_spawn's completion handler here receives only an exception, so the coroutine's value is
// written into the caller's optional instead.
template <class T>
asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

/// Runs one coroutine to its end on a fresh io_context on this thread.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> result;
    // Rethrowing in the completion handler makes io.run() throw, so the dereference below is
    // reached only when store has set the result.
    asio::co_spawn(io, store(std::move(task), result), [](const std::exception_ptr& error) {
        if (error) std::rethrow_exception(error);
    });
    io.run();
    return std::move(*result);
}

// The environment is replaced rather than added to, so PATH is set explicitly for the commands the
// scripts call.
ChildCommand shell(const std::string& script) {
    ChildCommand command;
    command.program = "/bin/sh";
    command.arguments = {"-c", script};
    command.environment = {"PATH=/usr/bin:/bin"};
    return command;
}

/// Reads the stream to its end.
asio::awaitable<std::string> read_all(asio::posix::stream_descriptor& stream) {
    std::string text;
    std::error_code code;
    // async_read with a dynamic buffer reads until end of file and then reports an error;
    // redirecting it keeps that expected end from throwing, and the text read so far is returned.
    co_await asio::async_read(stream, asio::dynamic_buffer(text), asio::redirect_error(asio::use_awaitable, code));
    co_return text;
}

/// What the child writes to its standard output (a pipe), read to its
/// end, once it has ended.
Result<std::string> output_of(ChildCommand command) {
    // Standard output is read to its end before waiting. The child may block on a full pipe
    // otherwise, and the wait would never finish.
    command.standard_output = ChildStream::pipe();
    return run([&]() -> asio::awaitable<Result<std::string>> {
        auto child = ChildProcess::start(co_await asio::this_coro::executor, command);
        // A start failure is returned as the Result's error rather than thrown.
        if (!child.ok()) co_return std::move(child).error();
        auto stream = child->take_stdout();
        std::string text = co_await read_all(*stream);
        (void)co_await child->wait();
        co_return text;
    }());
}

/// Whether `pid` is gone entirely: neither running nor a zombie.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// `kill ... $$` makes the shell signal itself. A death by signal reports 128 plus the signal
// number as its code, for example 128 + 15 = 143 for SIGTERM. A normal exit reports signal 0.
TEST(ChildProcess, ExitCodesAndSignalsMapToOneCode) {
    struct Case {
        std::string script;
        int code;
        int signal;
    };
    const Case cases[] = {
        {"exit 0", 0, 0},
        {"exit 3", 3, 0},
        {"exit 255", 255, 0},
        {"kill -TERM $$", 128 + SIGTERM, SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL, SIGKILL},
    };
    for (const Case& c : cases) {
        const auto ended = run([&]() -> asio::awaitable<Result<ChildExit>> {
            auto child = ChildProcess::start(co_await asio::this_coro::executor, shell(c.script));
            if (!child.ok()) co_return std::move(child).error();
            co_return co_await child->wait();
        }());
        ASSERT_TRUE(ended.ok()) << c.script << ": " << ended.error().to_string();
        EXPECT_EQ(ended->code, c.code) << c.script;
        EXPECT_EQ(ended->signal, c.signal) << c.script;
    }
}

TEST(ChildProcess, PipesCarryInputAndBothOutputs) {
    ChildCommand command = shell("read line; echo \"out:$line\"; echo \"err:$line\" >&2");
    command.standard_input = ChildStream::pipe();
    command.standard_output = ChildStream::pipe();
    command.standard_error = ChildStream::pipe();
    struct Seen {
        std::string out, err;
        int code = -1;
    };
    const Seen seen = run([&]() -> asio::awaitable<Seen> {
        auto child = ChildProcess::start(co_await asio::this_coro::executor, command);
        EXPECT_TRUE(child.ok());
        auto in = child->take_stdin();
        auto out = child->take_stdout();
        auto err = child->take_stderr();
        EXPECT_TRUE(in && out && err);
        // A stream can be taken only once; the second take returns an empty handle.
        EXPECT_FALSE(child->take_stdin());
        const std::string line = "hello\n";
        co_await asio::async_write(*in, asio::buffer(line), asio::use_awaitable);
        // Dropping our write end closes the child's input after the one line.
        in.reset();
        Seen result;
        // The outputs are a single short line each, so reading one fully before the other cannot
        // stall on a full pipe.
        result.out = co_await read_all(*out);
        result.err = co_await read_all(*err);
        result.code = (co_await child->wait())->code;
        co_return result;
    }());
    EXPECT_EQ(seen.out, "out:hello\n");
    EXPECT_EQ(seen.err, "err:hello\n");
    EXPECT_EQ(seen.code, 0);
}

TEST(ChildProcess, GetsExactlyItsEnvironmentAndWorkingDirectory) {
    TempDir dir;
    // `${HOME-unset}` prints "unset" only when HOME is absent, showing that the environment holds
    // just the given entry. pwd is compared with the canonical path because the temporary path may
    // contain links.
    ChildCommand command = shell("printf '%s|%s|' \"$ZORLA_PROBE\" \"${HOME-unset}\"; pwd");
    command.environment = {"ZORLA_PROBE=given value"};
    command.working_directory = dir.path();
    const auto output = output_of(command);
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    const std::string& out = *output;
    EXPECT_EQ(out, "given value|unset|" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ChildProcess, ChildGetsDefaultSignalsAndAnEmptyMask) {
    // As the daemon does: SIGPIPE ignored, and a signal blocked here.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t previous_mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);

    // The sscanf pattern below expects the SigBlk line before SigIgn, the order in which the
    // status file lists them.
    ChildCommand command = shell("grep -E '^(SigIgn|SigBlk)' /proc/$$/status");
    const auto output = output_of(command);
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    const std::string& out = *output;
    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);

    // Both masks start at all ones, so a failed parse cannot pass as zero.
    unsigned long long blocked_mask = ~0ULL;
    unsigned long long ignored_mask = ~0ULL;
    ASSERT_EQ(std::sscanf(out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked_mask, &ignored_mask), 2) << out;
    EXPECT_EQ(blocked_mask, 0U);
    // The C library's own two real-time signals (32 and 33) come out of
    // posix_spawn ignored by design; every other signal is at its default.
    EXPECT_EQ(ignored_mask & ~0x180000000ULL, 0U) << out;
}

TEST(ChildProcess, NullDeviceAndBorrowedDescriptor) {
    TempDir dir;
    const auto log_path = dir / "log";
    // The log is opened close-on-exec, so the child gets it only through the stream mapping below.
    const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(log, 0);
    // `cat` from the null device ends at once; both outputs share the file.
    ChildCommand command = shell("cat; echo out; echo err >&2");
    command.standard_input = ChildStream::null_device();
    command.standard_output = ChildStream::descriptor(log);
    command.standard_error = ChildStream::descriptor(log);
    const auto ended = run([&]() -> asio::awaitable<Result<ChildExit>> {
        auto child = ChildProcess::start(co_await asio::this_coro::executor, command);
        if (!child.ok()) co_return std::move(child).error();
        // No pipe was asked for on standard input, so there is nothing to take.
        EXPECT_FALSE(child->take_stdin());
        co_return co_await child->wait();
    }());
    ::close(log);
    ASSERT_TRUE(ended.ok());
    EXPECT_EQ(ended->code, 0);
    EXPECT_EQ(read_file(log_path), "out\nerr\n");
}

// Both files are close-on-exec, yet the child writes to 3 and 4. So passed_descriptors are
// installed in order from descriptor 3, and descriptor 5 being absent shows nothing further is
// passed.
TEST(ChildProcess, PassedDescriptorsArriveFromThreeOn) {
    TempDir dir;
    const int first = ::open((dir / "first").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int second = ::open((dir / "second").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // A result of 3 or more keeps the sources from being the standard streams themselves.
    ASSERT_GE(first, 3);
    ASSERT_GE(second, 3);
    ChildCommand command = shell("echo one >&3; echo two >&4; [ -e /proc/self/fd/5 ] || echo none");
    command.passed_descriptors = {first, second};
    const auto output = output_of(command);
    ::close(first);
    ::close(second);
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    EXPECT_EQ(*output, "none\n");
    EXPECT_EQ(read_file(dir / "first"), "one\n");
    EXPECT_EQ(read_file(dir / "second"), "two\n");

    // A source that the standard streams or an earlier copy would overwrite
    // still arrives: our standard error, passed while the child's own goes
    // to a pipe.
    ChildCommand lifted = shell("readlink /proc/self/fd/3; readlink /proc/self/fd/2 >&1");
    lifted.passed_descriptors = {2};
    lifted.standard_error = ChildStream::pipe();
    const auto links = output_of(lifted);
    ASSERT_TRUE(links.ok()) << links.error().to_string();
    const std::string ours = std::filesystem::read_symlink("/proc/self/fd/2").string();
    const auto feed = links->find('\n');
    ASSERT_NE(feed, std::string::npos) << *links;
    EXPECT_EQ(links->substr(0, feed), ours);
    // The second line differing from our target shows the child's standard error was not left as
    // our stream.
    EXPECT_NE(links->substr(feed + 1), ours + "\n");

    ChildCommand closed = shell("true");
    // An invalid descriptor makes start itself fail with EBADF.
    closed.passed_descriptors = {-1};
    asio::io_context io;
    const auto refused = ChildProcess::start(io.get_executor(), closed);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().os_code(), EBADF);
}

TEST(ChildProcess, PipeEndsDoNotLeakIntoOtherChildren) {
    // If the first child's input pipe leaked into the second, closing our
    // end would not end the first child's `cat` while the second lives.
    ChildCommand reader = shell("cat >/dev/null");
    reader.standard_input = ChildStream::pipe();
    const auto ended = run([&]() -> asio::awaitable<Result<std::optional<ChildExit>>> {
        const auto executor = co_await asio::this_coro::executor;
        auto first = ChildProcess::start(executor, reader);
        // `exec`: the kill when the handle drops must reach the sleep
        // itself, or an orphaned sleep would hold the test's output open.
        auto second = ChildProcess::start(executor, shell("exec sleep 30"));
        EXPECT_TRUE(first.ok() && second.ok());
        // Closing our end of the first child's input should let its cat end while the second child
        // still runs.
        first->take_stdin().reset();
        // wait_for yields an empty optional when the time runs out, so has_value below means the
        // first child ended in time.
        co_return co_await first->wait_for(5s);
    }());
    ASSERT_TRUE(ended.ok());
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ((*ended)->code, 0);
}

TEST(ChildProcess, WaitForGivesUpAndKillEndsTheChild) {
    const auto outcome = run([&]() -> asio::awaitable<std::pair<bool, ChildExit>> {
        // `exec` makes the signal from kill reach sleep itself rather than a shell that would
        // outlive it.
        auto child = ChildProcess::start(co_await asio::this_coro::executor, shell("exec sleep 30"));
        EXPECT_TRUE(child.ok());
        const auto started = std::chrono::steady_clock::now();
        auto early = co_await child->wait_for(100ms);
        EXPECT_TRUE(early.ok());
        // An ok result with no value means the 100 ms passed with the child still running.
        const bool still_running = early.ok() && !early->has_value();
        EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
        child->kill();
        auto ended = co_await child->wait_for(5s);
        // {-1, -1} stands for a failed or timed-out wait and matches neither expected field.
        co_return std::pair{still_running, ended.ok() && *ended ? **ended : ChildExit{-1, -1}};
    }());
    EXPECT_TRUE(outcome.first);
    EXPECT_EQ(outcome.second.code, 128 + SIGKILL);
    EXPECT_EQ(outcome.second.signal, SIGKILL);
}

// With a 20 s limit and a child ending after 0.2 s, finishing under 5 s shows wait_for returns at
// the child's end, not at its limit.
TEST(ChildProcess, WaitForSeesAnEndBeforeItsLimit) {
    const auto outcome = run([&]() -> asio::awaitable<std::chrono::steady_clock::duration> {
        auto child = ChildProcess::start(co_await asio::this_coro::executor, shell("sleep 0.2; exit 4"));
        EXPECT_TRUE(child.ok());
        const auto started = std::chrono::steady_clock::now();
        auto ended = co_await child->wait_for(20s);
        EXPECT_TRUE(ended.ok() && ended->has_value() && (*ended)->code == 4);
        co_return std::chrono::steady_clock::now() - started;
    }());
    EXPECT_LT(outcome, 5s);
}

// The handle is dropped when the coroutine returns while sleep still runs. The process being fully
// gone, and not a zombie, shows it was both killed and reaped.
TEST(ChildProcess, DroppingARunningChildKillsAndReapsIt) {
    const pid_t pid = run([&]() -> asio::awaitable<pid_t> {
        auto child = ChildProcess::start(co_await asio::this_coro::executor, shell("exec sleep 30"));
        EXPECT_TRUE(child.ok());
        co_return child->pid();
    }());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([pid] { return process_gone(pid); }));
}

// With ChildDrop::reap the child is not killed on drop. The marker file proves it ran to its end
// before it was reaped.
TEST(ChildProcess, DroppingWithReapLetsTheChildFinishAndReapsIt) {
    TempDir dir;
    const auto marker = dir / "finished";
    // The child sees its input close when the handle goes, then finishes.
    ChildCommand command = shell("cat >/dev/null; sleep 0.2; echo done > '" + marker.string() + "'");
    command.standard_input = ChildStream::pipe();
    command.on_drop = ChildDrop::reap;
    const pid_t pid = run([&]() -> asio::awaitable<pid_t> {
        auto child = ChildProcess::start(co_await asio::this_coro::executor, command);
        EXPECT_TRUE(child.ok());
        co_return child->pid();
    }());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([pid] { return process_gone(pid); }));
    EXPECT_EQ(read_file(marker), "done\n");
}

// Both a missing program and a missing working folder fail in start with ENOENT, not as an exit
// code from the child.
TEST(ChildProcess, StartFailuresAreSystemErrors) {
    TempDir dir;
    asio::io_context io;
    ChildCommand missing_program = shell("exit 0");
    missing_program.program = dir / "no-such-program";
    auto started = ChildProcess::start(io.get_executor(), missing_program);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().os_code(), ENOENT);

    ChildCommand missing_folder = shell("exit 0");
    missing_folder.working_directory = dir / "no-such-folder";
    auto started_elsewhere = ChildProcess::start(io.get_executor(), missing_folder);
    ASSERT_FALSE(started_elsewhere.ok());
    EXPECT_EQ(started_elsewhere.error().os_code(), ENOENT);
}

TEST(RunChild, BlocksUntilTheEndAndGivesItsCode) {
    TempDir dir;
    // `where` is a relative path, so the file lands in the working folder given to the command.
    ChildCommand command = shell("pwd > where; exit 7");
    command.working_directory = dir.path();
    command.standard_output = ChildStream::null_device();
    const auto ended = run_child(command);
    ASSERT_TRUE(ended.ok()) << ended.error().to_string();
    EXPECT_EQ(ended->code, 7);
    EXPECT_EQ(read_file(dir / "where"), std::filesystem::canonical(dir.path()).string() + "\n");

    // run_child reports a death by signal the same way as ChildProcess::wait.
    const auto killed = run_child(shell("kill -TERM $$"));
    ASSERT_TRUE(killed.ok()) << killed.error().to_string();
    EXPECT_EQ(killed->code, 128 + SIGTERM);
    EXPECT_EQ(killed->signal, SIGTERM);

    ChildCommand missing = shell("exit 0");
    missing.program = dir / "no-such-program";
    const auto failed = run_child(missing);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().os_code(), ENOENT);
}

TEST(RunChild, APathSearchUsesThisProcesssPath) {
    // The child's own environment has no PATH: the look-up is this
    // process's, as a shell's would be.
    ChildCommand command;
    command.program = "sh";
    command.arguments = {"-c", "exit 5"};
    command.search_path = true;
    const auto found = run_child(command);
    ASSERT_TRUE(found.ok()) << found.error().to_string();
    EXPECT_EQ(found->code, 5);

    // Without the search, the bare name "sh" is used as given and start fails with ENOENT.
    command.search_path = false;
    const auto as_given = run_child(command);
    ASSERT_FALSE(as_given.ok());
    EXPECT_EQ(as_given.error().os_code(), ENOENT);
}

TEST(ChildProcess, EnvironmentEditsReplaceAndRemoveWholeNames) {
    // Removing "A" drops both A entries but keeps AB, so names match whole. Setting an existing
    // name replaces it in place, and a new name is appended. Values may be empty or contain '='.
    std::vector<std::string> environment = {"A=1", "AB=2", "A=3", "B=x=y"};
    remove_environment_variable(environment, "A");
    EXPECT_EQ(environment, (std::vector<std::string>{"AB=2", "B=x=y"}));
    set_environment_variable(environment, "B", "new");
    set_environment_variable(environment, "C", "");
    EXPECT_EQ(environment, (std::vector<std::string>{"AB=2", "B=new", "C="}));
}

}  // namespace
}  // namespace zorla::platform
