// The daemon program in its ownership modes: the job supervisor with its
// control line, worker proof and drain, the launcher, and the small tools.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "owned_jobs/owned_job.hpp"
#include "platform/job_socket.hpp"
#include "platform/process.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/owned_jobs.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zorla::owned_jobs {
namespace {

namespace fs = std::filesystem;
using namespace zorla::testing;

/// Kills a leftover process group of a test at its end.
struct GroupGuard {
    // Zero means nothing to kill. Requiring more than 1 also keeps away kill(0), which signals the
    // test's own group, and kill(-1), which signals every process the test may reach.
    pid_t group = 0;
    ~GroupGuard() {
        if (group > 1) ::kill(-group, SIGKILL);
    }
};

// Scans every numeric entry of /proc and reads its stat line after the last ')', since the command
// name inside the parentheses may itself hold spaces or parentheses. The fields after it are
// state, parent and process group. Zombies do not count, and a process that vanishes mid-scan
// simply fails to read and is skipped.
bool group_has_live_members(pid_t group) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        char state = 0;
        long parent = 0;
        long pgrp = 0;
        if (fields >> state >> parent >> pgrp && pgrp == group && state != 'Z') return true;
    }
    return false;
}

// ---- small modes --------------------------------------------------------------------

TEST(OwnershipModes, UsageErrorsAndNames) {
    const std::string job = fresh_job_name();
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--ownership-job"}, "Expected job name and drain receipt"},
        {{"--ownership-job", job}, "Expected job name and drain receipt"},
        {{"--ownership-job", job, "/tmp/r", "x"}, "Expected job name and drain receipt"},
        {{"--ownership-job", job.substr(0, 84), "/tmp/r"}, "Invalid owned job name"},
        {{"--ownership-job", "Global\\VarnholtZorla-\xff", "/tmp/r"}, "Invalid job name"},
        {{"--ownership-job-status"}, "Expected job name"},
        {{"--ownership-job-status", job, "x"}, "Expected job name"},
        {{"--ownership-job-status", job + "0"}, "Invalid owned job name"},
        {{"--ownership-job-status", "\xc3"}, "Invalid job name"},
        {{"--ownership-replace", "a"}, "Expected metadata paths"},
        {{"--ownership-replace", "a", "b", "c"}, "Expected metadata paths"},
        {{"--ownership-launch"}, "Expected workload"},
    };
    for (const auto& c : cases) {
        // The trace shows only the mode and the argument count, because some arguments are raw
        // bytes.
        SCOPED_TRACE(c.args.front() + " " + std::to_string(c.args.size()));
        std::vector<std::string> argv{daemon_program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto result = run_program(argv);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "owned runtime: " + c.error + "\n");
        EXPECT_EQ(result.out, "");
    }
}

TEST(OwnershipModes, UptimeAndStatusOfAJobThatNeverExisted) {
    // The uptime mode ignores the arguments that follow it and answers with a single JSON object
    // line.
    const auto uptime = run_program({daemon_program(), "--ownership-uptime", "--memory-index", "extra"});
    EXPECT_EQ(uptime.exit_code, 0);
    EXPECT_TRUE(uptime.out.starts_with("{\"uptimeMs\":")) << uptime.out;
    EXPECT_TRUE(uptime.out.ends_with("}\n")) << uptime.out;

    const auto status = run_program({daemon_program(), "--ownership-job-status", fresh_job_name()});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    // A job that was never created is reported as not empty and missing, with exit code 0 and
    // nothing on standard error.
    EXPECT_TRUE(status.out.starts_with("{\"empty\":false,\"missing\":true,\"uptimeMs\":")) << status.out;
    EXPECT_EQ(status.err, "");

    // A mode name in another case is not a mode.
    const auto other = run_program({daemon_program(), "--OWNERSHIP-UPTIME"});
    // An unknown mode ends with 2, unlike the usage errors above, which end with 1.
    EXPECT_EQ(other.exit_code, 2);
}

TEST(OwnershipModes, ReplaceMovesWithinOneFolderOnly) {
    TempDir dir;
    zorla::testing::write_file(dir / "from", "new");
    zorla::testing::write_file(dir / "to", "old");
    // Bare names are in the current folder.
    Child bare({daemon_program(), "--ownership-replace", "from", "to"},
               {.error = ChildStream::file(dir / "err"), .cwd = dir.path()});
    // With input closed, the mode runs without reading anything. Its bare names resolve against
    // the child's working folder, set to `dir`.
    bare.close_input();
    EXPECT_EQ(bare.wait(), 0) << bare.error_text();
    EXPECT_EQ(read_file(dir / "to"), "new");
    EXPECT_FALSE(fs::exists(dir / "from"));

    fs::create_directory(dir / "sub");
    zorla::testing::write_file(dir / "sub/from", "x");
    // The source is in a subfolder, so the move is refused with exit 1 and the target keeps the
    // content from the first move.
    const auto across = run_program({daemon_program(), "--ownership-replace", (dir / "sub/from").string(),
                                     (dir / "to").string()});
    EXPECT_EQ(across.exit_code, 1);
    EXPECT_EQ(across.err, "owned runtime: Owned metadata replacements must stay in one directory\n");
    EXPECT_EQ(read_file(dir / "to"), "new");
}

// ---- supervisor and control line ----------------------------------------------------

TEST(JobSupervisor, ClosedInputDrainsWritesTheReceiptAndSaysNothing) {
    TempDir dir;
    const std::string job = fresh_job_name();
    auto supervisor = start_supervisor(job, dir / "run.drained", dir / "err");
    // `ready` is the first line the supervisor prints, and each test waits for it before talking
    // to the job.
    ASSERT_EQ(supervisor->read_line(), k_ready);

    // While it runs, the job exists and is empty; its name is taken.
    const auto status = run_program({daemon_program(), "--ownership-job-status", job});
    EXPECT_TRUE(status.out.starts_with("{\"empty\":true,\"missing\":false,\"uptimeMs\":")) << status.out;
    // A second supervisor for a name already in use fails at once and creates no receipt of its
    // own.
    const auto second = run_program({daemon_program(), "--ownership-job", job, (dir / "other.drained").string()});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, "owned runtime: Owned job name already exists\n");
    EXPECT_EQ(second.out, "");
    EXPECT_FALSE(fs::exists(dir / "other.drained"));

    // Closing standard input is enough to drain. Unlike a terminate request, it prints no drained
    // line, yet it still writes the receipt and exits 0.
    supervisor->close_input();
    EXPECT_EQ(supervisor->wait(), 0);
    EXPECT_EQ(supervisor->read_rest(), "");
    EXPECT_EQ(supervisor->error_text(), "");
    EXPECT_EQ(read_file(dir / "run.drained"), receipt_bytes(job));
    EXPECT_FALSE(fs::exists(dir / "run.drain-pending"));

    // Gone with its supervisor.
    const auto after = run_program({daemon_program(), "--ownership-job-status", job});
    EXPECT_TRUE(after.out.starts_with("{\"empty\":false,\"missing\":true,")) << after.out;
}

// The terminate request is 22 bytes. With 4073 spaces and the line feed the line is exactly 4096
// bytes and is accepted; one more space refuses it. Surrounding spaces and extra members are
// accepted. The action must be the exact lowercase string, and a line cut off by end of input is
// invalid rather than unsupported.
TEST(JobSupervisor, ControlLines) {
    const struct {
        std::string input;
        bool drained;
        std::string error;  // after "owned runtime: "
    } cases[] = {
        {"{\"action\":\"terminate\"}\n", true, ""},
        {"{\"action\":\"terminate\",\"reason\":[1,2]}\n", true, ""},
        {"  {\"action\":\"terminate\"}  \n", true, ""},
        {"{\"action\":\"Terminate\"}\n", false, "Unsupported job control request"},
        {"{}\n", false, "Unsupported job control request"},
        {"[]\n", false, "Unsupported job control request"},
        {"{\"action\":1}\n", false, "Unsupported job control request"},
        {"{\"action\":\"terminate\"}", false, "Invalid job control request"},
        {std::string(4999, ' ') + "\n", false, "Invalid job control request"},
        {"{\"action\":\"terminate\"}" + std::string(4073, ' ') + "\n", true, ""},
        {"{\"action\":\"terminate\"}" + std::string(4074, ' ') + "\n", false, "Invalid job control request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 40) + " (" + std::to_string(c.input.size()) + " bytes)");
        // Each case gets its own folder and job name, because a supervisor ends after one request.
        TempDir dir;
        const std::string job = fresh_job_name();
        auto supervisor = start_supervisor(job, dir / "run.drained", dir / "err");
        ASSERT_EQ(supervisor->read_line(), k_ready);
        supervisor->write(c.input);
        supervisor->close_input();
        // A drained case prints the drained line and writes the receipt. A failed case prints
        // nothing, ends with 1 and leaves no receipt.
        if (c.drained) {
            EXPECT_EQ(supervisor->read_rest(), k_drained);
            EXPECT_EQ(supervisor->wait(), 0);
            EXPECT_EQ(supervisor->error_text(), "");
            EXPECT_EQ(read_file(dir / "run.drained"), receipt_bytes(job));
        } else {
            EXPECT_EQ(supervisor->read_rest(), "");
            EXPECT_EQ(supervisor->wait(), 1);
            EXPECT_EQ(supervisor->error_text(), "owned runtime: " + c.error + "\n");
            EXPECT_FALSE(fs::exists(dir / "run.drained"));
        }
    }
}

// A bare line feed reaches the JSON parser and fails with the parser's end-of-input message, not
// with "Invalid job control request".
TEST(JobSupervisor, EmptyLineIsAParseError) {
    TempDir dir;
    auto supervisor = start_supervisor(fresh_job_name(), dir / "run.drained", dir / "err");
    ASSERT_EQ(supervisor->read_line(), k_ready);
    supervisor->write("\n");
    EXPECT_EQ(supervisor->wait(), 1);
    EXPECT_TRUE(supervisor->error_text().starts_with("owned runtime: EOF while parsing a value"))
        << supervisor->error_text();
}

// The relative path is only checked when the receipt is written after the drain. The drained line
// is then never printed, and the exit code is 1.
TEST(JobSupervisor, RelativeReceiptIsRefusedAfterTheDrain) {
    TempDir dir;
    auto supervisor = start_supervisor(fresh_job_name(), "run.drained", dir / "err");
    ASSERT_EQ(supervisor->read_line(), k_ready);
    supervisor->write("{\"action\":\"terminate\"}\n");
    EXPECT_EQ(supervisor->read_rest(), "");
    EXPECT_EQ(supervisor->wait(), 1);
    EXPECT_EQ(supervisor->error_text(), "owned runtime: The owned drain receipt must be absolute\n");
}

// With no worker connecting, the supervisor ends on its own with code 125 and no receipt. The 29
// to 35 second window around thirty seconds allows scheduling slack, and the wait limit of 40 s
// stays above it.
TEST(JobSupervisor, WithoutAWorkerItEndsAfterThirtySeconds) {
    TempDir dir;
    auto supervisor = start_supervisor(fresh_job_name(), dir / "run.drained", dir / "err");
    ASSERT_EQ(supervisor->read_line(), k_ready);
    const auto ready_at = std::chrono::steady_clock::now();
    EXPECT_EQ(supervisor->wait(40s), 125);
    const auto waited = std::chrono::steady_clock::now() - ready_at;
    EXPECT_GE(waited, 29s);
    EXPECT_LE(waited, 35s);
    EXPECT_EQ(supervisor->read_rest(), "");
    EXPECT_FALSE(fs::exists(dir / "run.drained"));
}

// ---- worker proof -------------------------------------------------------------------

/// How a test client answers the proof.
enum class Answer { fifteen_then_close, wrong_bytes, two_halves };

/// A forked client that leads its own group like the launcher, connects to
/// the job's pipe and answers as told; afterwards it holds the connection
/// and sleeps until killed.
pid_t start_client(const std::string& job, Answer answer) {
    // The abstract socket name is the job's pipe name.
    const std::string name = pipe_of(job);
    const pid_t pid = ::fork();
    // Both parent and child call setpgid, so the client leads its own group before either side
    // goes on, whichever runs first.
    if (pid != 0) {
        ::setpgid(pid, pid);
        return pid;
    }
    ::setpgid(0, 0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract socket address starts with a NUL byte in sun_path. The length counts that byte
    // plus the name, with no terminator.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    // Exit code 10 means the connection was refused, which a later test checks. Exit code 11 means
    // the supervisor closed the connection before sending all 16 proof bytes.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) ::_exit(10);
    unsigned char proof[16];
    std::size_t got = 0;
    while (got < 16) {
        const ssize_t n = ::recv(fd, proof + got, 16 - got, 0);
        if (n <= 0) ::_exit(11);
        got += static_cast<std::size_t>(n);
    }
    switch (answer) {
        // This answer sends one byte short of the proof and then disconnects.
        case Answer::fifteen_then_close:
            (void)!::send(fd, proof, 15, MSG_NOSIGNAL);
            ::close(fd);
            ::_exit(0);
        case Answer::wrong_bytes:
            // This answer flips bits in one byte, so all 16 bytes arrive but they do not match.
            proof[7] ^= 0x5a;
            (void)!::send(fd, proof, 16, MSG_NOSIGNAL);
            break;
        // This answer splits the proof into two sends 50 ms apart, so the supervisor has to gather
        // it across more than one read.
        case Answer::two_halves:
            (void)!::send(fd, proof, 8, MSG_NOSIGNAL);
            ::usleep(50'000);
            (void)!::send(fd, proof + 8, 8, MSG_NOSIGNAL);
            break;
    }
    for (;;) ::pause();
}

// A failed proof ends the supervisor with code 1. Its message starts with "Worker job binding
// failed: " rather than the "owned runtime: " prefix, and no line is printed.
TEST(WorkerProof, FailedProofsEndTheSupervisor) {
    const struct {
        Answer answer;
        std::string error;
    } cases[] = {
        {Answer::fifteen_then_close, "Worker proof disconnected"},
        {Answer::wrong_bytes, "Worker proof did not match"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        TempDir dir;
        const std::string job = fresh_job_name();
        auto supervisor = start_supervisor(job, dir / "run.drained", dir / "err");
        ASSERT_EQ(supervisor->read_line(), k_ready);
        const pid_t client = start_client(job, c.answer);
        GroupGuard guard{client};
        EXPECT_EQ(supervisor->wait(), 1);
        EXPECT_EQ(supervisor->error_text(), "Worker job binding failed: " + c.error + "\n");
        EXPECT_EQ(supervisor->read_rest(), "");
        // A client that was not admitted is left alone.
        if (c.answer == Answer::wrong_bytes) {
            // The wrong-bytes client is still connected and alive. That shows the supervisor did
            // not signal a process it never admitted.
            EXPECT_TRUE(platform::process_is_running(client));
        }
        ::kill(client, SIGKILL);
        int status = 0;
        ::waitpid(client, &status, 0);
    }
}

TEST(WorkerProof, ProofInTwoWritesIsAdmittedAndTerminateEndsTheWorker) {
    TempDir dir;
    const std::string job = fresh_job_name();
    auto supervisor = start_supervisor(job, dir / "run.drained", dir / "err");
    ASSERT_EQ(supervisor->read_line(), k_ready);
    const pid_t client = start_client(job, Answer::two_halves);
    GroupGuard guard{client};
    // Admission is announced as an attached line carrying the client's pid.
    EXPECT_EQ(supervisor->read_line(), attached_line(client));

    // The pipe is gone: a second worker cannot even connect.
    const pid_t late = start_client(job, Answer::two_halves);
    GroupGuard late_guard{late};
    int late_status = 0;
    ASSERT_EQ(::waitpid(late, &late_status, 0), late);
    // The second client exits with 10, which means its connect call failed: once one worker is
    // admitted, nothing listens on the name.
    EXPECT_TRUE(WIFEXITED(late_status) && WEXITSTATUS(late_status) == 10);

    const auto active = run_program({daemon_program(), "--ownership-job-status", job});
    // With the worker admitted the job is neither empty nor missing.
    EXPECT_TRUE(active.out.starts_with("{\"empty\":false,\"missing\":false,")) << active.out;

    supervisor->write("{\"action\":\"terminate\"}\n");
    EXPECT_EQ(supervisor->read_line(), k_drained);
    EXPECT_EQ(supervisor->wait(), 0);
    int status = 0;
    // Only the test, as the client's parent, can reap the client. Its status shows that the drain
    // ended it with SIGKILL.
    ASSERT_EQ(::waitpid(client, &status, 0), client);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(read_file(dir / "run.drained"), receipt_bytes(job));
}

TEST(JobSupervisor, TerminationSignalDrainsTheJob) {
    TempDir dir;
    const std::string job = fresh_job_name();
    auto supervisor = start_supervisor(job, dir / "run.drained", dir / "err");
    ASSERT_EQ(supervisor->read_line(), k_ready);
    const pid_t client = start_client(job, Answer::two_halves);
    GroupGuard guard{client};
    ASSERT_EQ(supervisor->read_line(), attached_line(client));

    ::kill(supervisor->pid(), SIGTERM);
    // The supervisor still drains before ending: its admitted client dies by SIGKILL and the
    // receipt is written, while the supervisor's own status is the one a SIGTERM death gives.
    EXPECT_EQ(supervisor->wait(), 128 + SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(client, &status, 0), client);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(read_file(dir / "run.drained"), receipt_bytes(job));
}

// ---- launcher -----------------------------------------------------------------------

struct JobRun {
    std::unique_ptr<Child> supervisor;
    std::unique_ptr<Child> launcher;
};

/// A supervisor and a launcher running the fake harness with `prompt`; the
/// launcher is admitted (its `attached` line checked) but not released.
JobRun start_run(const TempDir& dir, const std::string& job, const std::string& prompt) {
    JobRun run;
    run.supervisor = start_supervisor(job, dir / "run.drained", dir / "supervisor.err");
    // The launcher connects to the job's pipe through the name in VARNHOLT_ZORLA_WIN_JOB_PIPE.
    EXPECT_EQ(run.supervisor->read_line(), k_ready);
    ChildOptions options;
    options.output = ChildStream::file(dir / "run.log");
    options.error = ChildStream::file(dir / "run.log.err");
    options.environment["VARNHOLT_ZORLA_WIN_JOB_PIPE"] = pipe_of(job);
    run.launcher = std::make_unique<Child>(
        std::vector<std::string>{daemon_program(), "--ownership-launch", fake_harness(), "--prompt", prompt}, options);
    EXPECT_EQ(run.supervisor->read_line(), attached_line(run.launcher->pid()));
    return run;
}

TEST(Launcher, RunsTheWorkloadInTheJobAndEndsWithItsCode) {
    TempDir dir;
    const std::string job = fresh_job_name();
    // The fake harness reads its actions from the prompt. Here it reports that variable and then
    // exits with 3.
    const std::string prompt = "env:VARNHOLT_ZORLA_WIN_JOB_PIPE exit:3";
    JobRun run = start_run(dir, job, prompt);
    GroupGuard guard{run.launcher->pid()};
    run.launcher->write("start\n");
    run.launcher->close_input();
    EXPECT_EQ(run.launcher->wait(), 3) << run.launcher->error_text();
    const std::string log = read_file(dir / "run.log");
    // The log shows the harness received its arguments unchanged, ran without the job variable,
    // and finished. The launcher passes on the workload's exit code 3.
    EXPECT_NE(log.find("[--prompt]\n[" + prompt + "]\n"), std::string::npos) << log;
    EXPECT_NE(log.find("VARNHOLT_ZORLA_WIN_JOB_PIPE unset\n"), std::string::npos) << log;
    EXPECT_NE(log.find("fake-harness done\n"), std::string::npos) << log;
    EXPECT_EQ(run.launcher->error_text(), "");

    run.supervisor->write("{\"action\":\"terminate\"}\n");
    EXPECT_EQ(run.supervisor->read_line(), k_drained);
    EXPECT_EQ(run.supervisor->wait(), 0);
    EXPECT_EQ(read_file(dir / "run.drained"), receipt_bytes(job));
}

TEST(Launcher, WaitsInTheBacklogOfAPipeTheDaemonBoundUntilTheSupervisorIsReady) {
    // The daemon's order: it binds the pipe, hands it to the supervisor and
    // starts the launcher without waiting for `ready`. Here the launcher even
    // starts first; `attached` still comes after `ready`.
    TempDir dir;
    const std::string job = fresh_job_name();
    // The test binds the listening socket itself with a backlog of 1, so the launcher's connection
    // waits in the backlog until a supervisor accepts it.
    auto pipe = platform::listen_abstract(pipe_of(job), 1);
    ASSERT_TRUE(pipe.ok()) << pipe.error().to_string();

    ChildOptions launch_options;
    launch_options.output = ChildStream::file(dir / "run.log");
    launch_options.error = ChildStream::file(dir / "run.log.err");
    launch_options.environment["VARNHOLT_ZORLA_WIN_JOB_PIPE"] = pipe_of(job);
    Child launcher({daemon_program(), "--ownership-launch", fake_harness(), "--prompt", "exit:4"}, launch_options);
    GroupGuard guard{launcher.pid()};

    ChildOptions options;
    options.error = ChildStream::file(dir / "supervisor.err");
    // The supervisor finds the inherited listener through this variable, which names descriptor 3.
    options.environment["VARNHOLT_ZORLA_JOB_PIPE_FD"] = "3";
    options.descriptor_3 = pipe->get();
    Child supervisor({daemon_program(), "--ownership-job", job, (dir / "run.drained").string()}, options);
    // The test gives up its own handle once the supervisor holds the descriptor as its 3.
    pipe->reset();

    EXPECT_EQ(supervisor.read_line(), k_ready) << supervisor.error_text();
    EXPECT_EQ(supervisor.read_line(), attached_line(launcher.pid())) << supervisor.error_text();
    launcher.write("start\n");
    launcher.close_input();
    EXPECT_EQ(launcher.wait(), 4) << launcher.error_text();
    supervisor.write("{\"action\":\"terminate\"}\n");
    EXPECT_EQ(supervisor.read_line(), k_drained);
    EXPECT_EQ(supervisor.wait(), 0);
    EXPECT_EQ(read_file(dir / "run.drained"), receipt_bytes(job));
}

// The descriptor variable must be a plain number ("3 " fails). A descriptor that is not open fails
// with EBADF. A socket that is not listening, or one listening on another job's name, fails with
// EINVAL.
TEST(JobSupervisor, RefusesAnInheritedPipeThatIsNotItsJobsPipe) {
    const std::string other_job = fresh_job_name();
    auto elsewhere = platform::listen_abstract(pipe_of(other_job), 1);
    ASSERT_TRUE(elsewhere.ok());
    const int not_listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(not_listening, 0);
    // Both sockets stay open across all cases, so each case can pass one on as descriptor 3.
    platform::UniqueFd not_listening_guard(not_listening);
    const struct {
        std::string variable;
        std::optional<int> descriptor;
        std::string error;
    } cases[] = {
        {"x", std::nullopt, "Invalid job pipe descriptor"},
        {"2", std::nullopt, "Invalid job pipe descriptor"},
        {"3 ", std::nullopt, "Invalid job pipe descriptor"},
        {"900", std::nullopt, "Invalid job pipe descriptor: Bad file descriptor (os error 9)"},
        {"3", elsewhere->get(), "Invalid job pipe descriptor: Invalid argument (os error 22)"},
        {"3", not_listening, "Invalid job pipe descriptor: Invalid argument (os error 22)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable + " " + c.error);
        TempDir dir;
        const std::string job = fresh_job_name();
        ChildOptions options;
        options.error = ChildStream::file(dir / "supervisor.err");
        options.environment["VARNHOLT_ZORLA_JOB_PIPE_FD"] = c.variable;
        options.descriptor_3 = c.descriptor;
        Child supervisor({daemon_program(), "--ownership-job", job, (dir / "run.drained").string()}, options);
        EXPECT_EQ(supervisor.wait(), 1);
        EXPECT_EQ(supervisor.error_text(), "owned runtime: " + c.error + "\n");
        EXPECT_EQ(supervisor.read_rest(), "");
        // Nothing of the job was left behind.
        const auto status = run_program({daemon_program(), "--ownership-job-status", job});
        EXPECT_TRUE(status.out.starts_with("{\"empty\":false,\"missing\":true,")) << status.out;
    }
}

TEST(Launcher, RefusesAnyGoAheadButStartAndRunsNothing) {
    // Only the exact line "start\n" lets the workload run. A carriage return, another word, a
    // missing line feed, empty input or a longer word each fail the same way.
    for (const std::string line : {"start\r\n", "stop\n", "start", "", "started\n"}) {
        SCOPED_TRACE(line);
        TempDir dir;
        const std::string job = fresh_job_name();
        JobRun run = start_run(dir, job, "started:" + (dir / "started").string());
        GroupGuard guard{run.launcher->pid()};
        run.launcher->write(line);
        run.launcher->close_input();
        EXPECT_EQ(run.launcher->wait(), 1);
        EXPECT_EQ(run.launcher->error_text(), "owned runtime: Launch was not admitted\n");
        // The harness would create the `started` file as its first action, so its absence together
        // with an empty log shows that no workload ran.
        EXPECT_FALSE(fs::exists(dir / "started"));
        EXPECT_EQ(read_file(dir / "run.log"), "");
        // The admitted launcher has already ended, so closing the supervisor's input drains an
        // empty job and it exits 0.
        run.supervisor->close_input();
        EXPECT_EQ(run.supervisor->wait(), 0);
    }
}

TEST(Launcher, FailsWithoutAJobToJoin) {
    TempDir dir;
    // An empty pipe variable fails with exit 1 and the usual prefix.
    const auto unbound = run_program({daemon_program(), "--ownership-launch", fake_harness()}, "start\n",
                                     {{"VARNHOLT_ZORLA_WIN_JOB_PIPE", ""}});
    EXPECT_EQ(unbound.exit_code, 1);
    EXPECT_TRUE(unbound.err.starts_with("owned runtime: ")) << unbound.err;

    // An absent pipe variable has its own message, distinct from the empty one.
    Child missing(
        {daemon_program(), "--ownership-launch", fake_harness()},
        {.error = ChildStream::file(dir / "err"), .environment = {{"VARNHOLT_ZORLA_WIN_JOB_PIPE", std::nullopt}}});
    missing.close_input();
    EXPECT_EQ(missing.wait(), 1);
    EXPECT_EQ(missing.error_text(), "owned runtime: Missing native job binding: environment variable not found\n");

    // Nobody listens on that name.
    const auto refused = run_program({daemon_program(), "--ownership-launch", fake_harness()}, "start\n",
                                     {{"VARNHOLT_ZORLA_WIN_JOB_PIPE", pipe_of(fresh_job_name())}});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_TRUE(refused.err.starts_with("owned runtime: Connection refused")) << refused.err;
}

TEST(Launcher, TerminateEndsWorkloadAndDoubleForkedGrandchild) {
    TempDir dir;
    const std::string job = fresh_job_name();
    const fs::path grandchild_file = dir / "grandchild";
    // The harness starts a grandchild that writes its pid to a file and stays in the launcher's
    // group, and then it sleeps.
    JobRun run = start_run(dir, job, "grandchild:" + grandchild_file.string() + " sleep:300");
    GroupGuard guard{run.launcher->pid()};
    run.launcher->write("start\n");
    run.launcher->close_input();
    const pid_t grandchild = wait_for_pid_file(grandchild_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(platform::process_is_running(grandchild));

    run.supervisor->write("{\"action\":\"terminate\"}\n");
    EXPECT_EQ(run.supervisor->read_line(), k_drained);
    EXPECT_EQ(run.supervisor->wait(), 0);
    // The drain kills the launcher itself as well as the workload.
    EXPECT_EQ(run.launcher->wait(), 128 + SIGKILL);
    EXPECT_FALSE(platform::process_is_running(grandchild));
    // The launcher led its own group, so its pid is the group to check.
    EXPECT_FALSE(group_has_live_members(run.launcher->pid()));
}

TEST(Launcher, GrandchildLeftAfterTheWorkloadEndedKeepsTheJobActive) {
    TempDir dir;
    const std::string job = fresh_job_name();
    const fs::path grandchild_file = dir / "grandchild";
    JobRun run = start_run(dir, job, "grandchild:" + grandchild_file.string() + " exit:0");
    GroupGuard guard{run.launcher->pid()};
    run.launcher->write("start\n");
    run.launcher->close_input();
    // The launcher returns the workload's 0 even though a grandchild of the job still runs.
    EXPECT_EQ(run.launcher->wait(), 0);
    const pid_t grandchild = wait_for_pid_file(grandchild_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(platform::process_is_running(grandchild));
    const auto active = run_program({daemon_program(), "--ownership-job-status", job});
    // The remaining grandchild is enough to keep the job active after the launcher ends.
    EXPECT_TRUE(active.out.starts_with("{\"empty\":false,\"missing\":false,")) << active.out;

    run.supervisor->close_input();
    EXPECT_EQ(run.supervisor->wait(), 0);
    // Closing input drains the job, and the grandchild ends after it.
    EXPECT_TRUE(eventually([&] { return !platform::process_is_running(grandchild); }));
    EXPECT_EQ(read_file(dir / "run.drained"), receipt_bytes(job));
}

TEST(Launcher, KilledSupervisorEmptiesTheJobThroughTheLifeline) {
    TempDir dir;
    const std::string job = fresh_job_name();
    const fs::path grandchild_file = dir / "grandchild";
    const fs::path escaped_file = dir / "escaped";
    // The setsid child leaves the launcher's group and session. Only a cgroup job can still reach
    // it.
    JobRun run = start_run(dir, job,
                           "grandchild:" + grandchild_file.string() + " setsid-child:" + escaped_file.string() +
                               " sleep:300");
    GroupGuard guard{run.launcher->pid()};
    run.launcher->write("start\n");
    run.launcher->close_input();
    const pid_t grandchild = wait_for_pid_file(grandchild_file);
    const pid_t escaped = wait_for_pid_file(escaped_file);
    ASSERT_GT(grandchild, 0);
    ASSERT_GT(escaped, 0);
    GroupGuard escaped_guard{escaped};
    // Whether the job has a cgroup is checked while the supervisor runs, before the kill.
    const auto cgroup = owned_job_cgroup(job);
    const bool in_cgroup = cgroup && fs::exists(*cgroup);

    ::kill(run.supervisor->pid(), SIGKILL);
    EXPECT_EQ(run.supervisor->wait(), 128 + SIGKILL);
    EXPECT_EQ(run.launcher->wait(), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] { return !group_has_live_members(run.launcher->pid()); }));
    EXPECT_FALSE(platform::process_is_running(grandchild));
    // As a closed job object would: with a cgroup, what left the group
    // ends too (the process-group fallback cannot reach it).
    if (in_cgroup) {
        EXPECT_TRUE(eventually([&] { return !platform::process_is_running(escaped); }));
    }
    EXPECT_FALSE(fs::exists(dir / "run.drained"));
    // Nothing of the job runs; its emptied cgroup folder stays until a
    // recovery or a later supervisor removes it.
    const auto after = run_program({daemon_program(), "--ownership-job-status", job});
    // With a cgroup the emptied folder remains, so the job reads as empty but not missing. Without
    // a cgroup the job is reported missing.
    EXPECT_TRUE(after.out.starts_with(in_cgroup ? "{\"empty\":true,\"missing\":false,"
                                                : "{\"empty\":false,\"missing\":true,"))
        << after.out;
    // The test removes the emptied cgroup folder itself.
    if (in_cgroup) ::rmdir(cgroup->c_str());
}

TEST(Launcher, CgroupJobEndsAWorkloadThatLeftTheGroup) {
    TempDir dir;
    const std::string job = fresh_job_name();
    const fs::path pid_file = dir / "escaped";
    auto supervisor = start_supervisor(job, dir / "run.drained", dir / "supervisor.err");
    ASSERT_EQ(supervisor->read_line(), k_ready);
    ChildOptions options;
    options.output = ChildStream::file(dir / "run.log");
    options.error = ChildStream::file(dir / "run.log.err");
    options.environment["VARNHOLT_ZORLA_WIN_JOB_PIPE"] = pipe_of(job);
    // The workload starts a session of its own, out of the launcher's group.
    Child launcher({daemon_program(), "--ownership-launch", "sh", "-c",
                    "echo $$ > '" + pid_file.string() + "'; exec setsid sleep 300"},
                   options);
    GroupGuard guard{launcher.pid()};
    ASSERT_EQ(supervisor->read_line(), attached_line(launcher.pid()));
    launcher.write("start\n");
    launcher.close_input();
    const pid_t escaped = wait_for_pid_file(pid_file);
    ASSERT_GT(escaped, 0);
    GroupGuard escaped_guard{escaped};
    ASSERT_TRUE(eventually([&] { return ::getsid(escaped) == escaped; }));
    std::ifstream membership("/proc/" + std::to_string(escaped) + "/cgroup");
    const std::string cgroups((std::istreambuf_iterator<char>(membership)), std::istreambuf_iterator<char>());
    // If the process's cgroup list lacks the job's pipe name, the job is a process group. Closing
    // the supervisor's input first lets it end before the test is skipped.
    if (cgroups.find(pipe_of(job)) == std::string::npos) {
        supervisor->close_input();
        GTEST_SKIP() << "the job is a process group here (no writable cgroup v2 hierarchy)";
    }

    supervisor->write("{\"action\":\"terminate\"}\n");
    EXPECT_EQ(supervisor->read_line(), k_drained);
    EXPECT_EQ(supervisor->wait(), 0);
    // The drain ends the process outside the group, and the launcher ends with a non-zero code.
    EXPECT_FALSE(platform::process_is_running(escaped));
    EXPECT_NE(launcher.wait(), 0);
}

}  // namespace
}  // namespace zorla::owned_jobs
